/*
 * Turns Compose port settings, from JSON, YAML or the short port syntax, into flat
 * ComposeServicePort records. The loader tries four sources in turn and hands each text to the
 * JSON or the YAML document parser. Both walk the services and their port items; JSON objects,
 * long YAML mappings and short strings all end in composePortsFromValues, which holds the one set
 * of rules for ranges, defaults and letter case. A document parser passes its collected records
 * once through sortAndDeduplicateComposePorts before returning them. An item that cannot be
 * decoded fails its whole document, which sends the loader on to its next source.
 */
#include "docker/compose_services.h"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/fsx/fsx.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/git_exec.h"
#include "terminal/buffered_command.h"

namespace tolvane {
namespace {

using base::text::trimSpace;

// Applies to each command by itself, so three commands that all hang can hold
// loadProjectComposeServices for about 45 s before it reads the file.
constexpr std::chrono::seconds kServiceDetectionTimeout{15};

// Checks only that the trimmed text is an integer; the bounds 1..65535 and the order of the two
// halves are left to parseComposePortRange.
std::optional<int64_t> parsePortNumber(std::string_view text) {
  auto n = base::text::parseInt64(trimSpace(text));
  if (!n) return std::nullopt;
  return *n;
}

// The JSON port item as Compose prints it.
struct NormalizedPort {
  // Kept as raw JSON because a port may be 80 or "80"; decodeComposePortValue turns both into the
  // same text. The members below are typed as strings, so a number there, such as "protocol": 6,
  // fails the decoding.
  base::json::Value target;
  base::json::Value published;
  std::string protocol;
  std::string appProtocol;
  std::string hostIP;
};

// A port item of the YAML long syntax, its values already text.
struct YAMLLongPort {
  // Empty stands for an absent or null member; composePortsFromValues then supplies 0 for a port
  // and "tcp" for the protocol.
  std::string target, published, protocol, appProtocol, hostIP;
};

// ---- YAML ------------------------------------------------------------------
//
// yaml-cpp neither refuses repeated mapping keys nor applies "<<" merge
// keys; Compose files use the second and Compose itself refuses the first,
// so both are done here over each mapping that is read.

base::Error yamlError(const YAML::Node& node, std::string_view what) {
  // yaml-cpp counts lines from 0, hence the + 1 in the message. A node without a position has a
  // null mark and gets the message alone.
  const auto mark = node.Mark();
  if (mark.is_null()) return base::Error(std::string(what));
  return base::Error(fmt::format("line {}: {}", mark.line + 1, what));
}

// Serves error texts only: a scalar is reported as "!!str" even when it holds a number, and an
// undefined node as "!!null".
std::string_view yamlKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar:
      return "!!str";
    default:
      return "!!null";
  }
}

