// The streamed runner at full speed, against the same work without the
// WebSocket, measured in the same run:
//
//  - BM_PipeLines: a command's lines read from its pipe and split, nothing
//    sent (the baseline);
//  - BM_StreamLinesToWebSocket: the same command through executeWithPipes to
//    a loopback WebSocket client reading flat out; `vs_pipe` is its payload
//    rate over the baseline's;
//  - BM_StreamToAStalledClient: a client that stops reading is cut off once
//    the connection's write queue passes its cap, while the command still
//    drains to its end; `rss_growth_MiB` is what the process grew meanwhile
//    and `cut_off_runs` the runs whose client was cut off;
//  - BM_TerminalCommandLatency: a "terminal_command" of /bin/true to its
//    "complete" through the real /ws/terminal, p50 and p99 against a direct
//    spawn of /bin/true.
//
// The payload is lines of 1 KiB (bytes per second) or 80 bytes (messages per
// second): `yes` repeats one line, `head` cuts the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/sessions.h"
#include "access/user_snapshot.h"
#include "app/middleware.h"
#include "app/routes.h"
#include "app/terminal_wiring.h"
#include "base/embed/embed.h"
#include "base/exec/exec.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "server/config_env.h"
#include "server/ws_conn.h"
#include "terminal/command_stream.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace tv = tolvane;

constexpr std::size_t kStreamBytes = 128u << 20;  // per run, 1 KiB lines
// Short lines cost several times their size in the queue (the message's
// members), and a client slower than `yes` is cut off at the cap as any
// other would be: the run stays well inside it.
constexpr std::size_t kShortLineStreamBytes = 4u << 20;
constexpr std::size_t kStalledBytes = 96u << 20;  // far past the 16 MiB cap

// Lines of `lineBytes` (the line feed included) until `total` bytes.
tv::base::exec::Command generator(std::size_t lineBytes, std::size_t total) {
  tv::base::exec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"-c", "yes \"$(head -c " + std::to_string(lineBytes - 1) + " /dev/zero | tr '\\0' x)\" | head -n " +
                        std::to_string(total / lineBytes)};
  return cmd;
}

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

// A console-side server on 127.0.0.1 and its serving thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(tv::base::http::Handler handler) : server_(std::move(handler)) {
    auto listener = tv::base::http::listenTCP("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->address().substr(listener->address().rfind(':') + 1);
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_.serve(std::move(l)); });
  }
  ~LoopbackServer() {
    server_.close();
    thread_.join();
  }
  const std::string& port() const { return port_; }

 private:
  tv::base::http::Server server_;
  std::string port_;
  std::thread thread_;
};

// A blocking Beast client.
struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  Client(const std::string& port, const std::string& target, const std::string& cookie = "") {
    tcp::resolver resolver(ioc);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
    }));
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1:" + port, target);
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) { ws.write(asio::buffer(text)); }
};

// What the handler of a stalled client saw.
struct StreamOutcome {
  std::atomic<bool> ranToEnd{false};
  std::atomic<bool> cutOff{false};
};

// /stream runs the generator named by the client's one message
// ("<lineBytes> <total>") through executeWithPipes.
tv::base::http::Handler streamHandler(StreamOutcome* outcome) {
  return [outcome](tv::base::http::ResponseWriter& w, tv::base::http::Request& r) {
    auto up = tv::wsUpgrader().upgrade(w, r);
    if (!up) return;
    auto conn = std::make_shared<tv::wsConn>(std::move(*up));
    auto ask = conn->conn().read();
    if (!ask) return;
    std::size_t lineBytes = 0, total = 0;
    std::sscanf(ask->data.c_str(), "%zu %zu", &lineBytes, &total);
    tv::StreamCommand cmd;
    cmd.command = generator(lineBytes, total);
    tv::executeWithPipes(*conn, cmd, "bench_stream");
    if (outcome != nullptr) {
      // A connection that was cut off refuses every later write.
      outcome->cutOff = !conn->conn().writeText("probe");
      outcome->ranToEnd = true;
    }
    (void)conn->conn().read();  // until the client goes
  };
}

