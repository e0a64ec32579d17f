/*
 * Each wrapper here takes the next handler and returns a new one, so a request travels inward
 * through the nested handlers while the reply passes back out through nested response writers. One
 * writer notes the reply's status for the audit row; the other compresses the body and rewrites
 * the headers that compression changes. Both keep a plain reference to the writer outside them and
 * live on the stack for a single request. Response headers have to be settled before the status is
 * forwarded, so they are set before the next handler runs or when compression starts.
 */
#include "app/middleware.h"

#include <zlib.h>

#include <optional>

#include "access/audit.h"
#include "access/client_address.h"
#include "access/request_auth.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "server/origin_policy.h"

namespace tolvane {
namespace {

namespace http = base::http;
namespace text = base::text;

// ---- audit -------------------------------------------------------------------------

// Sees the status of the reply; offers nothing beyond headers, status and
// body writes.
class auditStatusRecorder final : public http::ResponseWriter {
 public:
  explicit auditStatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  // The first status wins for the record, but each call is still forwarded, so the inner writer
  // decides what a repeated call does.
  void writeHeader(int status) override {
    if (!wroteHeader_) {
      status_ = status;
      wroteHeader_ = true;
    }
    inner_.writeHeader(status);
  }
  base::Result<std::size_t> write(std::string_view data) override {
    // A body write without a prior writeHeader settles the status at the default 200; a later
    // writeHeader(500) is then forwarded but no longer changes what is recorded.
    wroteHeader_ = true;
    return inner_.write(data);
  }
  int status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  bool wroteHeader_ = false;
};

// ---- gzip ---------------------------------------------------------------------------------

class gzipResponseWriter final : public http::ResponseWriter {
 public:
  explicit gzipResponseWriter(http::ResponseWriter& inner) : inner_(inner) {}
  ~gzipResponseWriter() override {
    if (initialised_) deflateEnd(&zs_);
  }
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    // Compression has to start before the status is forwarded, since start() edits the headers.
    // Statuses 204, 304 and below 200 leave started_ false, so an interim 103 followed by 200
    // still starts compression on the second call.
    if (!started_ && status != 204 && status != 304 && status >= 200) start();
    inner_.writeHeader(status);
  }
  base::Result<std::size_t> write(std::string_view data) override {
    if (!started_) {
      start();
      inner_.writeHeader(200);
    }
    // startError_ holds a value whenever start() has run and initialised_ is still false, so the
    // dereference relies on start() setting one or the other.
    if (!initialised_) return base::fail(*startError_);
    if (auto r = pump(data, Z_NO_FLUSH); !r) return base::fail(r.error());
    // Reports the caller's uncompressed byte count, not the number of compressed bytes passed on.
    // zlib may hold a small body back entirely until close().
    return data.size();
  }
  // Writes the gzip trailer; nothing when the writer never started.
  base::Result<> close() {
    if (!initialised_ || closed_) return {};
    // Set before the final pump, so a failed finish is not tried again. The destructor only frees
    // the zlib state and writes nothing, so close() has to run for the reply to be complete.
    closed_ = true;
    return pump({}, Z_FINISH);
  }

 private:
  void start() {
    started_ = true;
    // Window bits 15 + 16: a gzip wrapper around the deflate stream. zlib
    // fails only short of memory; the headers then stay as they were (no
    // compressed body will follow) and every body write reports the error.
    if (const int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        rc != Z_OK) {
      startError_ = base::Error(fmt::format("gzip: cannot start compression: {}", zError(rc)));
      return;
    }
    initialised_ = true;
    http::Headers& h = inner_.header();
    // The handler's length counts uncompressed bytes, and the compressed size is not known yet.
    h.del("Content-Length");
    h.set("Content-Encoding", "gzip");
    // Added rather than set, because enableCORS has already put "Origin" in Vary and caches need
    // both values.
    h.add("Vary", "Accept-Encoding");
  }

