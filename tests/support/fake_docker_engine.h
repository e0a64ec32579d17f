// An in-process Docker Engine API on a Unix socket, over seeded containers,
// images, networks and volumes: enough of the Engine for the project Docker
// proxy and the docker client's common commands. It records every request
// and decodes creation bodies the way the Engine does (member names matched
// without regard to case under Unicode simple folding, the last duplicate
// winning), so a test can see what the Engine would really have acted on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/headers.h"
#include "base/json/value.h"

namespace tolvane::testing {

struct FakeEngineMount {
  std::string Type;  // "volume", "bind"
  std::string Source;
  std::string Name;  // volume name
};

struct FakeEngineContainer {
  std::string Id;
  std::string Name;     // without the leading "/"
  std::string Image;    // the reference it was created from
  std::string ImageID;  // "sha256:..."
  std::map<std::string, std::string> Labels;
  base::json::Value HostConfig = base::json::Value::object();
  std::vector<FakeEngineMount> Mounts;
  std::map<std::string, std::string> Networks;  // name -> network ID
};

struct FakeEngineImage {
  std::string Id;  // "sha256:..."
  std::vector<std::string> RepoTags;  // "nginx:1.25", "registry:5000/team/app:latest"
  std::map<std::string, std::string> Labels;
};

struct FakeEngineNetwork {
  std::string Id;
  std::string Name;
  std::string Driver = "bridge";
  std::string Scope = "local";
  bool Ingress = false;
  bool ConfigOnly = false;
  std::map<std::string, std::string> Labels;
};

struct FakeEngineVolume {
  std::string Name;
  std::string Driver = "local";
  std::string Scope = "local";
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Options;
};

// One request as the engine received it.
struct FakeEngineRequest {
  std::string method;
  std::string target;  // raw, as sent
  base::http::Headers headers;
  std::string body;
};

// What a creation body meant to the engine.
struct FakeEngineCreation {
  std::string kind;  // "container", "exec", "network", "volume"
  bool Privileged = false;
  base::json::Value Binds;   // null when absent
  base::json::Value Mounts;  // null when absent
  std::string Image;
  std::map<std::string, std::string> Labels;
  base::json::Value MaskedPaths;    // null when absent
  base::json::Value ReadonlyPaths;  // null when absent
  std::string Driver;
  base::json::Value Options;     // network Options / volume DriverOpts
  base::json::Value IPAM;        // network IPAM
};

class FakeDockerEngine {
 public:
  // Starts serving at once on a fresh socket under /tmp.
  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // The socket path (under 108 bytes) and "unix://" plus it.
  const std::string& socketPath() const { return socketPath_; }
  std::string host() const { return "unix://" + socketPath_; }

  // Stops serving and removes the socket; later connections are refused.
  void stop();

  void addContainer(FakeEngineContainer c);
  void addImage(FakeEngineImage i);
  void addNetwork(FakeEngineNetwork n);
  void addVolume(FakeEngineVolume v);
  // /info reports "Docker Desktop" as its operating system.
  void setDockerDesktop(bool on);
  // Every answer waits this long first.
  void setDelay(std::chrono::milliseconds delay);
  // /volumes answers these warnings ("Warnings" null when empty).
  void setVolumeWarnings(std::vector<std::string> warnings);
  // The logs of every container: these chunks, each flushed on its own;
  // `beforeChunk(i)` runs before chunk i is written (a test may block there
  // until the previous chunk arrived).
  void setLogs(std::vector<std::string> chunks, std::function<void(std::size_t)> beforeChunk = {});
  // A log stream of `total` bytes written in `chunk`-byte pieces.
  void setLogStream(std::size_t total, std::size_t chunk);

  std::vector<FakeEngineRequest> requests() const;
  std::vector<FakeEngineCreation> creations() const;
  void clearRequests();
  std::optional<FakeEngineVolume> volume(const std::string& name) const;
  std::optional<FakeEngineNetwork> network(const std::string& name) const;
  std::optional<FakeEngineContainer> container(const std::string& ref) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string dir_;
  std::string socketPath_;
};

}  // namespace tolvane::testing
