#include "dockerproxy/docker_json.h"

#include <fmt/format.h>

#include "base/text/strings.h"

namespace tolvane::dockerproxy_internal {

using base::json::Value;

std::string textAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  auto s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

bool trueAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  auto b = v != nullptr ? v->asBool() : std::nullopt;
  return b && *b;
}

const Value* objectAt(const Value& obj, std::string_view key) {
  const Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->isObject() ? v : nullptr;
}

std::map<std::string, std::string> labelsOf(const Value* obj) {
  std::map<std::string, std::string> out;
  if (obj == nullptr || !obj->isObject()) return out;
  for (const auto& [k, v] : obj->members()) {
    auto s = v.asString();
    out[k] = s ? std::string(*s) : std::string();
  }
  return out;
}

std::string escapeSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == ':' || c == '@' || c == '$' || c == '&' || c == '+' || c == '=' || c == ',' ||
        c == ';') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Value withMember(const Value& obj, std::string_view key, Value value) {
  Value out = obj.isObject() ? obj : Value::object();
  out.set(std::string(key), std::move(value));
  return out;
}

namespace {

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <class List>
const MemberSchema* lookup(const List& list, std::string_view name) {
  for (const auto& [n, s] : list) {
    if (n == name) return s;
  }
  return nullptr;
}

}  // namespace

bool canonicalMembers(const Value& in, const MemberSchema& schema, Value& out) {
  if (!in.isObject()) {
    out = in;
    return true;
  }
  const auto& members = in.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!asciiOnly(members[i].first)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (base::text::equalFold(members[i].first, members[j].first)) return false;
    }
  }
  out = Value::object();
  for (const auto& [key, value] : members) {
    std::string name = key;
    for (auto known : schema.names) {
      if (base::text::equalFold(key, known)) name = std::string(known);
    }
    Value v;
    if (const MemberSchema* nested = lookup(schema.objects, name); nested != nullptr && value.isObject()) {
      if (!canonicalMembers(value, *nested, v)) return false;
    } else if (const MemberSchema* item = lookup(schema.arrayItems, name); item != nullptr && value.isArray()) {
      v = Value::array();
      for (const auto& it : value.items()) {
        Value c;
        if (!canonicalMembers(it, *item, c)) return false;
        v.push(std::move(c));
      }
    } else if (const MemberSchema* each = lookup(schema.mapValues, name); each != nullptr && value.isObject()) {
      v = Value::object();
      for (const auto& [k, mv] : value.members()) {
        Value c;
        if (!canonicalMembers(mv, *each, c)) return false;
        v.set(k, std::move(c));
      }
    } else {
      v = value;
    }
    out.set(std::move(name), std::move(v));
  }
  return true;
}

namespace {

const MemberSchema kDriverConfig{.names = {"Name", "Options"}};
const MemberSchema kVolumeOptions{.names = {"NoCopy", "Labels", "DriverConfig", "Subpath"},
                                  .objects = {{"DriverConfig", &kDriverConfig}}};
const MemberSchema kMount{.names = {"Type", "Source", "Target", "ReadOnly", "VolumeOptions", "BindOptions"},
                          .objects = {{"VolumeOptions", &kVolumeOptions}}};
const MemberSchema kHostConfig{
    .names = {"Privileged", "PublishAllPorts", "Runtime", "CgroupParent", "Sysctls", "CapAdd", "Devices",
              "DeviceRequests", "DeviceCgroupRules", "SecurityOpt", "VolumesFrom", "Links", "NetworkMode", "PidMode",
              "IpcMode", "UTSMode", "UsernsMode", "CgroupnsMode", "Binds", "Mounts", "VolumeDriver", "AutoRemove",
              "MaskedPaths", "ReadonlyPaths"},
    .arrayItems = {{"Mounts", &kMount}}};
const MemberSchema kEndpoint{.names = {"NetworkID", "Aliases", "IPAMConfig", "Links", "DriverOpts"}};
const MemberSchema kNetworking{.names = {"EndpointsConfig"}, .mapValues = {{"EndpointsConfig", &kEndpoint}}};
const MemberSchema kIPAMConfig{.names = {"Subnet", "IPRange", "Gateway", "AuxiliaryAddresses"}};
const MemberSchema kIPAM{.names = {"Driver", "Config", "Options"}, .arrayItems = {{"Config", &kIPAMConfig}}};

}  // namespace

const MemberSchema kContainerCreateSchema{.names = {"Image", "Labels", "HostConfig", "NetworkingConfig"},
                                          .objects = {{"HostConfig", &kHostConfig},
                                                      {"NetworkingConfig", &kNetworking}}};
const MemberSchema kExecCreateSchema{.names = {"Privileged", "Cmd", "User", "Tty"}};
const MemberSchema kNetworkCreateSchema{
    .names = {"Name", "Driver", "Scope", "Internal", "Attachable", "Ingress", "ConfigOnly", "ConfigFrom", "Options",
              "IPAM", "EnableIPv6", "Labels", "CheckDuplicate"},
    .objects = {{"IPAM", &kIPAM}}};
const MemberSchema kVolumeCreateSchema{.names = {"Name", "Driver", "DriverOpts", "Labels"}};
const MemberSchema kNetworkAttachSchema{.names = {"Container", "EndpointConfig", "Force"},
                                        .objects = {{"EndpointConfig", &kEndpoint}}};

}  // namespace tolvane::dockerproxy_internal
