/*
 * Answers a subset of the Docker Engine HTTP API on a Unix socket, from lists kept in memory. The
 * constructor starts a server thread; each request goes to serveEngine, which logs it, waits out
 * the set delay, drops the version prefix and picks a branch by path segments and method. Tests
 * fill and read the same State from their own thread, so one mutex guards its data, and branches
 * that stream release it before writing. Create calls for containers, execs, networks and volumes
 * also leave a record of what the client asked for, apart from the resulting object.
 */
#include "support/fake_docker_engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/http/listener.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/text/strings.h"

namespace tolvane::testing {

namespace json = base::json;
using base::json::Value;

namespace {

// The Engine's member matching: Unicode simple folding, so "ſ" stands for
// "s" and the Kelvin sign for "k".
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    auto r = base::text::decodeRune(key, i);
    char32_t c = r.rune;
    // U+017F is already lower case, so toLowerRune would leave it alone and it is mapped by hand.
    if (c == 0x017F) c = 's';
    base::text::appendRune(out, base::text::toLowerRune(c));
    i += r.size;
  }
  return out;
}

const Value* member(const Value& obj, std::string_view name) {
  if (!obj.isObject()) return nullptr;
  const std::string want = foldKey(name);
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members()) {
    // No break here: among members that fold to the same key the last wins, so
    // {"Privileged":false,"privileged":true} reads as true. The result points into obj and lives
    // no longer than it.
    if (foldKey(k) == want) found = &v;
  }
  return found;
}

std::string text(const Value& obj, std::string_view name) {
  const Value* v = member(obj, name);
  auto s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

Value valueOr(const Value* v) { return v != nullptr ? *v : Value(); }

std::map<std::string, std::string> labelsOf(const Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->isObject()) return out;
  for (const auto& [k, val] : v->members()) {
    auto s = val.asString();
    out[k] = s ? std::string(*s) : "";
  }
  return out;
}

Value labelsValue(const std::map<std::string, std::string>& labels) {
  Value out = Value::object();
  for (const auto& [k, v] : labels) out.set(k, v);
  return out;
}

// Pads to the 64 lower-case hex digits of a Docker id: 0xab gives 62 zeros and then ab.
std::string hexId(std::size_t n) { return fmt::format("{:064x}", n); }

}  // namespace

// mu guards the data members; server and thread are set in the constructor and used by stop()
// without it. The find functions and newId() take no lock themselves, so the caller must hold mu,
// and the pointers the find functions return are good only until mu is released or the list
// changes.
struct FakeDockerEngine::State {
  mutable std::mutex mu;
  std::vector<FakeEngineContainer> containers;
  std::vector<FakeEngineImage> images;
  std::vector<FakeEngineNetwork> networks;
  std::vector<FakeEngineVolume> volumes;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> execs;  // id -> container, cmd
  std::vector<FakeEngineRequest> requests;
  std::vector<FakeEngineCreation> creations;
  std::vector<std::string> volumeWarnings;
  std::vector<std::string> logChunks{"log line 1\n", "log line 2\n"};
  std::function<void(std::size_t)> beforeChunk;
  // A streamTotal above zero makes the logs answer a generated stream of that many bytes in place
  // of logChunks.
  std::size_t streamTotal = 0, streamChunk = 0;
  bool desktop = false;
  std::chrono::milliseconds delay{0};
  std::size_t nextId = 1;
  std::unique_ptr<base::http::Server> server;
  std::thread thread;

  // The first id ends in d0c0001, the second in d0c0002; containers, execs, images, networks and
  // unnamed volumes share the counter, so generated ids do not repeat among them.
  std::string newId() { return hexId(0xd0c0000 + nextId++); }

