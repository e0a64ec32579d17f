#include "git/git_common.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace tolvane {
namespace {

TEST(GitURLGuard, AcceptsTheRemoteFormsAndRefusesTheRest) {
  const struct {
    std::string url;
    std::string want;  // "" accepted
  } cases[] = {
      {"https://example.com/team/app.git", ""},
      {"  http://example.com:8080/app  ", ""},
      {"https://[::1]:8443/app", ""},
      {"ssh://anything goes here", ""},
      {"GIT://example.com/app", ""},
      {"git@example.com:team/app.git", ""},
      {"", "git URL is required"},
      {"   ", "git URL is required"},
      {"-uhack", "git URL must not start with '-'"},
      {" --upload-pack=touch", "git URL must not start with '-'"},
      {"ext::sh -c touch% /tmp/x", "git URL scheme \"ext::\" is not allowed"},
      {"EXT::sh", "git URL scheme \"ext::\" is not allowed"},
      {"ext:x", "git URL scheme \"ext:\" is not allowed"},
      {"remote-ext::sh", "git URL scheme \"remote-ext::\" is not allowed"},
      {"remote-fd::3", "git URL scheme \"remote-fd::\" is not allowed"},
      {"https://user:token@example.com/app", "git URL must not contain credentials; configure Git credentials in .env"},
      {"https://@example.com/app", "git URL must not contain credentials; configure Git credentials in .env"},
      {"https:///app", "git URL is invalid"},
      {"https://exa mple.com/app", "git URL is invalid"},
      {"https://example.com:80x/app", "git URL is invalid"},
      {"https://example.com/a\x01", "git URL is invalid"},
      {"https://example.com/%zz", "git URL is invalid"},
      {"example.com/team/app", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"/srv/git/app.git", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"file:///srv/git/app.git", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      // Local paths and remote helpers that hold "@" and ":" somewhere.
      {"file:///srv/a@b:c", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"/srv/a@b:c", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"./a@b:c", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"fd::x@y:z", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"testgit::x@y:z", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"git@example.com::app", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"@example.com:app", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"git@:app", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"git@example.com:", "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"deploy@10.0.0.5:/srv/app.git", ""},
  };
  for (const auto& c : cases) {
    auto got = validateGitURL(c.url);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.url;
  }
}

TEST(GitURLGuard, OptionLikeValues) {
  EXPECT_EQ(rejectFlagArg("branch", "  ").error().message(), "branch is required");
  EXPECT_EQ(rejectFlagArg("branch", " -x").error().message(), "branch must not start with '-'");
  EXPECT_TRUE(rejectFlagArg("branch", " main"));
  EXPECT_TRUE(rejectFlagArg("branch", "feature/-x"));
}

TEST(GitFlowError, RepliesAndStatuses) {
  const base::Error busy = gitFlowErrorf("GIT_BUSY", "repository {} is busy", 7);
  const base::Error wrapped = base::Error::wrapPrefix("sync", busy);
  const base::Error detailed = makeGitFlowError("GIT_MERGE_CONFLICT", "conflicts",
                                                {{"files", base::json::Value::array().push("a b.txt")}, {"count", 1}});

  EXPECT_EQ(busy.message(), "repository 7 is busy");
  EXPECT_EQ(errorDetail(busy), "GIT_BUSY: repository 7 is busy");
  EXPECT_EQ(errorDetail(base::Error("plain")), "plain");

  const auto fromWrapped = apiErrorResponse(wrapped);
  EXPECT_EQ(encodeAPIResponse(fromWrapped),
            "{\"success\":false,\"message\":\"\",\"error\":\"sync: repository 7 is busy\",\"code\":\"GIT_BUSY\"}\n");
  EXPECT_EQ(encodeAPIResponse(apiErrorResponse(detailed)),
            "{\"success\":false,\"message\":\"\",\"error\":\"conflicts\",\"code\":\"GIT_MERGE_CONFLICT\","
            "\"details\":{\"count\":1,\"files\":[\"a b.txt\"]}}\n");
  EXPECT_EQ(encodeAPIResponse(apiErrorResponse(base::Error("plain"))),
            "{\"success\":false,\"message\":\"\",\"error\":\"plain\"}\n");

  const std::pair<std::string, int> statuses[] = {
      {"GIT_BUSY", 409},
      {"GIT_INDEX_LOCKED", 409},
      {"GIT_NO_OPERATION", 409},
      {"GIT_MERGE_CONFLICT", 409},
      {"GIT_WORKTREE_NOT_CLEAN", 409},
      {"GIT_OPERATION_IN_PROGRESS", 409},
      {"GIT_INVALID_REQUEST", 400},
      {"GIT_AUTH_REJECTED", 200},
      {"GIT_SOMETHING_NEW", 200},
      {"", 200},
  };
  for (const auto& [code, status] : statuses) EXPECT_EQ(gitFailureStatus(code), status) << code;
}

TEST(GitFlowError, WrittenWithTheStatusOfItsCode) {
  base::http::ResponseRecorder w;
  writeGitFailure(w, base::Error::wrapPrefix("commit", makeGitFlowError("GIT_INDEX_LOCKED", "locked")));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(),
            "{\"success\":false,\"message\":\"\",\"error\":\"commit: locked\",\"code\":\"GIT_INDEX_LOCKED\"}\n");
}

TEST(CloneDirectoryName, LastElementOfTheURL) {
  const struct {
    std::string url;
    std::string want;  // "!" refused
  } cases[] = {
      {"https://example.com/team/app.git", "app"},
      {"https://example.com/team/app/", "app"},
      {"git@example.com:team/app.git", "app"},
      {"git@example.com:app", "git@example.com:app"},
      {"https://example.com/team/..", "!"},
      {"https://example.com/team/../", "!"},
      {"https://example.com/team/.", "!"},
      {"https://example.com/team/..git", "!"},
      {"/", "!"},
      {".git", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) {
    auto got = ExtractRepoName(c.url);
    EXPECT_EQ(got ? *got : "!", c.want) << c.url;
  }
}

}  // namespace
}  // namespace tolvane
