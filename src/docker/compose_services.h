// The host ports a project's Compose services publish, read from the
// configuration Compose prints (normalised JSON or YAML) or from the Compose
// file itself, as one sorted list without repeats. The project-services view,
// the cross-project port-conflict scan and the supervisor's inspection all
// read ports through this file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace tolvane {

// One published port of one service.
struct ComposeServicePort {
  std::string ServiceName;
  int64_t PublishedPort = 0;  // 0: no fixed host port
  int64_t TargetPort = 0;     // 0: unknown
  std::string Protocol;       // lower case, "tcp" when none was given
  std::string AppProtocol;    // lower case
  std::string HostIP;         // trimmed; an IPv6 address without brackets

  bool operator==(const ComposeServicePort&) const = default;
};

// The ports a port text names: one port for "1".."65535", every port of a
// range "A-B" of at most 64 ports within 1..65535, nothing otherwise (0,
// negatives, longer ranges, three parts, words). Blanks around the text and
// around each half of a range are ignored.
std::vector<int64_t> parseComposePortRange(std::string_view text);

// A raw port value of the normalised JSON as text: null → "", a string → its
// trimmed content, a number → its text.
std::string decodeComposePortValue(const base::json::Value& value);

// The records of one normalised JSON port item (an object with `target`,
// `published`, `protocol`, `app_protocol`, `host_ip`). An item that is not
// an object, or text members of another type, fail with the decoder's error.
base::Result<std::vector<ComposeServicePort>> parseNormalizedComposePort(std::string_view service,
                                                                         const base::json::Value& item);

// The records of one short-syntax port ("[HOST:][PUBLISHED:]TARGET[/PROTO]");
// none for a blank text. Brackets around the host are dropped.
std::vector<ComposeServicePort> parseComposeShortPort(std::string_view service, std::string_view text);

// One record per published port of `published` (ascending), or one record
// with published port 0 when it names none; the target is the first port of
// `target` (0 when none). Protocol lower-cased and trimmed ("tcp" when
// empty), application protocol the same without a default, host trimmed.
std::vector<ComposeServicePort> composePortsFromValues(std::string_view service, std::string_view target,
                                                       std::string_view published, std::string_view protocol,
                                                       std::string_view appProtocol, std::string_view hostIP);

// Drops repeats (same service, published port, target port, protocol and
// host; a repeat lends its application protocol to a kept record without
// one), then sorts by service name, published port and target port.
std::vector<ComposeServicePort> sortAndDeduplicateComposePorts(std::vector<ComposeServicePort> ports);

// The ports of `docker compose config --format json` output: the text from
// its first "{" to its last "}" is decoded. Failures: "Compose did not
// return JSON configuration", "decode Compose configuration: %w", "decode
// port for service %q: %w". No `services` member gives an empty list.
base::Result<std::vector<ComposeServicePort>> parseComposeServicePorts(std::string_view output);

// The ports of a Compose YAML document (short and long port syntax, anchors
// and merge keys followed). Failures: "decode Compose YAML configuration:
// %w", "Compose YAML does not contain services" (absent or null), "decode
// port for service %q: %w". `services: {}` gives an empty list.
base::Result<std::vector<ComposeServicePort>> parseComposeYAMLServicePorts(std::string_view yaml);

// The ports of the Compose file at the absolute `composeFile`, by the first
// of four routes that yields a whole list: `docker compose -f FILE config
// --format json`, `docker compose -f FILE config`, `docker-compose -f FILE
// config`, the file read from disk. Each command runs in the file's folder
// for at most 15 s, without the console's sensitive variables, and is not
// tied to `ctx` (consulted only before the first). All four failing:
// "Compose service detection failed (json=%v, yaml=%v, legacy=%v, file=%v)",
// true where the command (or read) failed, false where its output did not
// parse.
base::Result<std::vector<ComposeServicePort>> loadProjectComposeServices(const base::Context& ctx,
                                                                         std::string_view composeFile);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ComposeServicePort> {
  using T = tolvane::ComposeServicePort;
  static constexpr auto list = std::make_tuple(
      field("service_name", &T::ServiceName), field("published_port", &T::PublishedPort, omitEmpty),
      field("target_port", &T::TargetPort, omitEmpty), field("protocol", &T::Protocol),
      field("app_protocol", &T::AppProtocol, omitEmpty), field("host_ip", &T::HostIP, omitEmpty));
};