// The baseline: the same lines read from the pipe and split, nothing sent.
double pipeBytesPerSecond(std::size_t lineBytes, std::size_t total) {
  tv::base::exec::RunOptions o;
  o.outputLimit = 0;
  std::size_t lines = 0;
  o.onStdout = [&](std::string_view chunk) { lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n')); };
  const auto began = Clock::now();
  auto r = tv::base::exec::run(tv::base::Context::background(), generator(lineBytes, total), o);
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  benchmark::DoNotOptimize(r);
  return static_cast<double>(lines * (lineBytes - 1)) / secs;
}

void BM_PipeLines(benchmark::State& state) {
  const auto lineBytes = static_cast<std::size_t>(state.range(0));
  double rate = 0;
  for (auto _ : state) rate = pipeBytesPerSecond(lineBytes, kStreamBytes);
  state.counters["payload_MB_s"] = rate / 1e6;
  state.counters["lines_s"] = rate / static_cast<double>(lineBytes - 1);
}
BENCHMARK(BM_PipeLines)->Arg(1024)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_StreamLinesToWebSocket(benchmark::State& state) {
  const auto lineBytes = static_cast<std::size_t>(state.range(0));
  const std::size_t total = lineBytes >= 1024 ? kStreamBytes : kShortLineStreamBytes;
  const double baseline = pipeBytesPerSecond(lineBytes, total);
  tv::base::http::Router router;
  router.handle("/stream", streamHandler(nullptr));
  LoopbackServer server(router);
  double rate = 0;
  bool cutOff = false;
  for (auto _ : state) {
    if (cutOff) continue;
    Client client(server.port(), "/stream");
    client.write(std::to_string(lineBytes) + " " + std::to_string(total));
    std::size_t payload = 0;
    const auto began = Clock::now();
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      client.ws.read(buffer, ec);
      if (ec) {
        // The console cut this client off: it fell behind by the whole cap.
        state.SkipWithError("the client was cut off at the write-queue cap");
        cutOff = true;
        break;
      }
      const std::string m = beast::buffers_to_string(buffer.data());
      if (m.starts_with("{\"type\":\"complete\"")) break;
      // {"type":"output","message":"xxx...","time":...}: the line's length.
      const auto open = m.find("\"message\":\"");
      const auto close = m.find('"', open + 11);
      if (open != std::string::npos && close != std::string::npos) payload += close - open - 11;
    }
    if (cutOff) continue;
    rate = static_cast<double>(payload) / std::chrono::duration<double>(Clock::now() - began).count();
    client.ws.close(websocket::close_code::normal);
  }
  state.counters["payload_MB_s"] = rate / 1e6;
  state.counters["messages_s"] = rate / static_cast<double>(lineBytes - 1);
  state.counters["vs_pipe"] = rate / baseline;
}
BENCHMARK(BM_StreamLinesToWebSocket)->Arg(1024)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StreamToAStalledClient(benchmark::State& state) {
  StreamOutcome outcome;
  tv::base::http::Router router;
  router.handle("/stream", streamHandler(&outcome));
  LoopbackServer server(router);
  double growth = 0;
  int cutOff = 0;
  for (auto _ : state) {
    outcome.ranToEnd = false;
    outcome.cutOff = false;
    const double before = residentMiB();
    Client client(server.port(), "/stream");
    client.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    client.write("1024 " + std::to_string(kStalledBytes));
    // Read a little, then stop: the console must cut this client off and
    // still let the command run to its end.
    beast::error_code ec;
    for (int i = 0; i < 10 && !ec; ++i) {
      beast::flat_buffer b;
      client.ws.read(b, ec);
    }
    double peak = before;
    while (!outcome.ranToEnd) {
      peak = std::max(peak, residentMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    growth = peak - before;
    cutOff += outcome.cutOff ? 1 : 0;
    // A receive buffer this small makes draining the rest slow: just go.
    client.ws.next_layer().close();
  }
  state.counters["rss_growth_MiB"] = growth;
  state.counters["cap_MiB"] = 16;
  state.counters["cut_off_runs"] = cutOff;
  state.counters["command_MiB"] = static_cast<double>(kStalledBytes) / (1 << 20);
}
BENCHMARK(BM_StreamToAStalledClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_TerminalCommandLatency(benchmark::State& state) {
  (void)tv::loadEnvironmentConfig();
  tv::User admin;
  admin.Username = "bench";
  admin.Role = "admin";
  admin.Enabled = true;
  tv::replaceUserSnapshot({admin});
  const std::string cookie = "session=" + tv::createSession("bench")->ID;
  tv::installTerminalServices();
  static const std::vector<tv::base::embed::EmbeddedFile> files = {{"login.html", "<html></html>"}};
  auto tree = std::make_shared<const tv::base::embed::EmbeddedTree>(*tv::base::embed::EmbeddedTree::build(files));
  LoopbackServer server(tv::buildMiddlewareChain(tv::buildRouter(tree)));
  Client client(server.port(), "/ws/terminal", cookie);
  (void)client.read();  // the greeting

  constexpr int kRuns = 400;
  std::vector<double> viaTerminal, direct;
  for (auto _ : state) {
    viaTerminal.clear();
    direct.clear();
    for (int i = 0; i < kRuns; ++i) {
      auto began = Clock::now();
      client.write(R"({"type":"terminal_command","command":"/bin/true","args":[]})");
      while (!client.read().starts_with("{\"type\":\"complete\"")) {
      }
      viaTerminal.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());

      tv::base::exec::Command t;
      t.path = "/bin/true";
      began = Clock::now();
      auto r = tv::base::exec::run(tv::base::Context::background(), t);
      benchmark::DoNotOptimize(r);
      direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
  }
  state.counters["p50_us"] = percentile(viaTerminal, 0.50);
  state.counters["p99_us"] = percentile(viaTerminal, 0.99);
  state.counters["direct_p50_us"] = percentile(direct, 0.50);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  state.counters["p50_vs_direct"] = percentile(viaTerminal, 0.50) / percentile(direct, 0.50);
  state.counters["p99_vs_direct"] = percentile(viaTerminal, 0.99) / percentile(direct, 0.99);
  client.ws.close(websocket::close_code::normal);
  tv::replaceUserSnapshot({});
}
BENCHMARK(BM_TerminalCommandLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