// yaml-cpp tags a quoted scalar "!", so a quoted "null" or "" is text here, while a plain null, ~
// or missing value is null.
bool isYAMLNull(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() == "!") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The entries of a mapping in document order, merge keys applied (explicit
// keys win over merged ones, earlier merged mappings over later ones). A
// key that appears twice is refused.
base::Result<std::vector<std::pair<std::string, YAML::Node>>> mappingEntries(const YAML::Node& node) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  std::set<std::string> seen;
  // Merge values are set aside until the loop ends, because "<<" may stand before the explicit
  // keys that have to win over it.
  std::vector<YAML::Node> merges;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) return base::fail(yamlError(it->first, "mapping keys must be scalars"));
    std::string key = it->first.Scalar();
    // A quoted "<<" is an ordinary key. A real merge key skips the repeat check below, so two of
    // them in one mapping are both applied, in document order.
    if (key == "<<" && it->first.Tag() != "!") {
      merges.push_back(it->second);
      continue;
    }
    // At this point seen holds explicit keys only, so this refuses a repeat written in the mapping
    // itself; a key that a merge brings in again is dropped further down without an error.
    if (!seen.insert(key).second) {
      return base::fail(yamlError(it->first, fmt::format("mapping key {} already defined", base::text::quote(key))));
    }
    out.emplace_back(std::move(key), it->second);
  }
  // Flattens single mappings and sequences of mappings into one list whose order is the
  // precedence: the first source to bring a key keeps it.
  std::vector<YAML::Node> sources;
  for (const auto& m : merges) {
    if (m.IsMap()) {
      sources.push_back(m);
    } else if (m.IsSequence()) {
      for (const auto& item : m) {
        if (!item.IsMap()) return base::fail(yamlError(item, "map merge requires map or sequence of maps as the value"));
        sources.push_back(item);
      }
    } else {
      return base::fail(yamlError(m, "map merge requires map or sequence of maps as the value"));
    }
  }
  for (const auto& source : sources) {
    // The recursion resolves merge keys inside the merged mapping too. A failed insert means the
    // key is already set, so {ports: A, <<: {ports: B, image: C}} yields ports A and then image C.
    auto merged = mappingEntries(source);
    if (!merged) return base::fail(std::move(merged.error()));
    for (auto& [key, value] : *merged) {
      if (seen.insert(key).second) out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// Goes through mappingEntries rather than a direct lookup, so a member that comes from a merge is
// found and a repeat of any key in the mapping is an error, even when name is another key. An
// empty optional means absent; a member with a null value is returned as a null node.
base::Result<std::optional<YAML::Node>> mappingMember(const YAML::Node& node, std::string_view name) {
  auto entries = mappingEntries(node);
  if (!entries) return base::fail(std::move(entries.error()));
  for (auto& [key, value] : *entries) {
    if (key == name) return std::optional<YAML::Node>(value);
  }
  return std::optional<YAML::Node>();
}

// A scalar as a YAML 1.2 resolver reads an integer: decimal with a sign,
// 0x hexadecimal or 0o octal.
std::optional<int64_t> yamlInteger(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" reads as -16. A leading zero alone does not select octal:
  // "010" is decimal 10, "0o10" is 8.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    const int d = base == 16 ? base::text::hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    // A digit must also fit the base: "0o8" is refused here because 8 is not below 8.
    if (d < 0 || d >= base) return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined. With v capped at
    // INT64_MAX, the negation at the end cannot overflow either.
    if (v > (INT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return negative ? -v : v;
}

}  // namespace

// The text of a decoded YAML value: nothing → "", an integer → decimal, a
// float without fraction → that integer, text → trimmed, anything else its
// plain text form.
std::string composeYAMLScalar(const YAML::Node& node) {
  if (isYAMLNull(node)) return "";
  if (!node.IsScalar()) return "";
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return std::string(trimSpace(s));  // quoted: always text
  if (auto i = yamlInteger(s)) return std::to_string(*i);
  const std::string t(trimSpace(s));
  // Only text that starts like a number reaches strtod, which would otherwise also accept words
  // such as "inf" and "nan".
  if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-' || t[0] == '+' || t[0] == '.')) {
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod must consume the whole text: in "8080-8081" it stops at the dash, so the range stays
    // text.
    if (end == t.c_str() + t.size() && std::isfinite(d)) {
      // The limit 9.2e18 lies just under 2^63 and keeps the cast defined. "80.0" becomes "80", a
      // usable port, while "80.5" keeps its fraction and later names no port.
      if (d == std::floor(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
      return fmt::format("{}", d);
    }
  }
  return t;
}

// The records of one YAML port node: a mapping in the long syntax, a scalar
// in the short syntax (aliases are already the node they name); any other
// node gives nothing.
base::Result<std::vector<ComposeServicePort>> parseComposeYAMLPort(std::string_view service, const YAML::Node& node) {
  if (node.IsMap()) {
    auto entries = mappingEntries(node);
    if (!entries) return base::fail(std::move(entries.error()));
    YAMLLongPort p;
    for (const auto& [key, value] : *entries) {
      std::string* text = nullptr;
      // The two ports may be written as numbers or text, and a list or mapping here becomes "" and
      // so port 0. The text members below are stricter and fail on anything but a scalar or null.
      if (key == "target" || key == "published") {
        (key == "target" ? p.target : p.published) = composeYAMLScalar(value);
        continue;
      }
      if (key == "protocol") text = &p.protocol;
      if (key == "app_protocol") text = &p.appProtocol;
      if (key == "host_ip") text = &p.hostIP;
      // Other keys of the long syntax are passed over, whatever their values are.
      if (text == nullptr) continue;
      if (isYAMLNull(value)) continue;
      if (!value.IsScalar()) {
        return base::fail(yamlError(value, fmt::format("cannot unmarshal {} into string", yamlKind(value))));
      }
      *text = value.Scalar();
    }
    return composePortsFromValues(service, p.target, p.published, p.protocol, p.appProtocol, p.hostIP);
  }
  // The scalar's own text is passed on, not a converted number, because the short syntax has to be
  // split at its colons and slash.
  if (node.IsScalar() && !isYAMLNull(node)) return parseComposeShortPort(service, node.Scalar());
  return std::vector<ComposeServicePort>{};
}

std::vector<int64_t> parseComposePortRange(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  if (auto n = base::text::parseInt64(text)) {
    // An integer out of bounds is not refused at once but falls through to the range test. "0"
    // then has one part, and "-5" splits into an empty half and "5", so both end as no port.
    if (*n >= 1 && *n <= 65535) return {*n};
  }
  auto parts = base::text::split(text, "-");
  if (parts.size() != 2) return {};
  auto first = parsePortNumber(parts[0]);
  auto last = parsePortNumber(parts[1]);
  // The difference is one less than the count: 8000-8063 differs by 63 and gives 64 ports,
  // 8000-8064 gives none. Equal ends are allowed and give one port.
  if (!first || !last || *first < 1 || *last < *first || *last > 65535 || *last - *first > 63) return {};
  std::vector<int64_t> out;
  for (int64_t p = *first; p <= *last; ++p) out.push_back(p);
  return out;
}

// Strings and numbers lose their difference here, so that "8080" and 8080 produce equal records
// and can be merged as repeats. Other kinds do not fail: true becomes the text "true", which names
// no port.
std::string decodeComposePortValue(const base::json::Value& value) {
  if (value.isNull()) return "";
  if (auto s = value.asString()) return std::string(trimSpace(*s));
  if (value.isNumber()) return std::string(trimSpace(value.numberText()));
  std::string text = base::json::encode(value);
  std::string_view t = trimSpace(text);
  if (t == "null") return "";
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

}  // namespace tolvane

// An explicit specialisation must be declared before the first use that would instantiate the
// template, so this one has to stay above parseNormalizedComposePort, and the two further down
// above parseComposeServicePorts.
template <>
struct tolvane::base::json::Fields<tolvane::NormalizedPort> {
  using T = tolvane::NormalizedPort;
  static constexpr auto list =
      std::make_tuple(field("target", &T::target), field("published", &T::published), field("protocol", &T::protocol),
                      field("app_protocol", &T::appProtocol), field("host_ip", &T::hostIP));
};

namespace tolvane {
namespace {

// The normalised JSON configuration, reduced to what the port list needs.
struct NormalizedService {
  // Items stay undecoded at this stage; parseComposeServicePorts decodes them one by one, which
  // lets its error name the service.
  std::vector<base::json::Value> ports;
};
struct NormalizedConfig {
  std::optional<std::map<std::string, NormalizedService>> services;
};

}  // namespace
}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::NormalizedService> {
  static constexpr auto list = std::make_tuple(field("ports", &tolvane::NormalizedService::ports));
};
template <>
struct tolvane::base::json::Fields<tolvane::NormalizedConfig> {
  static constexpr auto list = std::make_tuple(field("services", &tolvane::NormalizedConfig::services));
};

namespace tolvane {

base::Result<std::vector<ComposeServicePort>> parseNormalizedComposePort(std::string_view service,
                                                                         const base::json::Value& item) {
  NormalizedPort p;
  if (auto r = base::json::decodeValue(item, p); !r) return base::fail(std::move(r.error()));
  return composePortsFromValues(service, decodeComposePortValue(p.target), decodeComposePortValue(p.published),
                                p.protocol, p.appProtocol, p.hostIP);
}

std::vector<ComposeServicePort> parseComposeShortPort(std::string_view service, std::string_view text) {
  text = trimSpace(text);
  // Without this return a blank text would still yield a record, with both ports 0, since
  // composePortsFromValues returns at least one.
  if (text.empty()) return {};
  std::string_view protocol = "tcp";
  std::string_view rest = text;
  // The text is taken apart from the right because only the host, at the left end, may contain
  // colons. In "[::1]:6001:6001/udp" the last slash gives the protocol, the last colon the target,
  // the next one the published port, and "[::1]" is left as the host.
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    protocol = trimSpace(text.substr(slash + 1));
    rest = trimSpace(text.substr(0, slash));
  }
  std::string_view target = rest, published, host;
  std::string hostText;
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    target = trimSpace(rest.substr(colon + 1));
    std::string_view before = trimSpace(rest.substr(0, colon));
    if (size_t second = before.rfind(':'); second == std::string_view::npos) {
      published = before;
    } else {
      published = trimSpace(before.substr(second + 1));
      host = trimSpace(before.substr(0, second));
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    }
  }
  return composePortsFromValues(service, target, published, protocol, "", host);
}

std::vector<ComposeServicePort> composePortsFromValues(std::string_view service, std::string_view target,
                                                       std::string_view published, std::string_view protocol,
                                                       std::string_view appProtocol, std::string_view hostIP) {
  const auto targets = parseComposePortRange(target);
  auto publishedPorts = parseComposePortRange(published);
  // The 0 entry keeps a port without a usable host port in the list. It also covers published text
  // that is not understood, such as a range over 64 ports.
  if (publishedPorts.empty()) publishedPorts.push_back(0);
  std::string proto = base::text::toLower(trimSpace(protocol));
  if (proto.empty()) proto = "tcp";
  const std::string app = base::text::toLower(trimSpace(appProtocol));
  const std::string host(trimSpace(hostIP));
  std::vector<ComposeServicePort> out;
  out.reserve(publishedPorts.size());
  for (int64_t p : publishedPorts) {
    // Target ranges are not paired with published ones: "9090-9091:8080-8081" gives 9090 and 9091,
    // both with target 8080.
    out.push_back(ComposeServicePort{std::string(service), p, targets.empty() ? 0 : targets.front(), proto, app, host});
  }
  return out;
}

std::vector<ComposeServicePort> sortAndDeduplicateComposePorts(std::vector<ComposeServicePort> ports) {
  std::vector<ComposeServicePort> kept;
  // Maps a record's identity to its position in kept. Positions stay valid while kept only grows,
  // so the sorting has to wait until the loop is done.
  std::map<std::string, size_t> index;
  for (auto& p : ports) {
    // AppProtocol is left out of the key, so records that differ only there count as one; the
    // first non-empty value is kept.
    std::string key =
        fmt::format("{}|{}|{}|{}|{}", p.ServiceName, p.PublishedPort, p.TargetPort, p.Protocol, p.HostIP);
    auto [it, fresh] = index.emplace(std::move(key), kept.size());
    if (fresh) {
      kept.push_back(std::move(p));
    } else if (kept[it->second].AppProtocol.empty()) {
      kept[it->second].AppProtocol = p.AppProtocol;
    }
  }
  // Protocol and host are not compared, so records that differ only in those keep their input
  // order; the stable sort makes the result repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const ComposeServicePort& a, const ComposeServicePort& b) {
    if (a.ServiceName != b.ServiceName) return a.ServiceName < b.ServiceName;
    if (a.PublishedPort != b.PublishedPort) return a.PublishedPort < b.PublishedPort;
    return a.TargetPort < b.TargetPort;
  });
  return kept;
}

base::Result<std::vector<ComposeServicePort>> parseComposeServicePorts(std::string_view output) {
  // Skips warnings printed around the object. The text before and after must hold no braces of its
  // own, or the slice grows beyond the JSON. For "} {" the last brace comes before the first,
  // which counts as no JSON.
  const size_t first = output.find('{');
  const size_t last = output.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return base::fail("Compose did not return JSON configuration");
  }
  NormalizedConfig config;
  if (auto r = base::json::decode(output.substr(first, last - first + 1), config); !r) {
    return base::fail(base::Error::wrap("decode Compose configuration: " + r.error().message(), r.error()));
  }
  std::vector<ComposeServicePort> out;
  if (!config.services) return out;
  for (const auto& [name, service] : *config.services) {
    for (const auto& item : service.ports) {
      auto ports = parseNormalizedComposePort(name, item);
      if (!ports) {
        return base::fail(base::Error::wrap(
            fmt::format("decode port for service {}: {}", base::text::quote(name), ports.error().message()),
            ports.error()));
      }
      out.insert(out.end(), ports->begin(), ports->end());
    }
  }
  return sortAndDeduplicateComposePorts(std::move(out));
}