  FakeEngineContainer* findContainer(std::string_view ref) {
    for (auto& c : containers) {
      // A prefix of the id counts from four characters up; shorter references must be the whole id
      // or name. The first match in list order is returned.
      if (c.Id == ref || c.Name == ref || (ref.size() >= 4 && c.Id.starts_with(ref))) return &c;
    }
    return nullptr;
  }
  FakeEngineNetwork* findNetwork(std::string_view ref) {
    for (auto& n : networks) {
      if (n.Id == ref || n.Name == ref) return &n;
    }
    return nullptr;
  }
  FakeEngineVolume* findVolume(std::string_view ref) {
    for (auto& v : volumes) {
      if (v.Name == ref) return &v;
    }
    return nullptr;
  }
  // The reference is brought to the short form with a tag before it is compared, so RepoTags must
  // hold that form: docker.io/library/nginx becomes nginx:latest and finds an image tagged so.
  FakeEngineImage* findImage(std::string_view ref) {
    std::string withTag(ref);
    if (withTag.find('@') == std::string::npos) {
      const auto slash = withTag.rfind('/');
      // Looks for the tag's colon only after the last slash, so a registry port is not taken for a
      // tag: host:5000/app has none there and becomes host:5000/app:latest.
      if (withTag.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) withTag += ":latest";
    }
    for (std::string_view prefix : {"docker.io/", "library/"}) {
      if (withTag.starts_with(prefix)) withTag = withTag.substr(prefix.size());
    }
    for (auto& i : images) {
      // Ids are compared with the reference as given, not the normalized one; a bare hex prefix
      // needs at least four digits.
      if (i.Id == ref || (ref.size() >= 4 && i.Id.starts_with(std::string("sha256:") + std::string(ref)))) return &i;
      for (const auto& t : i.RepoTags) {
        if (t == withTag) return &i;
      }
    }
    return nullptr;
  }

  Value containerListEntry(const FakeEngineContainer& c) const {
    Value mounts = Value::array();
    for (const auto& m : c.Mounts) {
      mounts.push(Value::object().set("Type", m.Type).set("Source", m.Source).set("Name", m.Name));
    }
    Value nets = Value::object();
    for (const auto& [name, id] : c.Networks) nets.set(name, Value::object().set("NetworkID", id));
    return Value::object()
        .set("Id", c.Id)
        .set("Names", Value::array().push("/" + c.Name))
        .set("Image", c.Image)
        .set("ImageID", c.ImageID)
        .set("Labels", labelsValue(c.Labels))
        .set("State", "running")
        .set("Mounts", mounts)
        .set("NetworkSettings", Value::object().set("Networks", nets));
  }
  Value containerInspect(const FakeEngineContainer& c) const {
    // The list entry is built only to take Mounts and NetworkSettings from it. The other members
    // differ in shape: Image is the reference in the list but the image id here, where
    // Config.Image has the reference.
    Value v = containerListEntry(c);
    Value out = Value::object()
                    .set("Id", c.Id)
                    .set("Name", "/" + c.Name)
                    .set("Image", c.ImageID)
                    .set("Config", Value::object().set("Image", c.Image).set("Labels", labelsValue(c.Labels)))
                    .set("HostConfig", c.HostConfig);
    for (const auto& [k, val] : v.members()) {
      if (k == "Mounts" || k == "NetworkSettings") out.set(k, val);
    }
    return out;
  }
  Value networkValue(const FakeEngineNetwork& n) const {
    return Value::object()
        .set("Name", n.Name)
        .set("Id", n.Id)
        .set("Driver", n.Driver)
        .set("Scope", n.Scope)
        .set("Ingress", n.Ingress)
        .set("ConfigOnly", n.ConfigOnly)
        .set("Labels", labelsValue(n.Labels));
  }
  Value volumeValue(const FakeEngineVolume& v) const {
    Value opts = Value::object();
    for (const auto& [k, o] : v.Options) opts.set(k, o);
    return Value::object()
        .set("Name", v.Name)
        .set("Driver", v.Driver)
        .set("Scope", v.Scope)
        .set("Labels", labelsValue(v.Labels))
        .set("Options", v.Options.empty() ? Value() : opts)
        .set("Mountpoint", "/var/lib/docker/volumes/" + v.Name + "/_data");
  }
};

namespace {

using base::http::Request;
using base::http::ResponseWriter;

void reply(ResponseWriter& w, int status, const Value& v) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Api-Version", "1.47");
  w.writeHeader(status);
  (void)w.write(json::encodeLine(v));
}

void notFound(ResponseWriter& w, const std::string& message) {
  reply(w, 404, Value::object().set("message", message));
}

