// Reading the generic JSON of Docker's answers and of clients' bodies, as
// the proxy's checks need it: members matched exactly, a value of another
// type read as absent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace tolvane::dockerproxy_internal {

// The text of member `key`, "" when absent or not text.
std::string textAt(const base::json::Value& obj, std::string_view key);
// Member `key` is the JSON value true.
bool trueAt(const base::json::Value& obj, std::string_view key);
// Member `key` when it is an object, else nullptr.
const base::json::Value* objectAt(const base::json::Value& obj, std::string_view key);
// A label map read from an object (a non-text value reads as "").
std::map<std::string, std::string> labelsOf(const base::json::Value* obj);
// `segment` escaped for one path segment ("/" escaped too).
std::string escapeSegment(std::string_view segment);
// A copy of `obj` with member `key` set to `value` (replaced in place, or
// appended).
base::json::Value withMember(const base::json::Value& obj, std::string_view key, base::json::Value value);

// How the members of one object the proxy reads may be spelled: the names
// read there, and the objects inside it that are read too (by member, by
// each item of an array member, by each value of a map member).
struct MemberSchema {
  std::vector<std::string_view> names;
  std::vector<std::pair<std::string_view, const MemberSchema*>> objects;
  std::vector<std::pair<std::string_view, const MemberSchema*>> arrayItems;
  std::vector<std::pair<std::string_view, const MemberSchema*>> mapValues;
};

// The Engine matches member names without regard to case while the checks
// match them exactly, so a spelling the checks miss could still take
// effect. Refuses a member name with a non-ASCII character, or two members
// whose names are equal ignoring case; renames a member equal (ignoring
// ASCII case) to a name the schema reads to that spelling; does the same
// inside the nested objects the schema names. Keys of maps (labels,
// options, network names) are left as they are. The error carries no text
// of its own: callers answer with their invalid-request text.
bool canonicalMembers(const base::json::Value& in, const MemberSchema& schema, base::json::Value& out);

extern const MemberSchema kContainerCreateSchema;
extern const MemberSchema kExecCreateSchema;
extern const MemberSchema kNetworkCreateSchema;
extern const MemberSchema kVolumeCreateSchema;
extern const MemberSchema kNetworkAttachSchema;

}  // namespace tolvane::dockerproxy_internal
