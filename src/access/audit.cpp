#include "access/audit.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/sched/pool.h"
#include "base/sql/sql.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "store/user_store.h"

namespace tolvane {

namespace log = base::log;

namespace {

namespace sql = base::sql;

constexpr auto kRecordTimeout = std::chrono::seconds(5);

// The bound of the path and the action (the lower-case method, a blank and
// the path): the MySQL schema holds at most 2,048 characters of a path, and
// nothing an operator reads needs more, while an unauthenticated request
// may carry a path of a megabyte.
constexpr size_t kPathBytes = 2048;

// The widths of the MySQL columns, in characters. A longer value would fail
// the whole insert there (strict mode), and the row would be lost.
struct ColumnWidths {
  size_t actor = 191, actorRole = 64, action = 191, resourceType = 64, resourceID = 191, method = 16,
         path = 2048, ipAddress = 64;
};

auditEvent fitToColumns(const auditEvent& in, bool mysql) {
  namespace text = base::text;
  auditEvent e = in;
  auto cutBytes = [](std::string& s, size_t bytes) { s.resize(text::utf8Prefix(s, bytes).size()); };
  auto cutChars = [](std::string& s, size_t chars) { s.resize(text::runePrefix(s, chars).size()); };
  cutBytes(e.Path, kPathBytes);
  cutBytes(e.Action, kPathBytes);
  if (mysql) {
    // MySQL refuses invalid UTF-8 too (a path of "/api/%FF" would leave no
    // row at all); the stray bytes become U+FFFD, as the reader shows them.
    for (std::string* s : {&e.Actor, &e.ActorRole, &e.Action, &e.ResourceType, &e.ResourceID, &e.Method, &e.Path,
                           &e.Detail, &e.IPAddress}) {
      *s = text::toValidUTF8(*s);
    }
    constexpr ColumnWidths w;
    cutChars(e.Actor, w.actor);
    cutChars(e.ActorRole, w.actorRole);
    cutChars(e.Action, w.action);
    cutChars(e.ResourceType, w.resourceType);
    cutChars(e.ResourceID, w.resourceID);
    cutChars(e.Method, w.method);
    cutChars(e.Path, w.path);
    cutChars(e.IPAddress, w.ipAddress);
  }
  return e;
}

// While the database is down every mutating request fails its row: one
// line a minute for each error says so without burying the log.
log::RepeatFilter& failureLog() {
  static auto* filter = new log::RepeatFilter();
  return *filter;
}

// Rows per INSERT statement within a batch (ten parameters each).
constexpr std::size_t kRowsPerStatement = 64;

constexpr std::string_view kColumns =
    "INSERT INTO audit_log (actor, actor_role, action, resource_type, resource_id, method, path, status_code, "
    "detail, ip_address) VALUES ";
constexpr std::string_view kRowPlaceholders = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct QueuedRow {
  std::shared_ptr<sql::DB> db;
  std::string driver;  // "sqlite" or "mysql": no allocation
  auditEvent event;
};

void logFailure(const QueuedRow& row, std::string_view why) {
  const auditEvent& e = row.event;
  failureLog().print(row.driver + "|" + std::string(why),
                     fmt::format("audit: failed to record {} (resource={}/{}): {}", base::text::quote(e.Action),
                                 e.ResourceType, e.ResourceID, why));
}

void appendParams(std::vector<sql::Value>& params, const auditEvent& e) {
  params.emplace_back(e.Actor.empty() ? std::string_view("system") : std::string_view(e.Actor));
  params.emplace_back(std::string_view(e.ActorRole));
  params.emplace_back(std::string_view(e.Action));
  params.emplace_back(std::string_view(e.ResourceType));
  params.emplace_back(std::string_view(e.ResourceID));
  params.emplace_back(std::string_view(e.Method));
  params.emplace_back(std::string_view(e.Path));
  params.emplace_back(e.StatusCode);
  params.emplace_back(std::string_view(e.Detail));
  params.emplace_back(std::string_view(e.IPAddress));
}

std::string insertStatement(std::size_t rows) {
  std::string s(kColumns);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) s.append(", ");
    s.append(kRowPlaceholders);
  }
  return s;
}

