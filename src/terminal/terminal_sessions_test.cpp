/*
 * Exercises the session registry through its public functions, without sockets or extra threads: a
 * test registers a session, feeds it by id, subscribes and reads the queue. The registry is shared
 * by the whole process, so each test uses ids of its own and unregisters them at its end. Because
 * `next` blocks on an empty open queue, it is called only once a chunk is pending or the queue is
 * closed.
 */
#include "terminal/terminal_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/account_test_support.h"

namespace tolvane {
namespace {

using account_testing::account;

// Looks for this very session, so others in the shared registry do not disturb the result.
bool visibleTo(const User& user, const TerminalSessionRef& session) {
  auto list = listVisibleTerminalSessions(user);
  return std::find(list.begin(), list.end(), session) != list.end();
}

// A non-administrator with one repository per id; an id of 0 gives an assignment that names no
// project.
User member(std::string name, std::vector<int64_t> projects) {
  User u = account(std::move(name), "developer");
  for (int64_t id : projects) {
    RepositoryConfig r;
    r.ProjectRootPath = "/srv/p" + std::to_string(id);
    r.Permissions.ProjectID = id;
    u.Repositories.push_back(r);
  }
  return u;
}

TEST(TerminalSessions, ScrollbackKeepsTheNewest256KiB) {
  auto s = registerTerminalSession("t-scroll", "root", kRestrictedTerminalSession, std::nullopt);
  const std::string kib(1024, 'x');
  // The total of 300 KiB stays below the 512 KiB at which the buffer is trimmed, so the cut tested
  // is the one made on reading: 255 KiB of x, then 1 KiB of y.
  for (int i = 0; i < 299; ++i) broadcastTerminalSessionOutput("t-scroll", kib);
  broadcastTerminalSessionOutput("t-scroll", std::string(1024, 'y'));
  auto [queue, scrollback] = s->subscribe();
  ASSERT_EQ(scrollback.size(), kTerminalScrollbackBytes);
  EXPECT_TRUE(scrollback.ends_with(std::string(1024, 'y')));
  EXPECT_EQ(scrollback[0], 'x');
  // Chunks follow each other with nothing between them.
  broadcastTerminalSessionOutput("t-scroll", "a");
  broadcastTerminalSessionOutput("t-scroll", "b");
  std::string chunk;
  ASSERT_EQ(queue->next(chunk), WatcherQueue::Event::chunk);
  EXPECT_EQ(chunk, "a");
  // A second subscription gets its own copy, which includes "b" although the first queue has not
  // delivered it yet.
  EXPECT_TRUE(s->subscribe().second.ends_with("yab"));
  unregisterTerminalSession("t-scroll");
  ASSERT_EQ(queue->next(chunk), WatcherQueue::Event::chunk);  // what was pending still comes
  EXPECT_EQ(queue->next(chunk), WatcherQueue::Event::closed);
  // Feeding an unregistered session does nothing; a late watcher is closed at once.
  broadcastTerminalSessionOutput("t-scroll", "late");
  // `s` keeps the ended session usable after its removal from the registry.
  EXPECT_EQ(s->subscribe().first->next(chunk), WatcherQueue::Event::closed);
}

TEST(TerminalSessions, ProjectChangeDisconnectsWatchersAndForgetsOutput) {
  auto s = registerTerminalSession("t-proj", "root", kRestrictedTerminalSession, std::nullopt);
  // Going from no project to 7 is a change as well, but there is no output or watcher to lose yet.
  updateTerminalSessionProject("t-proj", 7);
  broadcastTerminalSessionOutput("t-proj", "in seven");
  auto [watcher, replay] = s->subscribe();
  EXPECT_EQ(replay, "in seven");

  updateTerminalSessionProject("t-proj", 7);  // the same project keeps both
  EXPECT_EQ(s->subscribe().second, "in seven");
  broadcastTerminalSessionOutput("t-proj", "more");
  std::string chunk;
  // The chunk proves that the repeated update left this earlier watcher subscribed.
  ASSERT_EQ(watcher->next(chunk), WatcherQueue::Event::chunk);

  updateTerminalSessionProject("t-proj", 9);
  // "more" was already taken, so the close is reported at once.
  EXPECT_EQ(watcher->next(chunk), WatcherQueue::Event::closed);
  EXPECT_EQ(s->subscribe().second, "");
  EXPECT_FALSE(visibleTo(member("seven", {7}), s));
  EXPECT_TRUE(visibleTo(member("nine", {9}), s));
  unregisterTerminalSession("t-proj");
}

TEST(TerminalSessions, VisibilityByRoleAndProject) {
  // Owned by "dev", the user of the third case, to show that owning a session does not make it
  // visible.
  auto unbound = registerTerminalSession("t-unbound", "dev", kRestrictedTerminalSession, std::nullopt);
  auto bound = registerTerminalSession("t-bound", "root", kShellTerminalSession, 3);
  // Bound to 0, which is not the same as unbound. Together with the member of project 0 it checks
  // that two zeros do not match.
  auto zero = registerTerminalSession("t-zero", "root", kRestrictedTerminalSession, 0);
  struct Case {
    std::string name;
    User user;
    bool unbound, bound, zero;
  } cases[] = {
      {"administrator", account("root", "admin"), true, true, true},
      {"administrator in another case", account("boss", "ADMIN"), true, true, true},
      {"member of 3 (owner of the unbound one)", member("dev", {3}), false, true, false},
      {"member of another project", member("other", {4}), false, false, false},
      {"assignment without id", member("zeroed", {0}), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleTo(c.user, unbound), c.unbound) << c.name;
    EXPECT_EQ(visibleTo(c.user, bound), c.bound) << c.name;
    EXPECT_EQ(visibleTo(c.user, zero), c.zero) << c.name;
  }
  for (const char* id : {"t-unbound", "t-bound", "t-zero"}) unregisterTerminalSession(id);
}

TEST(TerminalSessions, ASlowWatcherHoldsAtMost64ChunksAndSlowsNothing) {
  auto s = registerTerminalSession("t-slow", "root", kRestrictedTerminalSession, std::nullopt);
  auto [slow, replay] = s->subscribe();
  // Nobody reads meanwhile, so a feed that waited for room would hang here. Chunks 0 to 63 are
  // taken, 64 to 999 refused.
  for (int i = 0; i < 1000; ++i) broadcastTerminalSessionOutput("t-slow", std::to_string(i));
  EXPECT_EQ(slow->pending(), kTerminalWatcherQueueChunks);
  std::string chunk;
  ASSERT_EQ(slow->next(chunk), WatcherQueue::Event::chunk);
  EXPECT_EQ(chunk, "0");  // it keeps the oldest and misses the rest
  s->unsubscribe(slow);
  // Unsubscribing closes the queue but discards nothing: 64 pending less the one read.
  EXPECT_EQ(slow->pending(), 63u);
  unregisterTerminalSession("t-slow");
}

TEST(TerminalSessions, ReRegisteringAnIdReplacesTheSession) {
  auto first = registerTerminalSession("t-same", "root", kRestrictedTerminalSession, std::nullopt);
  auto [watcher, replay] = first->subscribe();
  auto second = registerTerminalSession("t-same", "root", kRestrictedTerminalSession, std::nullopt);
  EXPECT_EQ(lookupTerminalSession("t-same"), second);
  // Feeding by id reaches only the session now in the map.
  broadcastTerminalSessionOutput("t-same", "to the second");
  EXPECT_EQ(watcher->pending(), 0u);
  EXPECT_EQ(second->subscribe().second, "to the second");
  unregisterTerminalSession("t-same");
  EXPECT_EQ(lookupTerminalSession("t-same"), nullptr);
  // Replacement did not close the first session, so feeding it directly still fills its watcher's
  // queue.
  first->appendAndBroadcast("still attached");
  EXPECT_EQ(watcher->pending(), 1u);
}

}  // namespace
}  // namespace tolvane
