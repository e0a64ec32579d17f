#include "base/http/client.h"

#include <arpa/inet.h>
// Only the types and prototypes: libcurl is opened on first use (see
// loadCurl), and the entry points are called through the table.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/dl/shared_library.h"
#include "base/http/response.h"
#include "base/text/quote.h"
#include "base/text/strings.h"

namespace tolvane::base::http {

const ErrorKind errResponseTooLarge{"http: response body too large"};
const ErrorKind errTooManyRedirects{"stopped after 10 redirects"};
const ErrorKind errInvalidHeaderValue{"invalid header field value"};

std::string Response::statusLine() const {
  std::string line = std::to_string(status);
  if (!reason.empty()) line.append(" ").append(reason);
  return line;
}

Result<> checkHeaderValues(const Headers& headers) {
  for (const auto& [key, value] : headers) {
    if (!validHeaderName(key)) {
      return fail(errInvalidHeaderValue, "invalid header field name " + text::quote(key));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(errInvalidHeaderValue, "invalid header field value for " + text::quote(key));
    }
  }
  return {};
}

namespace {

constexpr int kMaxRedirects = 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------

namespace {

// The libcurl entry points the client calls. libcurl and what it links
// (TLS, SSH, LDAP, Kerberos, IDN libraries, several of which initialise
// themselves as they load) cost megabytes of resident memory and time at
// start-up, while only the features that call out use them; so the library
// is opened by the first request instead of by the dynamic linker.
#define TOLVANE_CURL_ENTRY_POINTS(X)                                                                            \
  X(global_init)                                                                                                \
  X(url) X(url_set) X(url_get) X(url_cleanup) X(free)                                                           \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)                                  \
  X(slist_append) X(slist_free_all)                                                                             \
  X(multi_init) X(multi_add_handle) X(multi_remove_handle) X(multi_cleanup) X(multi_perform) X(multi_poll)      \
  X(multi_wakeup) X(multi_info_read) X(multi_strerror)

struct CurlApi {
#define TOLVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TOLVANE_CURL_ENTRY_POINTS(TOLVANE_CURL_MEMBER)
#undef TOLVANE_CURL_MEMBER
};

// Set once by loadCurl, before any caller gets past it; read-only after.
const CurlApi* gCurl = nullptr;

// Opens and initialises libcurl on the first call; every later call returns
// the first outcome (a library that failed to load is not tried again).
const Result<void>& loadCurl() {
  static const Result<void> loaded = []() -> Result<void> {
    auto lib = dl::SharedLibrary::open(TOLVANE_LIBCURL_SONAME);
    if (!lib) return std::unexpected(lib.error());
    auto api = std::make_unique<CurlApi>();
#define TOLVANE_CURL_RESOLVE(name) \
  if (auto bound = lib->bind("curl_" #name, api->name); !bound) return std::unexpected(bound.error());
    TOLVANE_CURL_ENTRY_POINTS(TOLVANE_CURL_RESOLVE)
#undef TOLVANE_CURL_RESOLVE
    if (CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return fail(fmt::format("curl: cannot initialise the library ({})", static_cast<int>(code)));
    }
    gCurl = api.release();
    return {};
  }();
  return loaded;
}

// The table; only valid once loadCurl has succeeded.
const CurlApi& curl() { return *gCurl; }

// "GET" -> "Get", as the errors of the usual clients spell the operation.
std::string errorOp(std::string_view method) {
  std::string op = text::toLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The URL as errors show it: a password in its user information becomes
// "***", so a failed request never spreads the credential into logs and
// stored records.
std::string redactURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  const auto colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

Error urlError(std::string_view method, std::string_view url, Error cause) {
  std::string message = fmt::format("{} \"{}\": {}", errorOp(method), redactURL(url), cause.message());
  return Error::wrap(std::move(message), std::move(cause));
}

// The host of a URL in lower case, brackets of an IPv6 literal removed;
// empty when the URL does not parse.
std::string urlHost(const std::string& url, std::string* scheme = nullptr) {
  CURLU* u = curl().url();
  std::string host;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = text::toLower(part);
      curl().free(part);
    }
    if (scheme && curl().url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      *scheme = text::toLower(part);
      curl().free(part);
    }
  }
  curl().url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string bare = host.substr(0, host.find('%'));  // zone
  in6_addr v6;
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Credentials follow a redirect to the same host or a subdomain of it.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (parent.empty() || sub.find_first_of(":%") != std::string_view::npos) return false;
  if (!sub.ends_with(parent) || sub.size() == parent.size()) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lowerName);
  return v ? v : "";
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct CurlEasyFree {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// One request/response exchange; the callbacks' state.
struct Exchange {
  const ClientRequest* request = nullptr;
  // Whether a 307/308 could be followed (the body can be sent again).
  bool bodyRepeatable = true;
  Response response;
  bool decided = false;  // whether this response's body is kept
  bool discard = false;  // a redirect we follow: its body is not the caller's
  std::size_t received = 0;
  bool tooLarge = false;
  bool truncated = false;  // the kept body reached the cap; the rest was left unread
  std::optional<Error> callbackError;
  CURL* easy = nullptr;

  bool followable() const {
    int s = response.status;
    if (!request->followRedirects || !isRedirectStatus(s) || !response.headers.has("Location")) return false;
    return (s != 307 && s != 308) || bodyRepeatable;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t total = size * count;
  std::string_view line = trim(std::string_view(data, total));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 1xx, or a proxy's CONNECT reply):
    // "HTTP/1.1 400 Bad Request", or "HTTP/2 400" without a reason.
    ex.response.headers = Headers();
    ex.decided = false;
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    ex.response.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    std::string_view reason = rest.size() > 3 ? trim(rest.substr(3)) : std::string_view();
    ex.response.reason = reason.empty() ? std::string(statusText(ex.response.status)) : std::string(reason);
    return total;
  }
  if (line.empty()) return total;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  ex.response.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return total;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t total = size * count;
  if (!ex.decided) {
    ex.decided = true;
    ex.discard = ex.followable();
    if (!ex.discard && !ex.request->onBody) {
      curl_off_t length = -1;
      if (curl().easy_getinfo(ex.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<std::uint64_t>(length) <= ex.request->maxResponseBytes &&
          ex.response.headers.get("Content-Encoding").empty()) {
        ex.response.body.reserve(static_cast<std::size_t>(length));
      }
    }
  }
  if (ex.discard) return total;
  std::string_view chunk(data, total);
  if (total > ex.request->maxResponseBytes - ex.received) {
    if (!ex.request->truncateResponse) {
      ex.tooLarge = true;
      return 0;  // aborts the transfer
    }
    // Keep what fits, then abort: the transfer's end is not a failure.
    ex.truncated = true;
    chunk = chunk.substr(0, ex.request->maxResponseBytes - ex.received);
  }
  ex.received += chunk.size();
  const std::size_t taken = ex.truncated ? 0 : total;
  if (ex.request->onBody) {
    if (chunk.empty()) return taken;
    auto ok = ex.request->onBody(ex.response, chunk);
    if (!ok) {
      ex.callbackError = ok.error();
      return 0;
    }
    return taken;
  }
  ex.response.body.append(chunk);
  return taken;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  auto n = ex.request->bodyReader(buffer, size * count);
  if (!n) {
    ex.callbackError = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

struct Hop {
  std::string method;
  std::string url;
  const Headers* headers;
  bool sendBody;
};

bool hasBody(const ClientRequest& r) { return r.bodyReader != nullptr || !r.body.empty(); }

// Runs one exchange. Returns the response and, for a redirect, the
// absolute URL it points to.
Result<std::pair<Response, std::string>> exchange(const Context& ctx, const ClientRequest& request, const Hop& hop) {
  std::unique_ptr<CURL, CurlEasyFree> easyHolder(curl().easy_init());
  CURL* easy = easyHolder.get();
  if (easy == nullptr) return std::unexpected(urlError(request.method, hop.url, Error("curl: cannot create a handle")));

  Exchange ex;
  ex.request = &request;
  ex.easy = easy;
  ex.bodyRepeatable = !(hop.sendBody && request.bodyReader);

  char errorText[CURL_ERROR_SIZE] = {0};
  curl().easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours (see send)
  curl().easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl reads neither variable itself; other TLS clients on this
  // system honour them, and tests trust their CA through them.
  std::string caFile = envValue("SSL_CERT_FILE");
  std::string caDir = envValue("SSL_CERT_DIR");
  if (!caFile.empty()) {
    curl().easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl().easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
    curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }

  // Proxies: chosen here so that upper-case HTTP_PROXY counts and loopback
  // never goes through one. An empty CURLOPT_PROXY also stops libcurl from
  // reading the environment on its own.
  std::string proxy;
  std::string noProxy;
  if (!request.unixSocketPath.empty()) {
    curl().easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, request.unixSocketPath.c_str());
  } else {
    std::string scheme;
    std::string host = urlHost(hop.url, &scheme);
    if (!isLoopbackHost(host)) {
      proxy = scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
      noProxy = envAny("NO_PROXY", "no_proxy");
    }
  }
  curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl().easy_setopt(easy, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str());

  if (request.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(request.connectTimeout).count();
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  if (auto left = ctx.remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }

  // Method and body.
  const Headers& headers = *hop.headers;
  bool withBody = hop.sendBody && hasBody(request);
  if (hop.method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !withBody) {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (withBody || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // These methods announce an empty body with "Content-Length: 0".
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    if (withBody && request.bodyReader) {
      curl().easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
      curl().easy_setopt(easy, CURLOPT_READDATA, &ex);
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else {
      curl_off_t size = withBody ? static_cast<curl_off_t>(request.body.size()) : 0;
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, withBody ? request.body.c_str() : "");
    }
    if (hop.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Headers exactly as given: libcurl's own defaults (a form Content-Type
  // for bodies, "Accept: */*", "Expect: 100-continue") are removed unless
  // the caller set them.
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl().slist_append(list, line.c_str());
  }
  for (const char* name : {"Content-Type", "Accept", "Expect"}) {
    if (!headers.has(name)) list = curl().slist_append(list, (std::string(name) + ":").c_str());
  }
  std::unique_ptr<curl_slist, CurlListFree> listHolder(list);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  bool decode = request.decodeBody && !headers.has("Accept-Encoding");
  if (decode) {
    curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  // A multi handle only to be woken the moment the context ends (a plain
  // transfer would notice only at its next progress tick).
  CURLM* multi = curl().multi_init();
  if (multi == nullptr) return std::unexpected(urlError(request.method, hop.url, Error("curl: cannot create a handle")));
  curl().multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  bool aborted = false;
  {
    DoneRegistration wake = ctx.onDone([multi] { curl().multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        snprintf(errorText, sizeof errorText, "%s", curl().multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.done()) {
        aborted = true;
        break;
      }
      mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        snprintf(errorText, sizeof errorText, "%s", curl().multi_strerror(mc));
        break;
      }
    }
  }
  if (!aborted && code == CURLE_OK) {
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  long osErrno = 0;
  curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  curl().multi_remove_handle(multi, easy);
  curl().multi_cleanup(multi);

  if (ex.tooLarge) return fail(errResponseTooLarge, "http: response body too large");
  if (ex.callbackError) return std::unexpected(*ex.callbackError);
  if (ex.truncated && !aborted && code == CURLE_WRITE_ERROR) code = CURLE_OK;
  if (aborted || (code != CURLE_OK && ctx.done())) {
    return std::unexpected(urlError(request.method, hop.url, *ctx.err()));
  }
  if (code != CURLE_OK) {
    Error cause(errorText[0] != '\0' ? std::string(errorText) : std::string(curl().easy_strerror(code)));
    if (osErrno != 0) cause = std::move(cause).withErrno(static_cast<int>(osErrno));
    return std::unexpected(urlError(request.method, hop.url, std::move(cause)));
  }

  long status = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  std::string next;
  if (ex.followable()) {
    char* location = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) next = location;
  }
  // The body handed over is decoded: its encoding and length no longer apply.
  if (decode && text::equalFold(ex.response.headers.get("Content-Encoding"), "gzip")) {
    ex.response.headers.del("Content-Encoding");
    ex.response.headers.del("Content-Length");
  }
  return std::pair{std::move(ex.response), std::move(next)};
}

}  // namespace

Result<Response> send(const Context& ctx, ClientRequest request) {
  if (auto err = ctx.err()) return std::unexpected(urlError(request.method, request.url, *err));
  if (auto ok = checkHeaderValues(request.headers); !ok) {
    return std::unexpected(urlError(request.method, request.url, std::move(ok.error())));
  }
  if (const auto& loaded = loadCurl(); !loaded) {
    return std::unexpected(urlError(request.method, request.url, loaded.error()));
  }

  const std::string initialHost = urlHost(request.url);
  Hop hop{request.method, request.url, &request.headers, true};
  Headers redirected;  // the headers once a redirect has changed them
  for (int redirects = 0;; ++redirects) {
    auto result = exchange(ctx, request, hop);
    if (!result) return std::unexpected(result.error());
    auto& [response, next] = *result;
    if (next.empty()) return std::move(response);

    if (redirects == kMaxRedirects) {
      return std::unexpected(
          urlError(request.method, next, Error(errTooManyRedirects, "stopped after 10 redirects")));
    }
    if (hop.headers != &redirected) {
      redirected = request.headers;
      hop.headers = &redirected;
    }
    int status = response.status;
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.sendBody = false;
      redirected.del("Content-Length");
      redirected.del("Transfer-Encoding");
    }
    if (!isDomainOrSubdomain(urlHost(next), initialHost)) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) redirected.del(name);
    }
    hop.url = std::move(next);
  }
}

}  // namespace tolvane::base::http
