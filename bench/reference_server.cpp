// The yardstick of bench/http_load.sh: a minimal Boost.Beast server, one
// blocking thread per connection, that answers each configured path with a
// fixed reply. The load script gives it the console's own replies (status,
// headers and body as the console sent them), so both servers put the same
// bytes on the wire and the ratio of their rates is the cost of the
// console's serving model and middleware chain.
//
// Usage: tolvane_reference_server PORT PATH=REPLY_FILE...
// A reply file holds one raw HTTP/1.1 reply (status line, headers, blank
// line, body). Its Date header is replaced by the current date; its
// Content-Length is recomputed. Any other path gets 404.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Reply loadReply(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("no header block in " + file);
  Reply r;
  r.body = raw.substr(headEnd + 4);
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  r.status = static_cast<unsigned>(std::stoul(line.substr(line.find(' ') + 1, 3)));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Date" || name == "Content-Length" || name == "Connection") continue;
    r.fields.emplace_back(std::move(name), std::move(value));
  }
  return r;
}

// The date of the current second, formatted once per second per thread.
const std::string& currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    std::tm gmt{};
    ::gmtime_r(&now, &gmt);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    cached = buf;
  }
  return cached;
}

void session(tcp::socket sock, const std::map<std::string, Reply>& replies) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    bhttp::read(sock, buffer, req, ec);
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    auto it = replies.find(std::string(req.target()));
    if (it == replies.end() || req.method() != bhttp::verb::get) {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    } else {
      const Reply& r = it->second;
      res.result(r.status);
      for (const auto& [name, value] : r.fields) res.insert(name, value);
      res.body() = r.body;
    }
    res.set(bhttp::field::date, currentDate());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " PORT PATH=REPLY_FILE...\n";
    return 2;
  }
  std::map<std::string, Reply> replies;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "bad argument: " << arg << "\n";
      return 2;
    }
    replies.emplace(arg.substr(0, eq), loadReply(arg.substr(eq + 1)));
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(std::stoi(argv[1]))));
  std::cout << "reference server listening on " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) continue;
    std::thread(session, std::move(sock), std::cref(replies)).detach();
  }
}
