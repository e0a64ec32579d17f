/*
 * Serves HTTP/1.1 from inside a test process with blocking Boost.Beast calls, and makes the
 * certificates for its TLS mode with OpenSSL. A start function binds the listener and then starts
 * an accept thread, which gives each connection a thread of its own; that thread reads a request,
 * runs the test's handler and writes the reply until either side ends the connection. The accept
 * loop, the connection threads and the shutdown share one mutex over the stop flag, the open
 * descriptors and the thread list. Certificates pass between the PKI functions and the server as
 * PEM text, so no OpenSSL object outlives the call that made it.
 */
#include "support/loopback_http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a header byte above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Gives "" both for a missing header and for one sent with an empty value; hasHeader tells the two
// apart.
std::string LoopbackRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool LoopbackRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// ---- test PKI --------------------------------------------------------------------

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. `issuer` may be `cert` itself, for a self-signed certificate.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Signs a certificate for `key` with `signer` (itself when issuer is null).
constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// A null issuer only makes the certificate name itself as its issuer. The signer is used as given,
// so callers that want a self-signed certificate pass the same key twice.
Cert makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCa,
              const char* altNames = kLoopbackNames) {
  // Shared by the whole process, so two certificates with the same issuer name still get different
  // serial numbers.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Backdated by an hour, so a peer with a slightly slower clock doesn't see a certificate that is
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer ? issuer : x;
  // Order matters here. The "hash" is taken from the public key set above, and the authority key
  // identifier is copied from the issuer's subject key identifier; when the certificate is its own
  // issuer, that one has to be in place first.
  addExtension(x, authority, NID_subject_key_identifier, "hash");
  addExtension(x, authority, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    addExtension(x, authority, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, authority, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, authority, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(x, authority, NID_ext_key_usage, "serverAuth");
    addExtension(x, authority, NID_subject_alt_name, altNames);
  }
  // The signature covers everything set above, so it comes last; a later change to the certificate
  // would invalidate it.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
  return cert;
}

// Takes ownership of `bio`. The data pointer refers to memory inside it and has no terminating
// NUL, so the text is copied by length before the free.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string certToPem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return bioText(bio);
}

std::string keyToPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

Key readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  // Freed before the check, so a throw on unreadable PEM doesn't leak it.
  BIO_free(bio);
  check(k != nullptr, "reading the CA key");
  return k;
}

Cert readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(c != nullptr, "reading the CA certificate");
  return c;
}

}  // namespace

TestCa::TestCa() {
  Key key = newKey();
  Cert cert = makeCert(key.get(), key.get(), nullptr, "Tolvane test CA", true);
  ca_ = {certToPem(cert.get()), keyToPem(key.get())};
}

// The CA is kept only as PEM and parsed again for each certificate, which lets this stay const.
// Each call makes a fresh key.
TestCertificate TestCa::issueLoopback() const {
  Key caKey = readKey(ca_.keyPem);
  Cert caCert = readCert(ca_.certPem);
  Key key = newKey();
  Cert cert = makeCert(key.get(), caKey.get(), caCert.get(), "localhost", false);
  return {certToPem(cert.get()), keyToPem(key.get())};
}