// One row on its own, as the retry of a failed batch does it.
void insertOne(const QueuedRow& row) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRecordTimeout);
  base::Defer release(cancel);
  std::vector<sql::Value> params;
  params.reserve(10);
  appendParams(params, row.event);
  auto inserted = row.db->exec(ctx, insertStatement(1), std::span<const sql::Value>(params));
  if (!inserted) logFailure(row, inserted.error().message());
}

// The whole batch in one transaction; false when any part failed (the
// transaction is then rolled back).
bool insertBatch(sql::DB& db, const std::vector<QueuedRow>& rows) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRecordTimeout);
  base::Defer release(cancel);
  auto tx = db.begin(ctx);
  if (!tx) return false;
  std::vector<sql::Value> params;
  for (std::size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
    const std::size_t n = std::min(kRowsPerStatement, rows.size() - first);
    params.clear();
    params.reserve(n * 10);
    for (std::size_t i = first; i < first + n; ++i) appendParams(params, rows[i].event);
    if (!tx->exec(ctx, insertStatement(n), std::span<const sql::Value>(params))) return false;
  }
  return tx->commit().has_value();
}

// The one writer of audit rows. Callers only queue; a drain on the shared
// worker pool takes what has queued, commits it as one batch, and goes back
// for more until the queue is empty, so a busy console gets large batches
// and a quiet one small ones, without anybody waiting on a timer and
// without a thread of its own.
class AuditWriter {
 public:
  static AuditWriter& instance() {
    static auto* w = new AuditWriter();  // leaked: rows may still be written while statics go
    return *w;
  }

  void add(QueuedRow row) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= kAuditQueueRows &&
        !room_.wait_for(lock, kRecordTimeout, [&] { return queue_.size() < kAuditQueueRows; })) {
      lock.unlock();
      logFailure(row, fmt::format("the audit writer is behind ({} rows waiting)", kAuditQueueRows));
      return;
    }
    queue_.push_back(std::move(row));
    ++recorded_;
    if (draining_) return;  // the running drain comes back for this row
    draining_ = true;
    auto submitted = base::sched::WorkerPool::shared().submit([this] { drain(); });
    if (!submitted) {
      // No thread to be had: write what is queued here and now.
      base::log::printf("audit: {}", submitted.error().message());
      while (!queue_.empty()) writeOneBatch(lock);
      draining_ = false;
    }
  }

  void flush(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = recorded_;
    if (done_ >= target) return;
    auto wake = ctx.onDone([this] {
      std::lock_guard l(mu_);
      flushed_.notify_all();
    });
    flushed_.wait(lock, [&] { return done_ >= target || ctx.done(); });
  }

 private:
  AuditWriter() = default;

  // Writes batches until the queue is empty, on a worker of the shared pool.
  void drain() {
    std::unique_lock lock(mu_);
    while (!queue_.empty()) writeOneBatch(lock);
    draining_ = false;
  }

  // Takes the rows at the head of the queue that go to the same database,
  // writes them with the lock released, and counts them done.
  void writeOneBatch(std::unique_lock<std::mutex>& lock) {
    std::vector<QueuedRow> batch;
    batch.reserve(std::min(queue_.size(), kAuditBatchRows));
    const sql::DB* db = queue_.front().db.get();
    while (!queue_.empty() && batch.size() < kAuditBatchRows && queue_.front().db.get() == db) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    room_.notify_all();
    lock.unlock();
    if (!insertBatch(*batch.front().db, batch)) {
      // One bad row must not take the others with it.
      for (const QueuedRow& row : batch) insertOne(row);
    }
    const std::size_t n = batch.size();
    batch.clear();
    lock.lock();
    done_ += n;
    flushed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable room_;     // callers wait for room in a full queue
  std::condition_variable flushed_;  // flushers wait for the writer to catch up
  std::deque<QueuedRow> queue_;
  std::uint64_t recorded_ = 0;
  std::uint64_t done_ = 0;
  bool draining_ = false;
};

}  // namespace

void recordAuditEvent(const base::Context& ctx, const auditEvent& event) {
  recordAuditEvent(ctx, userStore(), event);
}

void recordAuditEvent(const base::Context&, const SQLUserStore* store, const auditEvent& event) {
  if (store == nullptr || !store->db) return;
  AuditWriter::instance().add(QueuedRow{store->db, store->driver, fitToColumns(event, store->driver == "mysql")});
}

void flushAuditEvents(const base::Context& ctx) { AuditWriter::instance().flush(ctx); }

}  // namespace tolvane
