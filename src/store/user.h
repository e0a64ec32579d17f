// The account record held in the in-memory user snapshot and stored by the
// store. Its JSON names are also the format of the legacy users file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "store/records.h"

namespace tolvane {

struct User : CapabilityLevels {
  std::string Username;
  // Input only (the legacy users file); always empty in the snapshot.
  std::string Password;
  // The stored hash; never serialised.
  std::string PasswordHash;
  std::string Role;
  std::string Email;
  bool Enabled = false;
  bool AWSWhitelistEnabled = false;
  std::string DomainAccessMode;
  std::vector<std::string> DomainNames;
  std::string DomainAccessLevel;
  // Absent: the user follows the global terminal command rules. Present,
  // even empty: the user's own list replaces them.
  std::optional<std::vector<std::string>> TerminalCmdAllow;
  std::optional<std::vector<std::string>> TerminalCmdDeny;
  // Assignments ordered by project name; administrators get every project.
  std::vector<RepositoryConfig> Repositories;

  bool operator==(const User&) const = default;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::User> {
  using T = tolvane::User;
  static constexpr auto list = std::tuple_cat(
      std::make_tuple(field("username", &T::Username), field("password", &T::Password, omitEmpty),
                      field("role", &T::Role), field("email", &T::Email), field("enabled", &T::Enabled),
                      field("aws_whitelist_enabled", &T::AWSWhitelistEnabled),
                      field("domain_access_mode", &T::DomainAccessMode), field("domain_names", &T::DomainNames),
                      field("domain_access_level", &T::DomainAccessLevel)),
      tolvane::kCapabilityLevelFields,
      std::make_tuple(field("terminal_cmd_allow", &T::TerminalCmdAllow, omitEmpty),
                      field("terminal_cmd_deny", &T::TerminalCmdDeny, omitEmpty),
                      field("repositories", &T::Repositories)));
};
