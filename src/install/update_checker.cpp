/*
 * Fetches the release manifest, compares its version with the running one and keeps the result as
 * a snapshot for the HTTP handlers. The loop alternates between a pool task and a timer: `start`
 * queues the first cycle, `step` runs it and arms the timer, `onTimer` queues the next, and `wake`
 * and `Stop` cut in under `loopMu`. A fetch runs in this process or in a child of the same
 * executable, which answers through `answerUpdateFetchRequest`. Applying is separate from the
 * loop: its handler fetches the manifest anew, picks an artifact and passes both to a replaceable
 * step.
 */
#include "install/update_checker.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "git/git_exec.h"
#include "install/startup_bootstrap.h"
#include "server/api_response.h"
#include "server/config_env.h"
#include "server/platform.h"
#include "server/tune_config.h"

namespace tolvane {

namespace http = base::http;
namespace sched = base::sched;

// ---- fetching -----------------------------------------------------------------------

namespace {

// The request of every release fetch; one byte past the limit is enough to
// tell an oversized body, and no more is ever read.
http::ClientRequest releaseRequest(std::string_view url, std::size_t limit) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.set("User-Agent", kUpdateUserAgent);
  request.maxResponseBytes = limit + 1;
  request.truncateResponse = true;
  return request;
}

// Sends one GET that ends at the client's time-out or with the caller's context, whichever comes
// first. Status 200 is the one success; other 2xx answers fail too. The status is tested before
// the size, so an oversized error page is reported by its HTTP status.
base::Result<std::string> fetchInProcess(const base::Context& ctx, const updateHTTPClient& client,
                                         std::string_view url, std::size_t limit) {
  auto [bounded, cancel] = base::withTimeout(ctx, client.timeout);
  base::Defer release(cancel);
  auto response = http::send(bounded, releaseRequest(url, limit));
  if (!response) return base::fail(std::move(response.error()));
  if (response->status != 200) return base::fail(fmt::format("HTTP {}", response->status));
  // With a limit of 100 up to 101 bytes are read: a body of exactly 100 passes, and a 101st byte
  // proves that it is longer. Without this test a cut body would be returned as if it were whole.
  if (response->body.size() > limit) return base::fail(fmt::format("response exceeds {} bytes", limit));
  return std::move(response->body);
}

// ---- fetching in a child process ----

constexpr std::string_view kFetchURLVar = "TOLVANE_INTERNAL_UPDATE_FETCH";
// This and the time-out travel as decimal text, and the child refuses to fetch unless both are
// positive.
constexpr std::string_view kFetchLimitVar = "TOLVANE_INTERNAL_UPDATE_FETCH_LIMIT";
constexpr std::string_view kFetchTimeoutVar = "TOLVANE_INTERNAL_UPDATE_FETCH_TIMEOUT_MS";
// The child's reply: one of these lines, then the body or the error's
// message up to the end of its output.
constexpr std::string_view kReplyBody = "body\n";
// A 404 is sent as the line "error" followed by "HTTP 404". The parent returns the text after the
// header as its own error, so the caller reads the same message as from an in-process fetch.
constexpr std::string_view kReplyError = "error\n";
// How long past the request's own time-out the child may take to start,
// answer and exit before it is killed.
constexpr auto kChildGrace = std::chrono::seconds(10);
// Of the child's standard error, the most quoted in the error when it fails.
constexpr std::size_t kChildErrorLimit = 4096;

// The error the in-process request gives for an ended context: the client
// answers an ended context before it opens its libraries, so this costs the
// console nothing.
base::Error endedContextError(const base::Context& ctx, std::string_view url, std::size_t limit) {
  auto response = http::send(ctx, releaseRequest(url, limit));
  if (!response) return std::move(response.error());
  // Reached when the client gave a response after all. Callers pass a context that has ended, so
  // its error is set.
  return *ctx.err();
}

// Passes the request through the child's environment and turns the reply back into the result
// `fetchInProcess` would give. The caller's context is tested before the start and again after a
// failed run, so a child killed because the caller gave up is reported as an ended request and not
// as a process failure.
base::Result<std::string> fetchInChild(const base::Context& ctx, const updateHTTPClient& client,
                                       std::string_view url, std::size_t limit) {
  if (ctx.done()) return base::fail(endedContextError(ctx, url, limit));
  // The child's request ends when the in-process one would: at the earlier
  // of the client's time-out and the caller's deadline.
  const base::Duration budget = std::min(client.timeout, ctx.remaining().value_or(client.timeout));
  const auto budgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();

  base::exec::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.env = processEnvironment();
  cmd.env->push_back(fmt::format("{}={}", kFetchURLVar, url));
  cmd.env->push_back(fmt::format("{}={}", kFetchLimitVar, limit));
  // A budget below one millisecond is cut to 0 by the cast, and the child rejects 0 as not
  // positive, so at least 1 is sent.
  cmd.env->push_back(fmt::format("{}={}", kFetchTimeoutVar, std::max<int64_t>(budgetMs, 1)));

  base::exec::RunOptions options;
  // The longest reply: the header line and a body of the limit (a message
  // is far shorter).
  options.outputLimit = std::max(kReplyBody.size(), kReplyError.size()) + limit;
  // The child's own request ends at the budget, which leaves it time to report the time-out as a
  // normal reply. With a budget of 30 s it is killed after 40 s, or earlier if the caller's
  // context ends.
  auto [runCtx, cancel] = base::withTimeout(ctx, budget + kChildGrace);
  base::Defer release(cancel);
  auto ran = base::exec::run(runCtx, cmd, options);
  if (!ran || !ran->ok()) {
    if (ctx.done()) return base::fail(endedContextError(ctx, url, limit));
    if (!ran) return base::fail(base::Error::wrapPrefix("update fetch", std::move(ran.error())));
    std::string message = "update fetch: " + ran->error->message();
    const std::string_view said = base::text::trimSpace(std::string_view(ran->errorOutput).substr(0, kChildErrorLimit));
    if (!said.empty()) message.append(": ").append(said);
    return base::fail(base::Error::wrap(std::move(message), std::move(*ran->error)));
  }
  // Tested before the header, because a truncated reply still starts with a valid header and would
  // pass for a complete body.
  if (ran->outputTruncated) {
    return base::fail(fmt::format("update fetch: reply exceeds {} bytes", options.outputLimit));
  }
  std::string_view reply = ran->output;
  if (reply.starts_with(kReplyBody)) return std::string(reply.substr(kReplyBody.size()));
  if (reply.starts_with(kReplyError)) return base::fail(std::string(reply.substr(kReplyError.size())));
  // Empty output ends here as well, for example when the started program exits with 0 without
  // having answered the request.
  return base::fail("update fetch: the child's reply is not in form");
}

// Gives nothing when the variable is unset, does not parse, or is zero or negative, so callers
// have one case to handle. The name is copied because getenv needs a terminated string, which a
// string_view does not promise.
std::optional<int64_t> positiveEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  auto n = base::text::parseInt64(v);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace

// Either way the caller gets a whole body of at most `limit` bytes or an error.
base::Result<std::string> fetchBoundedURL(const base::Context& ctx, const updateHTTPClient& client,
                                          std::string_view url, std::size_t limit) {
  if (client.inChildProcess) return fetchInChild(ctx, client, url, limit);
  return fetchInProcess(ctx, client, url, limit);
}

// The child's side of `fetchInChild`. Without a URL in the environment it returns nothing, which
// tells the caller that this is a normal start. It must run before anything else writes to
// standard output, since the parent expects the reply header as the first bytes. The result is 0
// even after a failed fetch, because that error travels in the reply; 2 means that the numbers
// were unusable.
std::optional<int> answerUpdateFetchRequest() {
  const char* url = std::getenv(std::string(kFetchURLVar).c_str());
  if (url == nullptr || *url == '\0') return std::nullopt;
  const auto limit = positiveEnv(kFetchLimitVar);
  const auto timeoutMs = positiveEnv(kFetchTimeoutVar);
  if (!limit || !timeoutMs) {
    (void)base::fsx::writeAll(STDERR_FILENO, fmt::format("{} or {} is not a positive number\n", kFetchLimitVar,
                                                         kFetchTimeoutVar));
    return 2;
  }
  const updateHTTPClient client{.timeout = std::chrono::milliseconds(*timeoutMs)};
  // Calls the in-process fetch directly, so a child never starts a child of its own. The
  // background context is enough here, since the time-out bounds the request and the parent can
  // kill the process.
  auto body = fetchInProcess(base::Context::background(), client, url, static_cast<std::size_t>(*limit));
  std::string reply;
  if (body) {
    reply.reserve(kReplyBody.size() + body->size());
    reply.append(kReplyBody).append(*body);
  } else {
    reply.append(kReplyError).append(body.error().message());
  }
  // A reader that has gone (the console killed) is no concern of the child's.
  (void)base::fsx::writeAll(STDOUT_FILENO, reply);
  return 0;
}

base::Result<updateReleaseManifest> fetchUpdateManifest(const base::Context& ctx, const updateHTTPClient& client,
                                                        std::string_view baseURL, std::string_view fileName) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  while (!fileName.empty() && fileName.front() == '/') fileName.remove_prefix(1);
  // Slashes at the joint were stripped from both sides, so "base//" and "/stable.json" give
  // "base/stable.json".
  const std::string url = std::string(baseURL) + "/" + std::string(fileName);

