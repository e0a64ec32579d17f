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
    // closes the handle, and releases the published object when it ends.
    (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
  }
  void TearDown() override {
    (void)exchangeUserStore(nullptr);
    StoreTest::TearDown();
  }
};

}  // namespace tolvane::test