// Takes the connection over with the Engine's raw-stream upgrade answer.
std::optional<base::http::HijackedConn> upgrade(ResponseWriter& w) {
  // Once hijack succeeds the response writer is out of use, so the 101 head goes straight to the
  // socket. The caller gets the connection, or nullopt if it could not be taken over.
  auto* hj = w.hijacker();
  if (hj == nullptr) return std::nullopt;
  auto taken = hj->hijack();
  if (!taken) return std::nullopt;
  const std::string head =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
      "Upgrade: tcp\r\n\r\n";
  (void)::send(taken->fd(), head.data(), head.size(), MSG_NOSIGNAL);
  return std::move(*taken);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return, which ends the sending, instead of a SIGPIPE that would kill the test binary.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Builds the Engine's frame for output without a terminal: byte 0 is the stream (1 for stdout),
// bytes 1 to 3 are zero and bytes 4 to 7 hold the length, high byte first. A payload of 300 bytes
// (0x12c) has 0, 0, 1, 0x2c there.
std::string stdoutFrame(std::string_view payload) {
  std::string frame(8, '\0');
  frame[0] = 1;
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame[4] = static_cast<char>((n >> 24) & 0xff);
  frame[5] = static_cast<char>((n >> 16) & 0xff);
  frame[6] = static_cast<char>((n >> 8) & 0xff);
  frame[7] = static_cast<char>(n & 0xff);
  frame.append(payload);
  return frame;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  for (auto s : base::text::split(path, "/")) out.emplace_back(s);
  return out;
}

}  // namespace

