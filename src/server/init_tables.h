// The fixed values the console shares across subsystems: the regular
// expressions (compiled once, here), the constant lookup tables and the
// limits of the request limiters. Nothing here reads the environment.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tolvane {

// The shared patterns (RE2 syntax; a pattern without ^ and $ matches
// anywhere).
enum class SharedPattern {
  rdsSecurityGroup,        // ^sg-[0-9a-fA-F]{8,17}$
  awsRegion,               // ^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$
  ec2SecurityGroup,        // ^sg-[0-9a-fA-F]{8,17}$
  digitalOceanFirewall,    // a UUID of versions 1 to 5
  cloudInstanceName,       // Proxmox node and Lightsail instance names
  daemonUnitName,          // ^[a-zA-Z0-9_.@-]+\.service$
  nginxDomain,             // fully qualified domain, lower case
  nginxUpstreamHost,       // host of an upstream URL
  nginxUploadSize,         // ^[0-9]+[kKmMgG]?$
  nginxUpstreamNumber,     // ^[0-9]{1,10}$
  nginxFailTimeout,        // ^[0-9]{1,10}(ms|s|m|h|d)?$
  mobileNumber,            // ^\+[1-9][0-9]{6,14}$
  mobileNumberSeparators,  // [\s\-().]
  reportDate,              // ^\d{4}-\d{2}-\d{2}$
  accountName,             // ^[a-z_][a-z0-9_-]*[$]?$
  dockerAPIVersionPrefix,  // ^/v[0-9]+\.[0-9]+
  releaseVersion,          // major.minor[.patch][-pre][+build]
  numericIdentifier,       // ^\d+$
};

// The compiled pattern; compiled on first use, once, and safe to share.
const re2::RE2& sharedPattern(SharedPattern p);
// True when the pattern matches somewhere in `text`.
bool matchesPattern(SharedPattern p, std::string_view text);
// `text` with every match replaced by `rewrite`.
std::string replaceAllPattern(SharedPattern p, std::string_view text, std::string_view rewrite);

// Page key to the permissions of which one suffices.
const std::map<std::string, std::vector<std::string>>& protectedAppPages();
// Directory names not descended into when looking for git repositories.
inline constexpr std::array<std::string_view, 6> kRepositoryDiscoverySkips = {".git", ".next", "build", "dist",
                                                                              "node_modules", "vendor"};
// Directory names not descended into when looking for Compose files.
inline constexpr std::array<std::string_view, 9> kComposeDiscoverySkips = {
    ".cache", ".git", ".next", "build", "coverage", "dist", "node_modules", "target", "vendor"};
// The known operations event types.
inline constexpr std::array<std::string_view, 19> kOperationsEventTypes = {
    "task.run.started", "task.run.finished", "task.notify",      "task.exec.repair", "daemon.start",
    "daemon.stop",      "daemon.restart",    "daemon.reload",    "daemon.exit",      "daemon.supervisor.restart",
    "daemon.crashloop", "daemon.exec.repair", "report.daily",    "git.operation",    "git.lock.cleared",
    "git.auth",         "git.autopull",      "git.autodeploy",   "git.autodeploy.notify"};
// Docker's built-in networks.
inline constexpr std::array<std::string_view, 4> kDockerBuiltinNetworks = {"bridge", "host", "none", "default"};
// The Compose subcommands that project command rules know.
inline constexpr std::array<std::string_view, 21> kComposeSubcommands = {
    "up", "down", "ps", "images", "logs", "start", "stop", "restart", "pull", "build", "rm",
    "kill", "pause", "unpause", "exec", "top", "cp", "attach", "wait", "port", "ls"};
// The Docker operations (the words after "docker", separated by commas)
// that a command rule for each Compose verb allows through a project's
// Docker proxy. "run" and "create" use the row of "up".
struct composeVerbOperations {
  std::string_view verb;
  std::string_view operations;
};
inline constexpr std::array<composeVerbOperations, 21> composeVerbDockerOperations = {{
    {"up",
     "ps,inspect,images,run,start,stop,rm,wait,logs,attach,pull,build,network ls,network inspect,network create,"
     "network connect,network disconnect,volume ls,volume inspect,volume create"},
    {"down", "ps,inspect,stop,kill,rm,network ls,network inspect,network rm,volume ls,volume inspect,volume rm"},
    {"ps", "ps,inspect"},
    {"images", "ps,inspect,images"},
    {"logs", "ps,inspect,logs"},
    {"start", "ps,inspect,start,wait"},
    {"stop", "ps,inspect,stop"},
    {"restart", "ps,inspect,restart,stop,start,wait"},
    {"pull", "ps,inspect,images,pull"},
    {"build", "inspect,images,build"},
    {"rm", "ps,inspect,stop,kill,rm"},
    {"kill", "ps,inspect,kill"},
    {"pause", "ps,inspect,pause"},
    {"unpause", "ps,inspect,unpause"},
    {"exec", "ps,inspect,exec"},
    {"top", "ps,inspect,top"},
    {"cp", "ps,inspect,cp"},
    {"attach", "ps,inspect,attach,logs"},
    {"wait", "ps,inspect,wait"},
    {"port", "ps,inspect"},
    {"ls", "ps"},
}};

// Attempts allowed within a window, per key.
struct LimiterParams {
  int attempts;
  std::chrono::minutes window;
};
inline constexpr LimiterParams kSignInLimit{10, std::chrono::minutes(15)};
inline constexpr LimiterParams kOTPVerifyLimit{15, std::chrono::minutes(15)};
inline constexpr LimiterParams kOTPIssueLimit{10, std::chrono::minutes(15)};
inline constexpr LimiterParams kForgotCredentialsLimit{5, std::chrono::minutes(15)};
inline constexpr LimiterParams kPasswordResetLimit{15, std::chrono::minutes(15)};

}  // namespace tolvane
