// A store test whose database is also the process-wide store, for code that
// reaches the store through `userStore()` (handlers, recorders, sweepers).
#pragma once

#include <memory>

#include "store/store_test_support.h"

namespace tolvane::test {

class ProcessStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A second store object on the same handle: the fixture still owns and
    // closes the handle; the published object is left behind on purpose,
    // since `userStore()` callers may hold it until the process ends.
    setUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
  }
  void TearDown() override {
    setUserStore(nullptr);
    StoreTest::TearDown();
  }
};

}  // namespace tolvane::test
