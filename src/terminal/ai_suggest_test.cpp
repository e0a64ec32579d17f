// AI suggestions against a loopback stand-in of the Messages API: what is
// sent, how answers are cut down to one command, and how failures read.
#include "terminal/ai_suggest.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json/value.h"
#include "server/server_test_support.h"
#include "support/loopback_http_server.h"

namespace tolvane {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

// A fence may name a language or not, and an input of only a fence gives an empty string. The
// carriage return goes with the line break, so "docker ps\r\nsecond line" gives "docker ps". The
// "# unable to convert request" line passes through unchanged.
TEST(SanitizeSuggestedCommandTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"```shell\ndocker ps -a\n```", "docker ps -a"},
      {"```bash\ngit status\n```\n", "git status"},
      {"```sh\nls\n```", "ls"},
      {"```\ndocker images\n```", "docker images"},
      {"$ git log --oneline\nShows the history.", "git log --oneline"},
      {"`docker compose ps`", "docker compose ps"},
      {"  ``git branch -a``  ", "git branch -a"},
      {"# unable to convert request", "# unable to convert request"},
      {"", ""},
      {"```", ""},
      {"docker ps\r\nsecond line", "docker ps"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSuggestedCommand(c.in), c.want) << c.in;
}

// Records what arrives and answers as the test sets.
struct FakeMessagesAPI {
  // Guards `requests` while the server's handler appends to it; the tests read the list without
  // it, but only after their call has returned.
  std::mutex mu;
  std::vector<LoopbackRequest> requests;
  int status = 200;
  // One fenced command split over two text blocks, with a block of another type between them.
  // Joining only the text blocks gives "```shell\ndocker ps\n```", which is cut down to "docker
  // ps"; the "rm -rf /" must not show up.
  std::string answer = R"({"content":[{"type":"text","text":"```shell\n"},{"type":"tool_use","text":"rm -rf /"},)"
                       R"({"type":"text","text":"docker ps\n```"}]})";
  bool stall = false;

  // The handler keeps a pointer to this object, so the fake has to outlive the server. The tests
  // declare it first, which destroys it last.
  std::unique_ptr<LoopbackHttpServer> start() {
    return LoopbackHttpServer::startTcp(
        [this](const LoopbackRequest& req, LoopbackResponse& res, const base::Context& stopping) {
          {
            std::lock_guard lock(mu);
            requests.push_back(req);
          }
          // Waits after the lock is released, so a stalled request is already recorded and does
          // not hold the mutex.
          if (stall) stopping.wait();
          res.status = status;
          res.headers = {{"Content-Type", "application/json"}};
          res.body = answer;
        });
  }
};

TEST(SuggestCommandWithClaudeTest, RequestAndAnswer) {
  FakeMessagesAPI fake;
  auto server = fake.start();
  // Blanks around the key and the trailing "/" are there on purpose: the header must carry the
  // trimmed key, and the target must be "/v1/messages" without a doubled slash.
  ScopedEnv env{{"ANTHROPIC_API_KEY", "  sk-test-key  "}, {"ANTHROPIC_BASE_URL", server->url("/")}};
  ASSERT_TRUE(aiSuggestEnabled());

  auto got = suggestCommandWithClaude(base::Context::background(), "list containers");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "docker ps");

  ASSERT_EQ(fake.requests.size(), 1u);
  const LoopbackRequest& req = fake.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-test-key");
  EXPECT_FALSE(req.header("anthropic-version").empty());
  auto body = base::json::parse(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("model")->asString(), "claude-haiku-4-5-20251001");
  EXPECT_EQ(body->find("max_tokens")->asInt64(), 200);
  EXPECT_EQ(body->size(), 4u) << "model, max_tokens, system and messages only";
  const auto& system = body->find("system")->items();
  ASSERT_EQ(system.size(), 1u);
  const std::string instruction(*system[0].find("text")->asString());
  // The system text has to name the line the model answers with when it cannot turn the request
  // into a command.
  EXPECT_NE(instruction.find("# unable to convert request"), std::string::npos);
  EXPECT_NE(instruction.find("one line"), std::string::npos);
  const auto& messages = body->find("messages")->items();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].find("role")->asString(), "user");
  EXPECT_EQ(messages[0].find("content")->items()[0].find("text")->asString(), "list containers");
}

TEST(SuggestCommandWithClaudeTest, Failures) {
  FakeMessagesAPI fake;
  auto server = fake.start();
  ScopedEnv env{{"ANTHROPIC_API_KEY", "sk-secret-123"}, {"ANTHROPIC_BASE_URL", server->url()}};

  fake.status = 500;
  // The error body repeats the key, so a message that copied the body would leak it; the status is
  // what must appear.
  fake.answer = R"({"error":"bad key sk-secret-123"})";
  auto failed = suggestCommandWithClaude(base::Context::background(), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("500"), std::string::npos) << failed.error().message();
  EXPECT_EQ(failed.error().message().find("sk-secret-123"), std::string::npos) << failed.error().message();

  fake.status = 200;
  fake.answer = "not json";
  EXPECT_FALSE(suggestCommandWithClaude(base::Context::background(), "x").has_value());

  // The server never answers in time, so the caller's own 200 ms deadline has to end the call and
  // stay recognizable inside the returned error.
  fake.stall = true;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(200));
  base::Defer release(cancel);
  auto stalled = suggestCommandWithClaude(ctx, "x");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().isOrWraps(base::errContextDeadlineExceeded)) << stalled.error().message();
}

TEST(AISuggestEnabledTest, BlankKeyIsOff) {
  {
    ScopedEnv env{{"ANTHROPIC_API_KEY", "   "}};
    EXPECT_FALSE(aiSuggestEnabled());
  }
  {
    // `std::nullopt` unsets a variable, which differs from the blank value above; without a base
    // URL the default address applies.
    ScopedEnv env{{"ANTHROPIC_API_KEY", std::nullopt}, {"ANTHROPIC_BASE_URL", std::nullopt}};
    EXPECT_FALSE(aiSuggestEnabled());
    EXPECT_EQ(anthropicBaseURL(), "https://api.anthropic.com");
  }
}

}  // namespace
}  // namespace tolvane
