// The project records of the store, a user's assignment to a project and the
// administrators' view of an account. Their JSON names are also those of the
// legacy users file and of the administrators' API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace tolvane {

// A user's rights in one project: each access is "none", "read" or "write";
// once normalised the global access is "read" or "write", and a global
// "write" means "write" for the other three.
struct ProjectPermissions {
  int64_t ProjectID = 0;
  std::string GlobalAccess;
  std::string FileAccess;
  std::string GitAccess;
  std::string DockerAccess;

  bool operator==(const ProjectPermissions&) const = default;
};

// One project assignment of a user.
struct RepositoryConfig {
  std::string GitRepo;
  std::string DefaultBranch;
  std::string ProjectRootPath;
  std::string ProjectName;
  ProjectPermissions Permissions;

  bool operator==(const RepositoryConfig&) const = default;
};

// One row of `projects`.
struct ProjectRecord {
  int64_t ID = 0;
  std::string GitRepo;
  std::string DefaultBranch;
  std::string ActiveBranch;
  std::string ProjectRootPath;
  std::string ProjectName;
  bool ComposeAutoStart = false;
  bool AutoPull = false;
  std::string AutoPullEnabledBy;
  bool AutoDeploy = false;
  std::string AutoDeployMode;
  std::string AutoDeployScript;
  // Absent (nullopt) when none are stored.
  std::optional<std::vector<std::string>> AutoDeployNotifyEmails;
  std::string AutoDeployLastCommit;

  bool operator==(const ProjectRecord&) const = default;

  // The assignment form of this project with all four accesses "write".
  RepositoryConfig repositoryConfig() const {
    return RepositoryConfig{GitRepo, DefaultBranch, ProjectRootPath, ProjectName,
                            ProjectPermissions{ID, "write", "write", "write", "write"}};
  }
};

// The eight capability levels of an account. The records that carry them
// embed this struct, so the levels are declared once; on the wire they stay
// flat members of each record (kCapabilityLevelFields).
struct CapabilityLevels {
  std::string SchedulerAccess;
  std::string DaemonAccess;
  std::string OperationsAccess;
  std::string ReportsAccess;
  std::string TerminalAccess;
  std::string FilesAccess;
  std::string AutopullAccess;
  std::string VolumeAccess;

  bool operator==(const CapabilityLevels&) const = default;
};

// How the administrators' API shows one account. Every member is always
// written; there is no password or hash.
struct AdminUserRecord : CapabilityLevels {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Role;
  bool Enabled = false;
  bool AWSWhitelistEnabled = false;
  std::string DomainAccessMode;
  // Null when a non-administrator has no domains.
  std::optional<std::vector<std::string>> DomainNames;
  std::string DomainAccessLevel;
  // Null when the user has no personal list.
  std::optional<std::vector<std::string>> TerminalCmdAllow;
  std::optional<std::vector<std::string>> TerminalCmdDeny;
  std::vector<std::string> Permissions;
  std::vector<int64_t> ProjectIDs;
  std::vector<tolvane::ProjectPermissions> ProjectPermissions;
  std::vector<ProjectRecord> Projects;

  bool operator==(const AdminUserRecord&) const = default;
};

}  // namespace tolvane

namespace tolvane {

// The JSON members of CapabilityLevels, in their order on the wire; a record
// that embeds the struct splices them into its own list with std::tuple_cat.
inline constexpr auto kCapabilityLevelFields = std::make_tuple(
    base::json::field("scheduler_access", &CapabilityLevels::SchedulerAccess),
    base::json::field("daemon_access", &CapabilityLevels::DaemonAccess),
    base::json::field("operations_access", &CapabilityLevels::OperationsAccess),
    base::json::field("reports_access", &CapabilityLevels::ReportsAccess),
    base::json::field("terminal_access", &CapabilityLevels::TerminalAccess),
    base::json::field("files_access", &CapabilityLevels::FilesAccess),
    base::json::field("autopull_access", &CapabilityLevels::AutopullAccess),
    base::json::field("volume_access", &CapabilityLevels::VolumeAccess));

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ProjectPermissions> {
  using T = tolvane::ProjectPermissions;
  static constexpr auto list = std::make_tuple(
      field("project_id", &T::ProjectID, omitEmpty), field("global_access", &T::GlobalAccess),
      field("file_access", &T::FileAccess), field("git_access", &T::GitAccess),
      field("docker_access", &T::DockerAccess));
};

template <>
struct tolvane::base::json::Fields<tolvane::RepositoryConfig> {
  using T = tolvane::RepositoryConfig;
  static constexpr auto list = std::make_tuple(
      field("git_repo", &T::GitRepo), field("default_branch", &T::DefaultBranch),
      field("project_root_path", &T::ProjectRootPath), field("project_name", &T::ProjectName),
      field("permissions", &T::Permissions));
};

template <>
struct tolvane::base::json::Fields<tolvane::ProjectRecord> {
  using T = tolvane::ProjectRecord;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("git_repo", &T::GitRepo), field("default_branch", &T::DefaultBranch),
      field("active_branch", &T::ActiveBranch), field("project_root_path", &T::ProjectRootPath),
      field("project_name", &T::ProjectName), field("compose_auto_start", &T::ComposeAutoStart),
      field("auto_pull", &T::AutoPull), field("auto_pull_enabled_by", &T::AutoPullEnabledBy),
      field("auto_deploy", &T::AutoDeploy), field("auto_deploy_mode", &T::AutoDeployMode),
      field("auto_deploy_script", &T::AutoDeployScript, omitEmpty),
      field("auto_deploy_notify_emails", &T::AutoDeployNotifyEmails, omitEmpty),
      field("auto_deploy_last_commit", &T::AutoDeployLastCommit, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::AdminUserRecord> {
  using T = tolvane::AdminUserRecord;
  static constexpr auto list = std::tuple_cat(
      std::make_tuple(field("id", &T::ID), field("username", &T::Username), field("email", &T::Email),
                      field("role", &T::Role), field("enabled", &T::Enabled),
                      field("aws_whitelist_enabled", &T::AWSWhitelistEnabled),
                      field("domain_access_mode", &T::DomainAccessMode), field("domain_names", &T::DomainNames),
                      field("domain_access_level", &T::DomainAccessLevel)),
      tolvane::kCapabilityLevelFields,
      std::make_tuple(field("terminal_cmd_allow", &T::TerminalCmdAllow),
                      field("terminal_cmd_deny", &T::TerminalCmdDeny), field("permissions", &T::Permissions),
                      field("project_ids", &T::ProjectIDs), field("project_permissions", &T::ProjectPermissions),
                      field("projects", &T::Projects)));
};