base::Result<std::vector<ComposeServicePort>> parseComposeYAMLServicePorts(std::string_view yaml) {
  auto decodeError = [](const base::Error& e) {
    return base::fail(base::Error::wrap("decode Compose YAML configuration: " + e.message(), e));
  };
  YAML::Node root;
  // YAML::Load reports bad syntax by throwing; the catch turns that into the same error result as
  // every other failure here.
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return decodeError(base::Error(e.what()));
  }
  std::optional<YAML::Node> services;
  // An empty document loads as null and skips to the "does not contain services" error below,
  // rather than being reported as a decoding failure.
  if (!isYAMLNull(root)) {
    if (!root.IsMap()) return decodeError(yamlError(root, fmt::format("cannot unmarshal {} into a mapping", yamlKind(root))));
    auto member = mappingMember(root, "services");
    if (!member) return decodeError(member.error());
    services = std::move(*member);
  }
  if (!services || isYAMLNull(*services)) return base::fail("Compose YAML does not contain services");
  if (!services->IsMap()) {
    return decodeError(yamlError(*services, fmt::format("cannot unmarshal {} into a mapping", yamlKind(*services))));
  }
  auto entries = mappingEntries(*services);
  if (!entries) return decodeError(entries.error());
  std::vector<ComposeServicePort> out;
  for (const auto& [name, service] : *entries) {
    // A service written as a bare "idle:" has a null value and publishes nothing; it is no error.
    if (isYAMLNull(service)) continue;
    if (!service.IsMap()) {
      return decodeError(yamlError(service, fmt::format("cannot unmarshal {} into a service", yamlKind(service))));
    }
    auto portsNode = mappingMember(service, "ports");
    if (!portsNode) return decodeError(portsNode.error());
    if (!*portsNode || isYAMLNull(**portsNode)) continue;
    if (!(*portsNode)->IsSequence()) {
      return decodeError(yamlError(**portsNode, fmt::format("cannot unmarshal {} into a port list", yamlKind(**portsNode))));
    }
    for (const auto& node : **portsNode) {
      auto ports = parseComposeYAMLPort(name, node);
      if (!ports) {
        return base::fail(base::Error::wrap(
            fmt::format("decode port for service {}: {}", base::text::quote(name), ports.error().message()),
            ports.error()));
      }
      out.insert(out.end(), ports->begin(), ports->end());
    }
  }
  return sortAndDeduplicateComposePorts(std::move(out));
}