static void serveEngine(FakeDockerEngine::State& s, ResponseWriter& w, Request& r) {
  auto body = r.readBody(64 << 20);
  {
    std::lock_guard lock(s.mu);
    // Logged before the delay, so a test can see a request that is still waiting for its answer.
    s.requests.push_back({r.method(), r.requestURI(), r.headers(), body ? *body : ""});
  }
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(s.mu);
    // Copied out so that the sleep happens without the lock, leaving tests and other requests free
    // to go on.
    delay = s.delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  std::string path = r.path();
  // Removes a version prefix: in /v1.47/containers/json, first is v1.47, five characters, and the
  // path from index 6 is /containers/json. The dot tells a version from /volumes/..., which also
  // starts with v; /version has no second slash and stays whole.
  if (path.size() > 2 && path[1] == 'v' && path.find('/', 1) != std::string::npos) {
    const std::string first = path.substr(1, path.find('/', 1) - 1);
    if (first.find('.') != std::string::npos) path = path.substr(first.size() + 1);
  }
  const std::string& m = r.method();
  auto seg = segments(path.substr(1));
  const std::string b = body ? *body : "";
  // A body that does not parse becomes an empty object, so the branches below just find no
  // members.
  auto parsed = json::parseFirst(b);
  const Value in = parsed ? *parsed : Value::object();

  if (path == "/_ping") {
    w.header().set("Api-Version", "1.47");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    if (m != "HEAD") (void)w.write("OK");
    return;
  }
  if (path == "/version") {
    return reply(w, 200,
                 Value::object()
                     .set("Version", "27.3.1")
                     .set("ApiVersion", "1.47")
                     .set("MinAPIVersion", "1.24")
                     .set("Os", "linux")
                     .set("Arch", "amd64"));
  }
  if (path == "/info") {
    std::lock_guard lock(s.mu);
    return reply(w, 200,
                 Value::object()
                     .set("OperatingSystem", s.desktop ? "Docker Desktop" : "Debian GNU/Linux 12 (bookworm)")
                     .set("ServerVersion", "27.3.1"));
  }

  // A unique_lock, since the branches that stream or hijack unlock it early; the rest answer with
  // it held.
  std::unique_lock lock(s.mu);
  if (seg.size() >= 1 && seg[0] == "containers") {
    // Query parameters are not read, so filters have no effect on the list; the request log still
    // has the full URI.
    if (seg.size() == 2 && seg[1] == "json" && m == "GET") {
      Value list = Value::array();
      for (const auto& c : s.containers) list.push(s.containerListEntry(c));
      return reply(w, 200, list);
    }
    if (seg.size() == 2 && seg[1] == "create" && m == "POST") {
      const Value hc = valueOr(member(in, "HostConfig"));
      FakeEngineCreation cr;
      cr.kind = "container";
      if (const Value* p = member(hc, "Privileged"); p != nullptr && p->asBool()) cr.Privileged = *p->asBool();
      cr.Binds = valueOr(member(hc, "Binds"));
      cr.Mounts = valueOr(member(hc, "Mounts"));
      cr.MaskedPaths = valueOr(member(hc, "MaskedPaths"));
      cr.ReadonlyPaths = valueOr(member(hc, "ReadonlyPaths"));
      cr.Image = text(in, "Image");
      cr.Labels = labelsOf(member(in, "Labels"));
      // Kept as the client sent it, so a test can check privileges and mounts even after the
      // container is deleted.
      s.creations.push_back(cr);
      FakeEngineContainer c;
      c.Id = s.newId();
      c.Name = std::string(r.query("name"));
      // The last eight of the id's 64 digits make the name: the first id gives c0d0c0001.
      if (c.Name.empty()) c.Name = "c" + c.Id.substr(56);
      c.Image = cr.Image;
      // An unknown image does not refuse the creation; ImageID just keeps its default.
      if (auto* img = s.findImage(cr.Image)) c.ImageID = img->Id;
      c.Labels = cr.Labels;
      c.HostConfig = hc.isObject() ? hc : Value::object();
      s.containers.push_back(c);
      return reply(w, 201, Value::object().set("Id", c.Id).set("Warnings", Value::array()));
    }
    if (seg.size() < 2) return notFound(w, "page not found");
    FakeEngineContainer* c = s.findContainer(seg[1]);
    if (c == nullptr) return notFound(w, "No such container: " + seg[1]);
    const std::string op = seg.size() > 2 ? seg[2] : "";
    if (op.empty() && m == "DELETE") {
      // The id is copied because erase_if moves later elements down while it runs, so c->Id could
      // change under the comparison.
      const std::string id = c->Id;
      std::erase_if(s.containers, [&](const FakeEngineContainer& x) { return x.Id == id; });
      w.writeHeader(204);
      return;
    }
    if (op == "json") return reply(w, 200, s.containerInspect(*c));
    if (op == "logs") {
      // Everything needed is copied before unlocking, so the callback may call the engine's own
      // methods without a deadlock and setLogs cannot change an answer under way.
      auto chunks = s.logChunks;
      auto before = s.beforeChunk;
      const std::size_t total = s.streamTotal, piece = s.streamChunk;
      lock.unlock();
      w.header().set("Content-Type", "application/vnd.docker.multiplexed-stream");
      w.writeHeader(200);
      auto* f = w.flusher();
      if (f != nullptr) f->flush();
      if (total > 0) {
        const std::string block(piece, 'x');
        // The last piece is cut to what is left: a total of 10 in pieces of 4 goes out as 4, 4 and
        // 2. A failed write ends the answer.
        for (std::size_t sent = 0; sent < total; sent += piece) {
          if (!w.write(std::string_view(block).substr(0, std::min(piece, total - sent)))) return;
          if (f != nullptr) f->flush();
        }
        return;
      }
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Called before chunk i is written, so a callback that blocks holds the stream at that
        // point. Chunks go out as given; no frame header is added.
        if (before) before(i);
        if (!w.write(chunks[i])) return;
        if (f != nullptr) f->flush();
      }
      return;
    }
    if (op == "attach") {
      lock.unlock();
      auto conn = upgrade(w);
      if (!conn) return;
      // Input sent along with the request may already have been read off the socket, where recv
      // would not see it, so it is echoed first.
      if (!conn->buffered().empty()) sendAll(conn->fd(), conn->buffered());
      // Echoes the client's input up to the end of its first line, then
      // ends the stream as a container's exit would.
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(conn->fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        sendAll(conn->fd(), {buf, static_cast<std::size_t>(n)});
        if (std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) break;
      }
      ::shutdown(conn->fd(), SHUT_RDWR);
      return;
    }
    if (op == "exec" && m == "POST") {
      FakeEngineCreation cr;
      cr.kind = "exec";
      if (const Value* p = member(in, "Privileged"); p != nullptr && p->asBool()) cr.Privileged = *p->asBool();
      s.creations.push_back(cr);
      std::vector<std::string> cmd;
      if (const Value* v = member(in, "Cmd"); v != nullptr) {
        for (const auto& a : v->items()) {
          if (auto t = a.asString()) cmd.emplace_back(*t);
        }
      }
      const std::string id = s.newId();
      s.execs[id] = {c->Id, cmd};
      return reply(w, 201, Value::object().set("Id", id));
    }
    // Waiting returns at once with status 0, since no process runs.
    if (op == "wait") return reply(w, 200, Value::object().set("StatusCode", 0));
    // Other operations, start and stop among them, get an empty success and change nothing,
    // whatever the method.
    w.writeHeader(204);
    return;
  }
  if (seg.size() >= 2 && seg[0] == "exec") {
    auto it = s.execs.find(seg[1]);
    if (it == s.execs.end()) return notFound(w, "No such exec instance: " + seg[1]);
    const std::string op = seg.size() > 2 ? seg[2] : "";
    if (op == "json") {
      // An exec is reported as finished with exit code 0, even before it is started.
      return reply(w, 200,
                   Value::object().set("ID", it->first).set("ContainerID", it->second.first).set("Running", false).set(
                       "ExitCode", 0));
    }
    if (op == "resize") {
      w.writeHeader(201);
      return;
    }
    if (op == "start") {
      std::string out;
      const auto& cmd = it->second.second;
      // Acts like echo: the program name is skipped and the arguments are joined by blanks, so
      // {"echo", "a", "b"} gives "a b" and a newline. This comes before the unlock because cmd
      // refers into s.execs.
      for (std::size_t i = 1; i < cmd.size(); ++i) out += (i > 1 ? " " : "") + cmd[i];
      out += "\n";
      lock.unlock();
      auto conn = upgrade(w);
      if (!conn) return;
      sendAll(conn->fd(), stdoutFrame(out));
      ::shutdown(conn->fd(), SHUT_RDWR);
      return;
    }
    return notFound(w, "page not found");
  }
  if (seg.size() >= 1 && seg[0] == "images") {
    if (seg.size() == 2 && seg[1] == "json" && m == "GET") {
      Value list = Value::array();
      for (const auto& i : s.images) {
        Value tags = Value::array();
        for (const auto& t : i.RepoTags) tags.push(t);
        list.push(Value::object().set("Id", i.Id).set("RepoTags", tags).set("Labels", labelsValue(i.Labels)));
      }
      return reply(w, 200, list);
    }
    if (seg.size() == 2 && seg[1] == "create" && m == "POST") {
      std::string ref(r.query("fromImage"));
      if (!r.query("tag").empty()) ref += ":" + std::string(r.query("tag"));
      // A pull always succeeds: an image not yet known is added with a fresh id, a known one is
      // left alone.
      if (s.findImage(ref) == nullptr) s.images.push_back({"sha256:" + s.newId(), {ref}, {}});
      lock.unlock();
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      (void)w.write(R"({"status":"Pulling from library"})" "\n");
      if (auto* f = w.flusher()) f->flush();
      (void)w.write(R"({"status":"Download complete"})" "\n");
      return;
    }
    if (seg.size() >= 3 && seg.back() == "json" && m == "GET") {
      std::string ref;
      // Image names may hold slashes, so the segments between images and json are joined again:
      // images/library/nginx/json gives library/nginx.
      for (std::size_t i = 1; i + 1 < seg.size(); ++i) ref += (i > 1 ? "/" : "") + seg[i];
      FakeEngineImage* img = s.findImage(ref);
      if (img == nullptr) return notFound(w, "No such image: " + ref);
      Value tags = Value::array();
      for (const auto& t : img->RepoTags) tags.push(t);
      return reply(w, 200,
                   Value::object().set("Id", img->Id).set("RepoTags", tags).set(
                       "Config", Value::object().set("Labels", labelsValue(img->Labels))));
    }
    return notFound(w, "page not found");
  }
  if (seg.size() >= 1 && seg[0] == "networks") {
    if (seg.size() == 1 && m == "GET") {
      Value list = Value::array();
      for (const auto& n : s.networks) list.push(s.networkValue(n));
      return reply(w, 200, list);
    }
    if (seg.size() == 2 && seg[1] == "create" && m == "POST") {
      FakeEngineCreation cr;
      cr.kind = "network";
      cr.Driver = text(in, "Driver");
      cr.Options = valueOr(member(in, "Options"));
      cr.IPAM = valueOr(member(in, "IPAM"));
      cr.Labels = labelsOf(member(in, "Labels"));
      // Recorded before the name is checked, so a creation refused with 409 below is in the record
      // too.
      s.creations.push_back(cr);
      FakeEngineNetwork n;
      n.Id = s.newId();
      n.Name = text(in, "Name");
      if (s.findNetwork(n.Name) != nullptr) {
        return reply(w, 409, Value::object().set("message", "network with name " + n.Name + " already exists"));
      }
      n.Driver = cr.Driver.empty() ? "bridge" : cr.Driver;
      n.Labels = cr.Labels;
      s.networks.push_back(n);
      return reply(w, 201, Value::object().set("Id", n.Id).set("Warning", ""));
    }
    if (seg.size() < 2) return notFound(w, "page not found");
    FakeEngineNetwork* n = s.findNetwork(seg[1]);
    if (n == nullptr) return notFound(w, "network " + seg[1] + " not found");
    if (seg.size() == 2 && m == "GET") return reply(w, 200, s.networkValue(*n));
    if (seg.size() == 2 && m == "DELETE") {
      const std::string id = n->Id;
      std::erase_if(s.networks, [&](const FakeEngineNetwork& x) { return x.Id == id; });
      w.writeHeader(204);
      return;
    }
    // Accepted without effect: the containers' Networks stay as they were.
    if (seg.size() == 3 && (seg[2] == "connect" || seg[2] == "disconnect") && m == "POST") {
      w.writeHeader(200);
      return;
    }
    return notFound(w, "page not found");
  }
  if (seg.size() >= 1 && seg[0] == "volumes") {
    if (seg.size() == 1 && m == "GET") {
      Value list = Value::array();
      for (const auto& v : s.volumes) list.push(s.volumeValue(v));
      Value warnings;
      if (!s.volumeWarnings.empty()) {
        warnings = Value::array();
        for (const auto& x : s.volumeWarnings) warnings.push(x);
      }
      return reply(w, 200, Value::object().set("Volumes", list).set("Warnings", warnings));
    }
    if (seg.size() == 2 && seg[1] == "create" && m == "POST") {
      FakeEngineCreation cr;
      cr.kind = "volume";
      cr.Driver = text(in, "Driver");
      cr.Options = valueOr(member(in, "DriverOpts"));
      cr.Labels = labelsOf(member(in, "Labels"));
      s.creations.push_back(cr);
      FakeEngineVolume v;
      v.Name = text(in, "Name");
      if (v.Name.empty()) v.Name = s.newId();
      v.Labels = cr.Labels;
      if (cr.Options.isObject()) {
        for (const auto& [k, o] : cr.Options.members()) v.Options[k] = o.asString() ? std::string(*o.asString()) : "";
      }
      // A name that exists keeps its stored volume and still gets 201, unlike a network, which
      // gets 409.
      if (s.findVolume(v.Name) == nullptr) s.volumes.push_back(v);
      return reply(w, 201, s.volumeValue(v));
    }
    if (seg.size() != 2) return notFound(w, "page not found");
    FakeEngineVolume* v = s.findVolume(seg[1]);
    if (v == nullptr) return notFound(w, "get " + seg[1] + ": no such volume");
    if (m == "GET") return reply(w, 200, s.volumeValue(*v));
    if (m == "DELETE") {
      const std::string name = v->Name;
      std::erase_if(s.volumes, [&](const FakeEngineVolume& x) { return x.Name == name; });
      w.writeHeader(204);
      return;
    }
  }
  return notFound(w, "page not found");
}

