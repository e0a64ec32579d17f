// The update checker: watches the release channel for a newer version of
// this program, keeps the outcome in memory for the administrators' update
// panel, and the apply request that hands a newer release to the platform's
// apply step.
//
// Releases are described by one JSON manifest per channel below the release
// base address ("<base>/stable.json"). One checker exists per process: start-up
// creates it last among the background work (`startUpdateChecker`) and the
// shutdown hook stops it after the auto-pull engine and before the scheduler.
//
// The console's checker sends its request from a short-lived child process
// of this same executable (`updateHTTPClient::inChildProcess`, the internal
// mode `answerUpdateFetchRequest`). The HTTP client opens libcurl on its
// first request, and with it the TLS, Kerberos, LDAP and other libraries
// libcurl links; once loaded they stay resident for the rest of the
// process's life (about 7 MB), which an idle console would otherwise carry
// for one small request every ten minutes. The child opens them, fetches,
// writes the outcome and exits, taking that memory with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"

namespace tolvane {

// ---- records ----------------------------------------------------------------

// One build of a release.
struct updateArtifact {
  std::string target;
  std::string goos;
  std::string goarch;
  std::string filename;
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

// The release manifest of a channel; keys it does not list are ignored.
struct updateReleaseManifest {
  int64_t schemaVersion = 0;
  std::string product;
  std::string version;  // as published, untrimmed
  std::string channel;
  std::string releaseDate;
  std::vector<std::string> notes;
  std::vector<updateArtifact> artifacts;
};

// The apply outcome file, written by a platform's apply step.
struct updateApplyOutcome {
  std::string status;  // "applying" while an apply runs
  std::string message;
  std::string from_version;
  std::string to_version;
  std::string timestamp;  // RFC 3339
};

// The result of the last check of this program.
struct updateProductStatus {
  std::string running_version;
  std::string latest_version;
  // Always written: null when the last cycle failed or none has run.
  std::optional<bool> update_available;
  std::vector<std::string> notes;
  std::string release_date;
  std::string check_error;
};

// The data of the status replies.
struct updateStatusSnapshot {
  updateProductStatus manager;
  std::string channel;
  std::string release_base_url;
  std::string last_checked_at;  // RFC 3339, whole seconds, UTC
  std::optional<updateApplyOutcome> last_apply;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::updateArtifact> {
  using T = tolvane::updateArtifact;
  static constexpr auto list =
      std::make_tuple(field("target", &T::target), field("goos", &T::goos), field("goarch", &T::goarch),
                      field("filename", &T::filename), field("path", &T::path), field("size", &T::size),
                      field("sha256", &T::sha256));
};
template <>
struct tolvane::base::json::Fields<tolvane::updateReleaseManifest> {
  using T = tolvane::updateReleaseManifest;
  static constexpr auto list =
      std::make_tuple(field("schemaVersion", &T::schemaVersion), field("product", &T::product),
                      field("version", &T::version), field("channel", &T::channel),
                      field("releaseDate", &T::releaseDate), field("notes", &T::notes),
                      field("artifacts", &T::artifacts));
};
template <>
struct tolvane::base::json::Fields<tolvane::updateApplyOutcome> {
  using T = tolvane::updateApplyOutcome;
  static constexpr auto list = std::make_tuple(
      field("status", &T::status), field("message", &T::message, omitEmpty),
      field("from_version", &T::from_version, omitEmpty), field("to_version", &T::to_version, omitEmpty),
      field("timestamp", &T::timestamp));
};
template <>
struct tolvane::base::json::Fields<tolvane::updateProductStatus> {
  using T = tolvane::updateProductStatus;
  static constexpr auto list = std::make_tuple(
      field("running_version", &T::running_version, omitEmpty),
      field("latest_version", &T::latest_version, omitEmpty), field("update_available", &T::update_available),
      field("notes", &T::notes, omitEmpty), field("release_date", &T::release_date, omitEmpty),
      field("check_error", &T::check_error, omitEmpty));
};
template <>
struct tolvane::base::json::Fields<tolvane::updateStatusSnapshot> {
  using T = tolvane::updateStatusSnapshot;
  static constexpr auto list = std::make_tuple(
      field("manager", &T::manager), field("channel", &T::channel), field("release_base_url", &T::release_base_url),
      field("last_checked_at", &T::last_checked_at, omitEmpty), field("last_apply", &T::last_apply, omitEmpty));
};

namespace tolvane {

// ---- fetching and comparing -------------------------------------------------

// The most a manifest may hold; a body of exactly this size passes.
inline constexpr std::size_t kUpdateManifestLimit = std::size_t{1} << 20;
// The User-Agent of every release fetch.
inline constexpr std::string_view kUpdateUserAgent = "Tolvane-Manager-UpdateChecker";

// How release fetches are sent: each request bounded by `timeout` overall
// (connecting, redirects and the body included).
struct updateHTTPClient {
  base::Duration timeout = std::chrono::seconds(20);
  // Send each request from a child process of this executable (see the top
  // of this file) instead of this process. Only the console's own checker
  // does: the child answers through the console's start-up, so any other
  // program (a test binary) must fetch in-process.
  bool inChildProcess = false;
};

// GETs `url` with the checker's User-Agent. Fails with the transport's error
// unchanged, "HTTP <code>" for any status but 200, "read response body: ..."
// when the body breaks off, and "response exceeds <limit> bytes" for a body
// past `limit` (of which at most limit + 1 bytes are ever read).
//
// With `client.inChildProcess` the same request is made by a child started
// from "/proc/self/exe" with this process's environment, and the same body
// or error message comes back (an error's kind does not cross the process
// boundary, only its text; an ended `ctx` kills the child and fails with the
// error the in-process request gives for it). A child that cannot be
// started, dies or answers out of form fails with "update fetch: ...".
base::Result<std::string> fetchBoundedURL(const base::Context& ctx, const updateHTTPClient& client,
                                          std::string_view url, std::size_t limit);

// The child's side of a fetch in a child process. When this process's
// environment asks for one (TOLVANE_INTERNAL_UPDATE_FETCH with the URL,
// TOLVANE_INTERNAL_UPDATE_FETCH_LIMIT and TOLVANE_INTERNAL_UPDATE_FETCH_TIMEOUT_MS),
// makes the request in-process, writes the outcome to standard output
// ("body\n" and the body, or "error\n" and the error's message) and returns
// the exit status to end with: 0 once an outcome is written, 2 when the
// request's variables do not parse. nullopt when nothing was asked. The
// console answers it first thing at start-up, before any settings file is
// read or anything logs.
std::optional<int> answerUpdateFetchRequest();

// The manifest at `baseURL` (trailing "/" dropped) + "/" + `fileName`
// (leading "/" dropped). Fails with "fetch <url>: <cause>", "parse <url>:
// <cause>" (not JSON, or a member of the wrong type) or "<url> did not
// publish a version" (a version blank after trimming).
base::Result<updateReleaseManifest> fetchUpdateManifest(const base::Context& ctx, const updateHTTPClient& client,
                                                        std::string_view baseURL, std::string_view fileName);

// A version in the release's form: MAJOR.MINOR[.PATCH][-PRE][+BUILD], digits
// only in the numbers, no "v" and no blanks; the build part is dropped.
struct parsedUpdateVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::vector<std::string> prerelease;  // split at ".", empty identifiers kept
};
// nullopt when `text` is not in that form (or a number overflows).
std::optional<parsedUpdateVersion> parseUpdateVersion(std::string_view text);

// Orders two pre-release identifiers: numeric ones as numbers, below any
// non-numeric one; non-numeric ones byte by byte. Negative, 0 or positive.
int compareUpdateIdentifiers(std::string_view a, std::string_view b);

// Orders two versions by number, then pre-release (a release is above its
// pre-releases; fewer identifiers is lower when the shared ones are equal).
// When either does not parse, the whole texts are compared byte by byte.
// -1, 0 or 1.
int compareUpdateVersions(std::string_view a, std::string_view b);

// ---- the apply outcome file ---------------------------------------------

// The update staging directory is `updateStagingDir` (install/startup_bootstrap.h).

// "apply-outcome.json" inside the staging directory.
std::string updateApplyOutcomePath();

// The outcome file decoded; nullopt (and no error) when it does not exist;
// a read or decoding failure is returned.
base::Result<std::optional<updateApplyOutcome>> readUpdateApplyOutcome();

// ---- the checker -------------------------------------------------------------

struct updateCheckerOptions {
  std::string releaseBaseURL;
  std::string channel = "stable";
  // Between periodic checks; zero: none (checks only on request).
  base::Duration interval{};
  std::string runningVersion;
  updateHTTPClient client;
  // The timers and threads of the loop; the process-wide ones when null.
  base::sched::Scheduler* scheduler = nullptr;
  base::sched::WorkerPool* pool = nullptr;
};

class updateChecker {
 public:
  // A checker whose status holds only the channel and the base address; no
  // loop runs until `start`.
  explicit updateChecker(updateCheckerOptions options);
  // Stops without a bound (waits for a cycle in progress).
  ~updateChecker();
  updateChecker(const updateChecker&) = delete;
  updateChecker& operator=(const updateChecker&) = delete;

