// Password checks over every stored form, and the move of a legacy hash to
// bcrypt in the store.
#include "access/password_hashing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/crypto/crypto.h"
#include "store/store_test_support.h"

namespace tolvane::test {
namespace {

TEST(PasswordHashing, VerifiesEveryStoredForm) {
  // A low cost keeps the table fast; the comparison reads the cost from the hash.
  const std::string bcrypt = base::crypto::bcryptHash("s3cret", 4).value();
  const std::string digest = legacySHA256("s3cret");
  std::string upperDigest = digest;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string stored, typed;
    // needsUpgrade follows the stored form rather than the outcome, so a wrong password against a
    // digest still expects {false, true}. The empty stored value expects false for both.
    PasswordVerdict want;
  } cases[] = {
      {"bcrypt", bcrypt, "s3cret", {true, false}},
      {"bcrypt, wrong", bcrypt, "s3cret ", {false, false}},
      {"$2a$ and $2y$ prefixes are bcrypt", "$2y$" + bcrypt.substr(4), "s3cret", {true, false}},
      {"digest", digest, "s3cret", {true, true}},
      {"known digest", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "abc", {true, true}},
      {"digest in capitals", upperDigest, "s3cret", {true, true}},
      {"digest, wrong", digest, "other", {false, true}},
      {"typing the digest itself", digest, digest, {false, true}},
      {"63 hex digits is plain text", digest.substr(1), digest.substr(1), {true, true}},
      {"plain", "hunter2", "hunter2", {true, true}},
      {"plain, prefix only", "hunter2", "hunter", {false, true}},
      {"empty never matches", "", "", {false, false}},
  };
  for (const auto& k : cases) {
    const PasswordVerdict got = verifyPassword(k.stored, k.typed);
    EXPECT_EQ(got.match, k.want.match) << k.name;
    EXPECT_EQ(got.needsUpgrade, k.want.needsUpgrade) << k.name;
  }
}

TEST(PasswordHashingGate, AdmitsSlotsQueuesTheNextAndRefusesTheRest) {
  // One running slot and one waiting place, so the third caller is the first to be refused.
  PasswordHashingGate gate(1, 1);
  auto first = gate.enter(base::Context::background());
  ASSERT_TRUE(first.has_value());

  // The second caller waits for the slot.
  std::atomic<bool> admitted{false};
  // The slot is local to the lambda, so it is given back when the thread ends.
  std::thread waiter([&] {
    auto slot = gate.enter(base::Context::background());
    admitted = slot.has_value();
  });
  while (gate.waiting() == 0) std::this_thread::yield();

  // Slot and queue taken: the third is refused at once.
  auto third = gate.enter(base::Context::background());
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().isOrWraps(errPasswordHashingBusy));

  // Frees the only slot, which lets the waiter in. Without it the join below would hang.
  first->release();
  waiter.join();
  EXPECT_TRUE(admitted.load());
  // Zero proves that both the explicit release and the slot's destruction were counted.
  EXPECT_EQ(gate.running(), 0u);

  // A waiter whose request ends gives up its place.
  auto held = gate.enter(base::Context::background());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Written by the thread and read after join, so it needs no lock of its own.
  std::optional<base::Result<PasswordHashingGate::Slot>> gaveUp;
  // The init-capture copies the context out of the structured binding into the closure.
  std::thread leaving([&, ctx = ctx] { gaveUp.emplace(gate.enter(ctx)); });
  while (gate.waiting() == 0) std::this_thread::yield();
  // Cancelling after the spin loop makes sure the caller is already queued, so this tests leaving
  // the queue and not arriving with a dead context.
  cancel();
  leaving.join();
  ASSERT_TRUE(gaveUp.has_value() && !gaveUp->has_value());
  EXPECT_TRUE(gaveUp->error().isOrWraps(base::errContextCanceled));
  EXPECT_EQ(gate.waiting(), 0u);
  // The one still running is the held slot; the cancelled waiter never took one.
  EXPECT_EQ(gate.running(), 1u);
}

class PasswordStoreTest : public StoreTest {};

TEST_P(PasswordStoreTest, StoresABcryptHashAtCost12) {
  UserWrite u = account("carol");
  // The account starts with a legacy digest, so the later column check proves that it was
  // replaced.
  u.PasswordHash = legacySHA256("pw");
  createUser(u);
  auto hash = storeBcryptPassword(store.get(), "carol", "pw");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(base::crypto::bcryptCost(*hash).value(), 12);
  // The returned hash must be the very string stored. Hashing the password again would give
  // another salt and so another string.
  EXPECT_EQ(text("SELECT password_hash FROM users WHERE username = 'carol'"), *hash);
  EXPECT_TRUE(verifyPassword(*hash, "pw").match);

  auto missing = storeBcryptPassword(store.get(), "nobody", "pw");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isOrWraps(errStoreNotFound));
  auto noStore = storeBcryptPassword(nullptr, "carol", "pw");
  ASSERT_FALSE(noStore.has_value());
  EXPECT_EQ(noStore.error().message(), "user database is not initialized");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(PasswordStoreTest);

}  // namespace
}  // namespace tolvane::test