FakeDockerEngine::FakeDockerEngine() : state_(std::make_shared<State>()) {
  // A short path, because a Unix socket address has room for only about a hundred bytes.
  char tmpl[] = "/tmp/tolv-fde-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  socketPath_ = dir_ + "/docker.sock";
  // Opened here and not on the thread, so a failure reaches the test as an exception.
  auto listener = base::http::listenUnix(socketPath_);
  if (!listener) throw std::runtime_error(listener.error().message());
  // The state owns the server, so the server's handler must not own the
  // state: a weak reference keeps the two from holding each other forever.
  auto state = state_;
  state_->server = std::make_unique<base::http::Server>([weak = std::weak_ptr<State>(state_)](ResponseWriter& w,
                                                                                               Request& r) {
    if (auto s = weak.lock()) return serveEngine(*s, w, r);
    w.writeHeader(503);
  });
  // The thread holds its own reference to the state that owns the thread, and gives it up when
  // serve returns, which stop() brings about.
  state_->thread = std::thread([state, l = std::move(*listener)]() mutable { (void)state->server->serve(std::move(l)); });
}

FakeDockerEngine::~FakeDockerEngine() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeDockerEngine::stop() {
  // Closing makes serve return; joining first would wait forever. The joinable test lets the
  // destructor call this again after a test has.
  if (state_->server) state_->server->close();
  if (state_->thread.joinable()) state_->thread.join();
  ::unlink(socketPath_.c_str());
}