  // Starts the loop: a cycle at once, then one per interval and one per
  // wake. With a zero interval logs "update checker: disabled by
  // TOLVANE_UPDATE_CHECK_INTERVAL=0" and marks the loop ended. Call once.
  void start();

  // Ends the loop's context (a fetch in flight fails with the cancellation
  // and its result is still stored), then waits until the loop has ended or
  // `ctx` ends; in the latter case logs "update checker: shutdown did not
  // finish before the drain deadline".
  void Stop(const base::Context& ctx);

  // A copy of the current status (without `last_apply`).
  updateStatusSnapshot Status() const;

  // One check: false at once when another cycle is running; otherwise
  // fetches, compares and replaces the status whole, and returns true.
  bool runCycle(const base::Context& ctx);

  // Fetches the channel's manifest and compares it with the running version;
  // a failure is in `check_error` (and logged), never returned.
  updateProductStatus checkManager(const base::Context& ctx);

  // Asks the loop for a cycle at once. Never waits; a wake already pending
  // absorbs this one. Nothing happens when no loop runs.
  void wake();

  const std::string& releaseBaseURL() const;
  const std::string& channel() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Builds the process's checker from the settings (tuneConfig, appConfig's
// version), starts it and publishes it for the handlers. Start-up only; the
// checker lives until the process ends.
updateChecker* startUpdateChecker();
// The published checker, or null.
updateChecker* currentUpdateChecker();
// Publishes `checker` (null: none), for tests that drive the handlers.
void setCurrentUpdateChecker(updateChecker* checker);

// ---- the apply request ---------------------------------------------------

// The platform's apply step: starts installing `artifact` of `manifest` and
// returns once it is under way. This build has none: it refuses with
// errUnsupportedPlatform (kUpdateApplyUnsupportedDetail).
using updateApplyStep = std::function<base::Result<void>(
    const base::Context& ctx, const updateReleaseManifest& manifest, const updateArtifact& artifact)>;
base::Result<void> applyUpdate(const base::Context& ctx, const updateReleaseManifest& manifest,
                               const updateArtifact& artifact);
// Replaces the apply step (empty: this build's refusal), for tests.
void setApplyUpdateStep(updateApplyStep step);

// Whether the outcome file says an apply is running: status "applying" with
// an RFC 3339 timestamp less than 10 minutes old (or in the future). A read
// or decoding failure answers false together with that error.
struct updateApplyProgress {
  bool inProgress = false;
  std::optional<base::Error> error;
};
updateApplyProgress updateApplyInProgress();

// ---- routes (administrators only) --------------------------------------------

// GET /api/updates/status: the checker's status and the outcome file's
// `last_apply`.
void updateStatusHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/updates/check: one cycle within 25 s; 200 in every case (the
// failure, if any, is in `check_error`).
void updateCheckHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/updates/apply: 409 while an apply runs, 502 when the manifest
// cannot be fetched or has no build for this platform, 200 when already up
// to date, 500 when the apply step fails, 202 once it has started.
void updateApplyHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