  // Feeds data to deflate and passes the output on in pieces of up to 16384 bytes. A completely
  // filled buffer means more may be pending, so the loop goes round again: 40000 pending bytes
  // leave as 16384, 16384 and 7232, and the 9152 bytes left free end it. If the output fills the
  // buffer exactly, the extra round yields nothing and writes nothing; the Z_BUF_ERROR it may
  // return is not a failure.
  base::Result<> pump(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char out[16 * 1024];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return base::fail("gzip: compression failed");
      const size_t have = sizeof out - zs_.avail_out;
      if (have > 0) {
        if (auto w = inner_.write(std::string_view(out, have)); !w) return base::fail(w.error());
      }
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && zs_.avail_in > 0));
    return {};
  }

  http::ResponseWriter& inner_;
  z_stream zs_{};
  bool started_ = false;
  bool initialised_ = false;  // the zlib stream exists
  bool closed_ = false;
  std::optional<base::Error> startError_;
};

}  // namespace

// ---- identity scrub ---------------------------------------------------------------------------

http::Handler dropClientIdentityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = r.headers();
    if (h.has("X-Username")) h.del("X-Username");
    if (h.has("X-Role")) h.del("X-Role");
    next(w, r);
  };
}

// ---- audit ------------------------------------------------------------------------------------

bool isAuditableRequest(const http::Request& r) {
  const std::string& m = r.method();
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return false;
  return r.path().starts_with("/api/") && !r.path().starts_with("/api/auth/");
}

http::Handler auditMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!isAuditableRequest(r)) {
      next(w, r);
      return;
    }
    auditStatusRecorder recorder(w);
    next(recorder, r);
    // The session is looked up after the handler has returned, alongside the final status, so the
    // row is built only once the outcome is known.
    SessionRef session = httpSessionFromRequest(r);
    auditEvent ev;
    ev.Actor = session ? session->Username : "anonymous";
    if (session) ev.ActorRole = session->Role;
    ev.Action = text::toLower(r.method()) + " " + r.path();
    ev.ResourceType = "http";
    ev.Method = r.method();
    ev.Path = r.path();
    ev.StatusCode = recorder.status();
    ev.IPAddress = requestSourceIPAddress(r).value_or("");
    recordAuditEvent(r.context(), ev);
  };
}

// ---- security headers ---------------------------------------------------------------------------

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the inner handlers run, so refusals and preflight answers from enableCORS carry
    // these headers too.
    http::Headers& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    // Sign-in replies carry bearer tokens and session state: no cache, the
    // browser's or a proxy's, may keep them.
    if (r.path().starts_with("/api/auth/")) h.set("Cache-Control", "no-store");
    // The proxy setting is read only when the header could matter.
    if (r.isTLS() ||
        (http::equalFold(r.headers().get("X-Forwarded-Proto"), "https") && trustProxyHeaders())) {
      h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    next(w, r);
  };
}

// ---- origin policy --------------------------------------------------------------------------------

http::Handler enableCORS(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = w.header();
    // Added before the verdict, so refused replies also tell caches that the answer depends on the
    // origin.
    h.add("Vary", "Origin");
    const OriginVerdict v = originAllowed(r);
    // An allowed verdict with an empty origin gets no CORS headers, yet the request is still
    // served below.
    if (v.allowed && !v.origin.empty()) {
      if (allOriginsAllowed()) {
        // Browsers reject "*" combined with credentials, so the credentials header goes only with
        // a named origin.
        h.set("Access-Control-Allow-Origin", "*");
      } else {
        h.set("Access-Control-Allow-Origin", v.origin);
        h.set("Access-Control-Allow-Credentials", "true");
      }
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      h.set("Access-Control-Max-Age", "86400");
    }
    if (!v.allowed) {
      http::httpError(w, "origin not allowed", 403);
      return;
    }
    if (r.method() == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    next(w, r);
  };
}

// ---- gzip ---------------------------------------------------------------------------------------------

http::Handler gzipMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const http::Headers& h = r.headers();
    if (h.get("Accept-Encoding").find("gzip") == std::string_view::npos ||
        http::equalFold(h.get("Upgrade"), "websocket")) {
      next(w, r);
      return;
    }
    gzipResponseWriter gz(w);
    next(gz, r);
    (void)gz.close();
  };
}

http::Handler buildMiddlewareChain(http::Handler router) {
  // The nesting order matters. Because the audit recorder sits outside enableCORS, a POST to
  // "/api/x" from a disallowed origin is recorded with status 403 although the router never saw
  // it. With gzip innermost, that refusal and the preflight replies are sent uncompressed.
  return dropClientIdentityHeaders(auditMiddleware(securityHeaders(enableCORS(gzipMiddleware(std::move(router))))));
}

}  // namespace tolvane