TestCertificate TestCa::issueFor(const std::vector<std::string>& dnsNames) const {
  std::string names;
  // For {"a.test", "b.test"} this builds "DNS:a.test,DNS:b.test". An empty list ends in
  // std::out_of_range from the at(0) below.
  for (const auto& n : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  Key caKey = readKey(ca_.keyPem);
  Cert caCert = readCert(ca_.certPem);
  Key key = newKey();
  Cert cert = makeCert(key.get(), caKey.get(), caCert.get(), dnsNames.at(0).c_str(), false, names.c_str());
  return {certToPem(cert.get()), keyToPem(key.get())};
}

TestCertificate TestCa::selfSignedLoopback() {
  Key key = newKey();
  Cert cert = makeCert(key.get(), key.get(), nullptr, "localhost", false);
  return {certToPem(cert.get()), keyToPem(key.get())};
}

// ---- server -------------------------------------------------------------------------

struct LoopbackHttpServer::Impl {
  LoopbackHandler handler;
  // Never run: it only backs the sockets, whose calls are all synchronous.
  asio::io_context io;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unixsock::acceptor> unixAcceptor;
  std::optional<asio::ssl::context> tls;
  std::string host;
  std::string unixPath;
  int port = 0;

  base::Context stopping = base::Context::background();
  base::CancelFunc stop;
  // Guards `stopped`, `openFds` and `threads`.
  std::mutex mu;
  bool stopped = false;
  std::set<int> openFds;  // connections to shut down on stop
  std::vector<std::thread> threads;
  std::thread acceptThread;
  std::atomic<int> requests{0};

  // Serves one connection, plain or TLS, until a read or write fails or the exchange doesn't allow
  // keep-alive.
  template <class Stream>
  void session(Stream& stream) {
    // Lives across requests because a read may take in the start of the next one; a buffer per
    // request would lose those bytes. The parser handles a single message, so it is new each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);  // Beast's default (1 MiB) is too small for upload tests
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      LoopbackRequest in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      in.body = std::move(req.body());
      LoopbackResponse out;
      handler(in, out, stopping);
      // Counted before the reply is written, so a client that has its reply also finds its request
      // in requestCount().
      ++requests;

      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      // insert rather than set, so repeated names such as Set-Cookie are all sent.
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  template <class Socket>
  void serve(Socket socket) {
    int fd = socket.native_handle();
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      if (tls) {
        // The stream only borrows the socket, which leaves it here to be closed below on either
        // path. After a failed handshake the handler is never called.
        beast::ssl_stream<tcp::socket&> stream(socket, *tls);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) session(stream);
      } else {
        session(socket);
      }
    } else {
      session(socket);
    }
    // Erasing and closing under one lock keeps shutdown() from acting on a descriptor number that
    // the system has already reused.
    std::lock_guard lock(mu);
    openFds.erase(fd);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  template <class Acceptor>
  void acceptLoop(Acceptor& acceptor) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = acceptor.accept(ec);
      std::lock_guard lock(mu);
      // Tested before `ec`, since shutdown() makes the blocked accept fail and that must end the
      // loop. A connection accepted just as the server stops is closed by its destructor here.
      if (stopped) return;
      if (ec) continue;
      // Recorded under the same lock as the `stopped` test, so shutdown() either sees this
      // descriptor or keeps the connection from starting. It must be read before the socket is
      // moved into the thread.
      openFds.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void shutdown() {
    // Comes first so that handlers waiting on `stopping` return. Shutting the descriptors down
    // then wakes threads blocked in a read or write.
    stop();
    {
      std::lock_guard lock(mu);
      stopped = true;
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    // A blocking accept wakes up when its socket is shut down.
    if (tcpAcceptor) ::shutdown(tcpAcceptor->native_handle(), SHUT_RDWR);
    if (unixAcceptor) ::shutdown(unixAcceptor->native_handle(), SHUT_RDWR);
    // Joined before the list is taken, so no connection thread can be added afterwards.
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      // The joins run on a local list without the lock, because each connection thread needs `mu`
      // to finish.
      all.swap(threads);
    }
    for (auto& t : all) t.join();
    boost::system::error_code ignored;
    if (tcpAcceptor) tcpAcceptor->close(ignored);
    if (unixAcceptor) unixAcceptor->close(ignored);
    if (!unixPath.empty()) ::unlink(unixPath.c_str());
  }
};

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Waits for running handlers, so one that ignores `stopping` delays it. It must not run on a
// handler's thread, which would then join itself.
LoopbackHttpServer::~LoopbackHttpServer() { impl_->shutdown(); }

std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::startTcp(LoopbackHandler handler, const std::string& host,
                                                                 std::optional<TestCertificate> tls, int port) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->host = host;
  std::tie(impl->stopping, impl->stop) = base::withCancel(base::Context::background());
  if (tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(tls->certPem));
    impl->tls->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  impl->tcpAcceptor.emplace(impl->io, endpoint);
  // Read back from the socket, since with port 0 the system picks the number.
  impl->port = impl->tcpAcceptor->local_endpoint().port();
  // The thread keeps a plain pointer, which stays valid because moving the unique_ptr doesn't move
  // the Impl. It starts last, after everything that can throw while setting up the listener.
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(*raw->tcpAcceptor); });
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl)));
}

std::unique_ptr<LoopbackHttpServer> LoopbackHttpServer::startUnix(LoopbackHandler handler, const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  // A non-empty path also makes shutdown() remove the socket file and url() leave out the port.
  impl->unixPath = path;
  std::tie(impl->stopping, impl->stop) = base::withCancel(base::Context::background());
  ::unlink(path.c_str());
  impl->unixAcceptor.emplace(impl->io, unixsock::endpoint(path));
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(*raw->unixAcceptor); });
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl)));
}

int LoopbackHttpServer::port() const { return impl_->port; }

int LoopbackHttpServer::requestCount() const { return impl_->requests.load(); }

std::string LoopbackHttpServer::url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? impl_->host : std::string(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (impl_->unixPath.size()) h = "localhost";
  std::string scheme = impl_->tls ? "https" : "http";
  std::string port = impl_->unixPath.empty() ? ":" + std::to_string(impl_->port) : "";
  return scheme + "://" + h + port + std::string(path);
}

}  // namespace tolvane::testing
