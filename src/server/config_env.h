// The console's application settings, read once from the environment at
// start-up (after the dotenv files): name and version, administrator
// address, managed root, SMTP and Cloudflare. The values built here are
// written only on the main thread before any other thread starts, and read
// without locks after.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane {

struct SMTPConfig {
  std::string Host;
  int Port = 0;  // 0: not set
  std::string Username;
  std::string Password;
  std::string FromEmail;
};

struct AppConfig {
  std::string AppName;
  std::string Version;
  std::string AdminEmail;
  std::string RootPath;
  SMTPConfig SMTP;
};

struct CloudflareConfig {
  std::string APIToken;
  std::string ZoneID;
  std::string RecordName;
};

// The process-wide values; empty before `loadEnvironmentConfig`.
const AppConfig& appConfig();
const CloudflareConfig& cloudflareConfig();

// Replaces the managed root with the one start-up prepared. Start-up only.
void setManagedRootPath(std::string path);

// Builds AppConfig, CloudflareConfig and then, through `loadRoleSettings`,
// the role table and the command rules. The first failure returns at once:
// a bad SMTP port, then the role settings' refusals.
base::Result<> loadEnvironmentConfig();

}  // namespace tolvane