// Stored as given: no id is made up and no duplicate is looked for, and lookups return the first
// match. The same holds for the other add functions.
void FakeDockerEngine::addContainer(FakeEngineContainer c) {
  std::lock_guard lock(state_->mu);
  state_->containers.push_back(std::move(c));
}
void FakeDockerEngine::addImage(FakeEngineImage i) {
  std::lock_guard lock(state_->mu);
  state_->images.push_back(std::move(i));
}
void FakeDockerEngine::addNetwork(FakeEngineNetwork n) {
  std::lock_guard lock(state_->mu);
  state_->networks.push_back(std::move(n));
}
void FakeDockerEngine::addVolume(FakeEngineVolume v) {
  std::lock_guard lock(state_->mu);
  state_->volumes.push_back(std::move(v));
}
void FakeDockerEngine::setDockerDesktop(bool on) {
  std::lock_guard lock(state_->mu);
  state_->desktop = on;
}
void FakeDockerEngine::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}
void FakeDockerEngine::setVolumeWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(state_->mu);
  state_->volumeWarnings = std::move(warnings);
}
void FakeDockerEngine::setLogs(std::vector<std::string> chunks, std::function<void(std::size_t)> beforeChunk) {
  std::lock_guard lock(state_->mu);
  state_->logChunks = std::move(chunks);
  state_->beforeChunk = std::move(beforeChunk);
  // Otherwise a stream set earlier by setLogStream would still take the place of these chunks.
  state_->streamTotal = 0;
}
// chunk must be above zero when total is, since the sending loop advances by it. A total of 0
// brings the chunks from setLogs back.
void FakeDockerEngine::setLogStream(std::size_t total, std::size_t chunk) {
  std::lock_guard lock(state_->mu);
  state_->streamTotal = total;
  state_->streamChunk = chunk;
}
std::vector<FakeEngineRequest> FakeDockerEngine::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}
std::vector<FakeEngineCreation> FakeDockerEngine::creations() const {
  std::lock_guard lock(state_->mu);
  return state_->creations;
}
void FakeDockerEngine::clearRequests() {
  std::lock_guard lock(state_->mu);
  // Only the records are emptied; containers, images, networks, volumes and execs stay.
  state_->requests.clear();
  state_->creations.clear();
}
std::optional<FakeEngineVolume> FakeDockerEngine::volume(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, because the pointer is good only under the lock.
  if (auto* v = state_->findVolume(name)) return *v;
  return std::nullopt;
}
std::optional<FakeEngineNetwork> FakeDockerEngine::network(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  if (auto* n = state_->findNetwork(name)) return *n;
  return std::nullopt;
}
std::optional<FakeEngineContainer> FakeDockerEngine::container(const std::string& ref) const {
  std::lock_guard lock(state_->mu);
  if (auto* c = state_->findContainer(ref)) return *c;
  return std::nullopt;
}

}  // namespace tolvane::testing