  auto body = fetchBoundedURL(ctx, client, url, kUpdateManifestLimit);
  if (!body) return base::fail(base::Error::wrapPrefix("fetch " + url, std::move(body.error())));
  updateReleaseManifest manifest;
  if (auto decoded = base::json::decode(*body, manifest); !decoded) {
    return base::fail(base::Error::wrapPrefix("parse " + url, std::move(decoded.error())));
  }
  // JSON that decodes but has a blank version is refused here, so callers can compare and print
  // the version without testing it for emptiness.
  if (base::text::trimSpace(manifest.version).empty()) return base::fail(url + " did not publish a version");
  return manifest;
}

// ---- versions -----------------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The dot is included because a pre-release is read as one run and split into identifiers
// afterwards. The plus sign is not, so it ends the run and starts the build part.
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// Reads one or more digits at `i` as a non-negative 64-bit number.
std::optional<int64_t> readNumber(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  int64_t value = 0;
  while (i < s.size() && isDigit(s[i])) {
    const int digit = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. For a last digit of 7 the
    // bound is 922337203685477580, which just allows 9223372036854775807; for 8 it is one lower,
    // so 9223372036854775808 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  // No digit was found, as between the dots of "1..2". Leading zeros are accepted, so "01" reads
  // as 1.
  if (i == start) return std::nullopt;
  return value;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A string comparison may return any positive or negative number; this brings it down to -1, 0 or
// 1.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// Reads major.minor, then an optional patch, pre-release and build part, in that order.
// "1.3.20-rc.1+b7" gives 1, 3, 20 and the identifiers "rc" and "1"; the build part is checked for
// form and dropped. A lone "1", a leading "v" or surrounding spaces give nothing.
std::optional<parsedUpdateVersion> parseUpdateVersion(std::string_view text) {
  parsedUpdateVersion v;
  std::size_t i = 0;
  auto major = readNumber(text, i);
  if (!major || i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  auto minor = readNumber(text, i);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (i < text.size() && text[i] == '.') {
    ++i;
    auto patch = readNumber(text, i);
    if (!patch) return std::nullopt;
    v.patch = *patch;
  }
  if (i < text.size() && text[i] == '-') {
    const std::size_t start = ++i;
    while (i < text.size() && isIdentChar(text[i])) ++i;
    if (i == start) return std::nullopt;
    for (std::string_view id : base::text::split(text.substr(start, i - start), ".")) v.prerelease.emplace_back(id);
  }
  if (i < text.size() && text[i] == '+') {
    const std::size_t start = ++i;
    while (i < text.size() && isIdentChar(text[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

// Orders two pre-release identifiers. Numbers compare by value, so "9" comes before "10" and "007"
// equals "7". They are compared as text of equal length, so no size can overflow. A number sorts
// before a word, and two words compare byte by byte, which puts "rc10" before "rc9".
int compareUpdateIdentifiers(std::string_view a, std::string_view b) {
  const bool an = allDigits(a);
  const bool bn = allDigits(b);
  if (an && bn) {
    // As numbers of any size: without leading zeros, the longer is larger.
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
  }
  if (an) return -1;
  if (bn) return 1;
  return sign(a.compare(b));
}

// Returns -1, 0 or 1. The three numbers decide first and then the pre-release, so 1.10.0 is above
// 1.9.0. Build parts play no role: "1.0.0+a" and "1.0.0+b" are equal.
int compareUpdateVersions(std::string_view a, std::string_view b) {
  auto va = parseUpdateVersion(a);
  auto vb = parseUpdateVersion(b);
  // If either side does not parse, both are compared as plain text, where "10" sorts before "9".
  if (!va || !vb) return sign(a.compare(b));
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release is newer than its own pre-releases: 1.4.0 is above 1.4.0-rc.1.
  if (va->prerelease.empty()) return vb->prerelease.empty() ? 0 : 1;
  if (vb->prerelease.empty()) return -1;
  const std::size_t shared = std::min(va->prerelease.size(), vb->prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (int c = compareUpdateIdentifiers(va->prerelease[i], vb->prerelease[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list is the newer one: 1.4.0-rc.1 is above
  // 1.4.0-rc.
  if (va->prerelease.size() == vb->prerelease.size()) return 0;
  return va->prerelease.size() < vb->prerelease.size() ? -1 : 1;
}

// ---- the outcome file -----------------------------------------------------------------

std::string updateApplyOutcomePath() { return base::path::join({updateStagingDir(), "apply-outcome.json"}); }

// Has three results: an error when the file cannot be read or decoded, an empty optional when
// there is none, and the outcome itself. Callers must test both layers before they use the value.
base::Result<std::optional<updateApplyOutcome>> readUpdateApplyOutcome() {
  const std::string path = updateApplyOutcomePath();
  auto data = base::fsx::readFile(path);
  if (!data) {
    if (base::isNotExist(data.error())) return std::optional<updateApplyOutcome>();
    return base::fail(std::move(data.error()));
  }
  updateApplyOutcome outcome;
  if (auto decoded = base::json::decode(*data, outcome); !decoded) return base::fail(std::move(decoded.error()));
  return std::optional<updateApplyOutcome>(std::move(outcome));
}

// ---- the checker ----------------------------------------------------------------------

// The loop is built from the two parts every engine uses: a timer of the
// scheduler for the interval, and the worker pool for the cycle. `loopMu`
// guards the loop's own state; `running` is true while a cycle of the loop
// is queued or in progress, so a wake then stays pending (capacity one) and
// is taken up when that cycle ends.
struct updateChecker::State {
  // Must stay ahead of the two pointers: members are initialised in order of declaration, and both
  // pointers are chosen from the options.
  updateCheckerOptions options;
  sched::Scheduler* scheduler;
  sched::WorkerPool* pool;

  std::atomic<bool> runMu{false};  // held for one cycle; only ever tried
  mutable std::shared_mutex mu;    // guards status
  updateStatusSnapshot status;

  // The context of the loop's own cycles, cancelled by `Stop`. A cycle started through the public
  // `runCycle` uses its caller's context instead.
  base::Context loopCtx = base::Context::background();
  base::CancelFunc cancel;

  std::mutex loopMu;
  std::condition_variable loopCv;
  bool started = false;
  bool running = false;
  bool wakePending = false;
  // A request to end, while `done` says that the loop has ended. `Stop` sets the first and waits
  // for the second.
  bool stopped = false;
  bool done = false;
  // Zero when no timer is armed. Otherwise the timer is waiting, or it is firing and its callback
  // has not yet taken `loopMu`; the result of `cancel` tells these apart.
  sched::TimerID timer = 0;
  base::Clock::time_point nextTick{};

  // The settings go into the status at once, so a reader that comes before the first cycle ends
  // already sees the channel and the base URL.
  explicit State(updateCheckerOptions o)
      : options(std::move(o)),
        scheduler(options.scheduler ? options.scheduler : &sched::Scheduler::shared()),
        pool(options.pool ? options.pool : &sched::WorkerPool::shared()) {
    status.channel = options.channel;
    status.release_base_url = options.releaseBaseURL;
    std::tie(loopCtx, cancel) = base::withCancel(base::Context::background());
  }

  // The caller holds `loopMu`. Calling it again does no harm, since it sets the same flag and
  // wakes the waiters.
  void finishLocked() {
    done = true;
    loopCv.notify_all();
  }

  // Queues one loop cycle on the pool; `running` is already set and
  // `loopMu` held.
  static void submit(const std::shared_ptr<State>& self) {
    // The task holds a shared pointer, so the state stays alive while the cycle is queued or
    // running.
    auto queued = self->pool->submit([self] { step(self); });
    if (!queued) {
      base::log::printf("update checker: cannot start a check: {}", queued.error().message());
      self->running = false;
      if (self->stopped) self->finishLocked();
    }
  }

  static bool runCycle(State& s, const base::Context& ctx);
  static void step(const std::shared_ptr<State>& self);
  static void onTimer(const std::shared_ptr<State>& self);
};

namespace {

// The strong form is needed: the weak one may fail without cause, and a free flag would then be
// reported as a check or an apply in progress. Acquire pairs with the release store that frees the
// flag.
bool tryLock(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// Does one check without storing it. A failure is logged and returned in `check_error`, with the
// latest version left unset, so the caller gets a status to show in either case.
updateProductStatus checkManagerWith(const updateCheckerOptions& options, const base::Context& ctx) {
  updateProductStatus result;
  result.running_version = options.runningVersion;
  auto manifest = fetchUpdateManifest(ctx, options.client, options.releaseBaseURL, options.channel + ".json");
  if (!manifest) {
    result.check_error = manifest.error().message();
    base::log::printf("update checker: Manager check failed: {}", manifest.error().message());
    return result;
  }
  result.latest_version = manifest->version;
  result.notes = std::move(manifest->notes);
  result.release_date = std::move(manifest->releaseDate);
  // Strictly newer: an equal or older published version is not offered.
  result.update_available = compareUpdateVersions(manifest->version, options.runningVersion) > 0;
  return result;
}

}  // namespace

// Returns false at once when another cycle holds `runMu`, so the loop and a manual check never
// fetch at the same time. The new snapshot replaces the old one whole: after a failed check, the
// version found by an earlier one is gone.
bool updateChecker::State::runCycle(State& s, const base::Context& ctx) {
  if (!tryLock(s.runMu)) return false;
  const std::string checkedAt = base::text::formatRFC3339(std::chrono::system_clock::now());
  updateStatusSnapshot next;
  next.manager = checkManagerWith(s.options, ctx);
  next.channel = s.options.channel;
  next.release_base_url = s.options.releaseBaseURL;
  next.last_checked_at = checkedAt;
  {
    // Held for the assignment alone. The fetch is already over, so readers of the status never
    // wait for the network.
    std::unique_lock lock(s.mu);
    s.status = std::move(next);
  }
  s.runMu.store(false, std::memory_order_release);
  return true;
}

// The pool task of the loop. The cycle runs without `loopMu`, so `wake` and `Stop` can act
// meanwhile. If a manual check holds the cycle, this one is skipped and the next tick is armed as
// usual.
void updateChecker::State::step(const std::shared_ptr<State>& self) {
  (void)runCycle(*self, self->loopCtx);
  std::lock_guard lock(self->loopMu);
  // Tested before a pending wake, so a stopped loop starts no further cycle.
  if (self->stopped) {
    self->running = false;
    self->finishLocked();
    return;
  }
  if (self->wakePending) {
    self->wakePending = false;
    submit(self);
    return;
  }
  // Ticks keep the rhythm of the start; ticks missed while a cycle ran are
  // dropped, as a ticker drops them.
  const auto now = self->scheduler->now();
  while (self->nextTick <= now) self->nextTick += self->options.interval;
  // With a start at minute 0 and an interval of 60, a cycle that ends at 61 is followed by the
  // tick at 120, and one that ends at 130 by the tick at 180. A woken cycle that ends at 31 leaves
  // the tick at 60 in place.
  self->running = false;
  // The timer holds a weak pointer, so a waiting timer does not keep the state alive; if the state
  // is gone when it fires, nothing happens.
  self->timer = self->scheduler->schedule(self->nextTick, [weak = std::weak_ptr<State>(self)] {
    if (auto s = weak.lock()) onTimer(s);
  });
}

void updateChecker::State::onTimer(const std::shared_ptr<State>& self) {
  std::lock_guard lock(self->loopMu);
  // This timer has fired, so its id is cleared before anything else; `wake` and `Stop` would
  // otherwise try to cancel it.
  self->timer = 0;
  if (self->stopped) {
    if (!self->running) self->finishLocked();
    return;
  }
  self->running = true;
  submit(self);
}

updateChecker::updateChecker(updateCheckerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

// The background context has no deadline, so destruction waits until a queued or running cycle of
// the loop has ended.
updateChecker::~updateChecker() { Stop(base::Context::background()); }

// Works once: a second call, or one after `Stop`, does nothing. The first check is queued at once
// and does not wait for an interval.
void updateChecker::start() {
  std::lock_guard lock(state_->loopMu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  // Besides switching the loop off, this keeps zero and negative intervals away from `step`, whose
  // search for the next tick would never end with them.
  if (state_->options.interval <= base::Duration::zero()) {
    base::log::print("update checker: disabled by TOLVANE_UPDATE_CHECK_INTERVAL=0");
    state_->finishLocked();
    return;
  }
  // Ticks are counted from the start and not from the end of the first check, so a slow first
  // check does not shift them.
  state_->nextTick = state_->scheduler->now() + state_->options.interval;
  state_->running = true;
  State::submit(state_);
}

// Asks the loop to end and waits until it has, or until `ctx` ends. The cancelled context cuts
// short a fetch of the loop that is under way. It may be called before `start`, which then does
// nothing, and more than once.
void updateChecker::Stop(const base::Context& ctx) {
  // Registered before the loop's lock is taken: a context that has already
  // ended runs the callback at once.
  auto registration = ctx.onDone([state = state_] {
    // Taking the lock before notifying matters: a notification sent between the waiter's test of
    // `ctx.done()` and its sleep would be lost, and `Stop` would sleep on.
    std::lock_guard l(state->loopMu);
    state->loopCv.notify_all();
  });
  std::unique_lock lock(state_->loopMu);
  state_->stopped = true;
  state_->cancel();
  // With no cycle and no timer there is nothing left that could see `stopped`, so the end is
  // declared here; waiting would last until the context ends.
  if (!state_->started || (!state_->running && state_->timer == 0)) {
    state_->finishLocked();
  } else if (state_->timer != 0 && state_->scheduler->cancel(state_->timer)) {
    state_->timer = 0;
    if (!state_->running) state_->finishLocked();
  }
  // Otherwise a cycle is queued or running, or the timer is firing: either
  // ends the loop when it sees `stopped`.
  if (state_->done) return;
  // The wait releases `loopMu`, which the last `step` or `onTimer` needs in order to mark the end.
  state_->loopCv.wait(lock, [&] { return state_->done || ctx.done(); });
  if (!state_->done) base::log::print("update checker: shutdown did not finish before the drain deadline");
}

updateStatusSnapshot updateChecker::Status() const {
  std::shared_lock lock(state_->mu);
  return state_->status;
}

// Runs in the calling thread and leaves the loop's timer and flags alone. False means that another
// cycle was in progress and nothing was checked.
bool updateChecker::runCycle(const base::Context& ctx) { return State::runCycle(*state_, ctx); }

// Neither takes `runMu` nor stores its result, so it may overlap a cycle and `Status` does not
// show it.
updateProductStatus updateChecker::checkManager(const base::Context& ctx) {
  return checkManagerWith(state_->options, ctx);
}

// Asks for a check ahead of the next tick and returns without waiting for it. It is ignored before
// `start` and once the loop is stopped or done.
void updateChecker::wake() {
  std::lock_guard lock(state_->loopMu);
  if (!state_->started || state_->stopped || state_->done) return;
  if (state_->running) {
    // A flag and not a count: several wakes during one cycle lead to a single further cycle. It
    // has to run, since the current one may have read the manifest before the wake.
    state_->wakePending = true;
    return;
  }
  // A successful cancel means that `onTimer` will not run for this timer, so queueing here cannot
  // start two cycles.
  if (state_->timer != 0 && state_->scheduler->cancel(state_->timer)) {
    state_->timer = 0;
    state_->running = true;
    State::submit(state_);
    return;
  }
  // The timer is firing right now and starts a cycle; this wake follows it.
  state_->wakePending = true;
}

const std::string& updateChecker::releaseBaseURL() const { return state_->options.releaseBaseURL; }
const std::string& updateChecker::channel() const { return state_->options.channel; }

namespace {
// Does not own the checker. Whoever deletes one must first replace this pointer, since the
// handlers use it without further protection.
std::atomic<updateChecker*> gChecker{nullptr};
}  // namespace

updateChecker* startUpdateChecker() {
  const TuneConfig& tune = tuneConfig();
  auto* checker = new updateChecker(updateCheckerOptions{
      .releaseBaseURL = tune.updateReleaseBaseURL,
      .channel = tune.updateChannel,
      .interval = tune.updateCheckInterval,
      .runningVersion = appConfig().Version,
      .client = {.inChildProcess = true},
  });
  checker->start();
  // The release store pairs with the acquire load in `currentUpdateChecker`, so a handler that
  // sees the pointer also sees the constructed object.
  gChecker.store(checker, std::memory_order_release);
  return checker;
}

updateChecker* currentUpdateChecker() { return gChecker.load(std::memory_order_acquire); }
void setCurrentUpdateChecker(updateChecker* checker) { gChecker.store(checker, std::memory_order_release); }

// ---- the apply request ----------------------------------------------------------------

namespace {

std::mutex gApplyStepMu;
// Returns a reference to the shared step, so callers hold `gApplyStepMu` while they use it. As a
// local static it is made on first use and does not depend on the order in which globals are
// initialised.
updateApplyStep& applyStepSlot() {
  static updateApplyStep step;
  return step;
}

// One apply request at a time; only ever tried.
std::atomic<bool> updateApplyMu{false};

// An outcome that still says "applying" after this time no longer blocks a new request, so an
// apply that never recorded its end does not lock out later ones.
constexpr auto kApplyStaleAfter = std::chrono::minutes(10);
constexpr auto kApplyScope = std::chrono::seconds(300);
constexpr auto kManualCheckScope = std::chrono::seconds(25);
constexpr std::string_view kApplyBusy = "An update is already being applied. Wait for it to finish, then try again.";
// The platform of this build's artifacts.
constexpr std::string_view kBuildGOOS = "windows";
constexpr std::string_view kBuildGOARCH = "amd64";

}  // namespace

// The step is copied under the lock and called outside it. A long apply therefore does not block
// `setApplyUpdateStep`, and replacing the step meanwhile does not affect the running call. Without
// a step the result is the unsupported-platform error.
base::Result<void> applyUpdate(const base::Context& ctx, const updateReleaseManifest& manifest,
                               const updateArtifact& artifact) {
  updateApplyStep step;
  {
    std::lock_guard lock(gApplyStepMu);
    step = applyStepSlot();
  }
  if (step) return step(ctx, manifest, artifact);
  return base::fail(unsupportedPlatformError(std::string(kUpdateApplyUnsupportedDetail)));
}

void setApplyUpdateStep(updateApplyStep step) {
  std::lock_guard lock(gApplyStepMu);
  applyStepSlot() = std::move(step);
}

// Reads the state from the outcome file, so an apply is also noticed after the request that
// started it has returned. No file, another status or a timestamp that does not parse counts as
// not in progress; a read failure does too, but its error is returned along with it.
updateApplyProgress updateApplyInProgress() {
  auto outcome = readUpdateApplyOutcome();
  if (!outcome) return {false, std::move(outcome.error())};
  if (!*outcome || (*outcome)->status != "applying") return {};
  auto at = base::text::parseRFC3339((*outcome)->timestamp);
  if (!at) return {};
  // An age of 9 minutes is in progress, exactly 10 is not. A timestamp ahead of the clock gives a
  // negative age and counts as in progress.
  return {std::chrono::system_clock::now() - *at < kApplyStaleAfter, std::nullopt};
}

// ---- handlers ---------------------------------------------------------------------

namespace {

// The status a process without a checker shows: the settings alone.
updateStatusSnapshot settingsOnlyStatus() {
  updateStatusSnapshot s;
  s.channel = tuneConfig().updateChannel;
  s.release_base_url = tuneConfig().updateReleaseBaseURL;
  return s;
}

struct ApplyVersions {
  std::string running_version;
  std::string latest_version;
};
struct ApplyStarted {
  std::string from_version;
  std::string to_version;
};

}  // namespace
}  // namespace tolvane

// The specialisations have to stand in an enclosing namespace and before the first `encode` of
// these types, which is why `tolvane` is closed above and opened again below.
template <>
struct tolvane::base::json::Fields<tolvane::ApplyVersions> {
  using T = tolvane::ApplyVersions;
  static constexpr auto list =
      std::make_tuple(field("running_version", &T::running_version), field("latest_version", &T::latest_version));
};
template <>
struct tolvane::base::json::Fields<tolvane::ApplyStarted> {
  using T = tolvane::ApplyStarted;
  static constexpr auto list =
      std::make_tuple(field("from_version", &T::from_version), field("to_version", &T::to_version));
};

namespace tolvane {

// An outcome that cannot be read is logged and left out, so a damaged file does not take the rest
// of the status with it. The snapshot is a copy, so adding the last apply does not alter the
// checker's own.
void updateStatusHandler(base::http::ResponseWriter& w, base::http::Request& /*r*/) {
  std::optional<updateApplyOutcome> lastApply;
  if (auto outcome = readUpdateApplyOutcome(); !outcome) {
    base::log::printf("update status: read apply outcome: {}", outcome.error().message());
  } else {
    lastApply = std::move(*outcome);
  }
  updateChecker* checker = currentUpdateChecker();
  updateStatusSnapshot status = checker ? checker->Status() : settingsOnlyStatus();
  status.last_apply = std::move(lastApply);
  writeAPIData(w, 200, "", base::json::encode(status));
}

// Runs the check inside the request and answers with the stored status, for at most 25 s. If a
// cycle is already running it does not wait: the reply is still 200, with a message and the status
// from before that cycle ends.
void updateCheckHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  updateChecker* checker = currentUpdateChecker();
  if (checker == nullptr) {
    writeAPIError(w, 503, "Update checking is disabled on this Manager (TOLVANE_UPDATE_CHECK_INTERVAL=0)");
    return;
  }
  auto [ctx, cancel] = base::withTimeout(r.context(), kManualCheckScope);
  base::Defer release(cancel);
  const bool ran = checker->runCycle(ctx);
  writeAPIData(w, 200, ran ? "" : "A check is already in progress", base::json::encode(checker->Status()));
}

// Answers 409 while an apply is in progress, 502 when the manifest or a matching artifact cannot
// be had, 500 when the step fails, 200 when nothing newer exists and 202 once the step has
// succeeded.
void updateApplyHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const updateApplyProgress progress = updateApplyInProgress();
  if (progress.error) base::log::printf("update apply: check in-progress state: {}", progress.error->message());
  // Two guards: the outcome file covers an apply that goes on after its request has ended, and the
  // flag covers requests that overlap in this process. The flag is tried last, so a refusal
  // because of the file never leaves it set.
  if (progress.inProgress || !tryLock(updateApplyMu)) {
    writeAPIError(w, 409, std::string(kApplyBusy));
    return;
  }
  base::Defer unlock([] { updateApplyMu.store(false, std::memory_order_release); });

  auto [ctx, cancel] = base::withTimeout(r.context(), kApplyScope);
  base::Defer release(cancel);
  updateChecker* checker = currentUpdateChecker();
  const std::string baseURL = checker ? checker->releaseBaseURL() : tuneConfig().updateReleaseBaseURL;
  const std::string channel = checker ? checker->channel() : tuneConfig().updateChannel;
  // The manifest is fetched again and not taken from the checker's snapshot, which holds no
  // artifacts and may be as old as the last check.
  auto manifest = fetchUpdateManifest(ctx, updateHTTPClient{}, baseURL, channel + ".json");
  if (!manifest) {
    writeAPIError(w, 502, "fetch release manifest: " + manifest.error().message());
    return;
  }
  const std::string& running = appConfig().Version;
  // An older published version ends here as well, so this request never moves the installation
  // backwards.
  if (compareUpdateVersions(manifest->version, running) <= 0) {
    writeAPIData(w, 200, "Already up to date.",
                 base::json::encode(ApplyVersions{.running_version = running, .latest_version = manifest->version}));
    return;
  }
  const updateArtifact* chosen = nullptr;
  // The loop variable must be a reference: the chosen pointer has to point into the manifest,
  // which lives until the end of the handler, and not at a copy that ends with the iteration. The
  // first match wins.
  for (const auto& a : manifest->artifacts) {
    if (a.goos == kBuildGOOS && a.goarch == kBuildGOARCH) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) {
    writeAPIError(w, 502,
                  fmt::format("Release {} does not publish an artifact for {}/{}.", manifest->version, kBuildGOOS,
                              kBuildGOARCH));
    return;
  }
  if (auto applied = applyUpdate(ctx, *manifest, *chosen); !applied) {
    writeAPIError(w, 500, applied.error().message());
    return;
  }
  // Asks the loop for a fresh check without delaying the reply; the apply does not depend on it.
  if (checker != nullptr) checker->wake();
  writeAPIData(w, 202, fmt::format("Update to {} started.", manifest->version),
               base::json::encode(ApplyStarted{.from_version = running, .to_version = manifest->version}));
}

}  // namespace tolvane
