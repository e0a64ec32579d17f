#include "server/config_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/path/path.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "git/dotenv.h"
#include "server/config_json.h"

namespace tolvane {
namespace {

struct Config {
  AppConfig app;
  CloudflareConfig cloudflare;
  RoleTable roles;
  terminalCommandRules rules = defaultTerminalCommandRules();
};

Config& config() {
  static Config c;
  return c;
}

// The whole file, or nothing when it cannot be opened or read (a directory
// opens but fails to read).
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

RoleTable defaultRoleTable() {
  return {
      {"admin",
       {"Administrator",
        {"index:read", "index:write", "shell:read", "shell:write", "file:read", "file:write", "git:read",
         "git:write", "system:read", "system:write", "scheduler:read", "scheduler:write", "daemon:read",
         "daemon:write", "operations:read", "reports:read", "domain:read", "domain:write", "autopull:manage"}}},
      {"developer",
       {"Developer", {"index:read", "index:write", "shell:read", "shell:write", "file:read", "file:write"}}},
      {"viewer", {"Viewer", {"index:read", "index:write", "shell:read", "file:read"}}},
      {"operator", {"Operator", {"scheduler:read", "daemon:read", "operations:read", "reports:read"}}},
  };
}

terminalCommandRules defaultTerminalCommandRules() {
  return {{"pwd", "ls", "cat", "head", "tail", "stat", "du", "wc", "find", "git", "docker", "docker-compose", "sudo",
           "nano", "ping", "htop", "mkdir", "touch", "cp", "mv", "rm"},
          {}};
}

const AppConfig& appConfig() { return config().app; }
const CloudflareConfig& cloudflareConfig() { return config().cloudflare; }
const RoleTable& roleTable() { return config().roles; }
const terminalCommandRules& globalTerminalCommandRules() { return config().rules; }
void setManagedRootPath(std::string path) { config().app.RootPath = std::move(path); }

std::string appEnv(std::string_view name) {
  auto v = lookupAppEnv(name);
  return v ? std::string(base::text::trimSpace(*v)) : std::string();
}

std::string envString(std::string_view name, std::string_view def) {
  auto v = lookupAppEnv(name);
  return v ? std::string(base::text::trimSpace(*v)) : std::string(def);
}

base::Result<int> envPort(std::string_view name, int def) {
  const std::string v = envString(name, "");
  if (v.empty()) return def;
  auto n = base::text::parseInt64(v);
  if (!n || *n < 1 || *n > 65535) return base::fail(fmt::format("{} must be a valid TCP port", name));
  return static_cast<int>(*n);
}

bool envBool(std::string_view name, bool def) {
  auto raw = lookupAppEnv(name);
  if (!raw) return def;
  auto parsed = base::text::parseBool(base::text::trimSpace(*raw));
  if (parsed) return *parsed;
  base::log::printf("config: invalid {}={}, using {}", name, base::text::quote(*raw), def);
  return def;
}

void loadDotEnv(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return;
  for (const auto& [name, value] : parseDotEnv(*content)) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

std::string systemdUnitPath() {
  std::string v = appEnv("TOLVANE_SYSTEMD_UNIT_PATH");
  return v.empty() ? base::path::join({"/etc/systemd/system", "tolvane.service"}) : v;
}

std::string systemdEnvPath() {
  std::string v = appEnv("TOLVANE_SYSTEMD_ENV_PATH");
  return v.empty() ? base::path::join({"/etc/tolvane", "tolvane.env"}) : v;
}

base::Result<> loadEnvironmentConfig() {
  auto port = envPort("TOLVANE_SMTP_PORT", 0);
  if (!port) return base::fail(port.error());

  Config& c = config();
  AppConfig app;
  app.AppName = envString("TOLVANE_APP_NAME", "Quendrill Manager");
  app.Version = envString("TOLVANE_APP_VERSION", kCompiledVersion);
  app.AdminEmail = envString("TOLVANE_ADMIN_EMAIL", "");
  app.RootPath = envString("TOLVANE_ROOT_PATH", ".");
  app.SMTP.Host = envString("TOLVANE_SMTP_HOST", "");
  app.SMTP.Port = *port;
  app.SMTP.Username = envString("TOLVANE_SMTP_USERNAME", "");
  app.SMTP.Password = envString("TOLVANE_SMTP_PASSWORD", "");
  app.SMTP.FromEmail = envString("TOLVANE_SMTP_FROM_EMAIL", "");
  c.app = std::move(app);

  c.cloudflare = CloudflareConfig{envString("TOLVANE_CLOUDFLARE_API_TOKEN", ""),
                                  envString("TOLVANE_CLOUDFLARE_ZONE_ID", ""),
                                  envString("TOLVANE_CLOUDFLARE_RECORD_NAME", "")};

  c.roles = defaultRoleTable();
  if (auto r = parseJSONEnv("TOLVANE_ROLES_JSON", c.roles); !r) return r;
  if (c.roles.empty()) return base::fail("TOLVANE_ROLES_JSON must define at least one role");
  if (!c.roles.contains("admin")) return base::fail("TOLVANE_ROLES_JSON must define the admin role");

  c.rules = defaultTerminalCommandRules();
  if (auto r = parseJSONEnv("TOLVANE_TERMINAL_COMMAND_RULES_JSON", c.rules); !r) return r;
  if (c.rules.Allow.empty()) {
    return base::fail("TOLVANE_TERMINAL_COMMAND_RULES_JSON must include at least one allowed command");
  }
  return {};
}

void warnAboutLegacyEnvNames() {
  const auto pairs = legacyEnvNames();
  if (pairs.empty()) return;
  base::log::printf(
      "startup: WARNING {} environment variable(s) still use the deprecated {} prefix. They work today but will "
      "stop being read in a future release:",
      pairs.size(), kLegacyEnvPrefix);
  for (const auto& [legacy, current] : pairs) base::log::printf("startup:   {}  ->  {}", legacy, current);
  base::log::printf("startup:   Rename them in your .env and in {}, then restart.", systemdEnvPath());
}

}  // namespace tolvane