base::Result<std::vector<ComposeServicePort>> loadProjectComposeServices(const base::Context& ctx,
                                                                         std::string_view composeFile) {
  // The only look at ctx: once the first command has started, a cancellation no longer stops the
  // later routes.
  if (auto err = ctx.err()) return base::fail(std::move(*err));
  const std::string file(composeFile);
  const std::string dir = base::path::dir(file);
  // Compose interpolates the file from the environment: the console's own
  // secrets stay out of it.
  const std::vector<std::string> env = stripSensitiveGitEnv(processEnvironment());
  auto run = [&](std::string_view program, const std::vector<std::string>& args) {
    return runBufferedCommandResultWithStdinAndEnvDisplay(dir, program, args, kServiceDetectionTimeout, "",
                                                          std::nullopt, env, program, args);
  };
  // Indexed in the order of the four routes and of the final message. An entry is set only when a
  // route gives no text at all; text that does not parse leaves it false.
  bool failed[4] = {false, false, false, false};

  auto json = run("docker", {"compose", "-f", file, "config", "--format", "json"});
  if (json.error) {
    failed[0] = true;
  } else if (auto ports = parseComposeServicePorts(json.output)) {
    // An empty list is a success too, so a project without published ports ends here and the later
    // routes are not tried.
    return ports;
  }
  auto yaml = run("docker", {"compose", "-f", file, "config"});
  if (yaml.error) {
    failed[1] = true;
  } else if (auto ports = parseComposeYAMLServicePorts(yaml.output)) {
    return ports;
  }
  auto legacy = run("docker-compose", {"-f", file, "config"});
  if (legacy.error) {
    failed[2] = true;
  } else if (auto ports = parseComposeYAMLServicePorts(legacy.output)) {
    return ports;
  }
  // Read as written, with no variables filled in: "${PORT}:80" yields target 80 and published port
  // 0.
  auto content = base::fsx::readFile(file);
  if (!content) {
    failed[3] = true;
  } else if (auto ports = parseComposeYAMLServicePorts(*content)) {
    return ports;
  }
  return base::fail(fmt::format("Compose service detection failed (json={}, yaml={}, legacy={}, file={})", failed[0],
                                failed[1], failed[2], failed[3]));
}

}  // namespace tolvane
