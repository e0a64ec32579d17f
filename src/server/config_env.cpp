/*
 * Fills one process-wide settings object from the environment, which the accessors then hand out
 * by reference. The SMTP port is checked before anything is stored and the role settings are
 * loaded last, so a role failure returns with the application and Cloudflare values already
 * replaced.
 */
#include "server/config_env.h"

#include "server/env.h"
#include "server/roles.h"
#include "server/version.h"

namespace tolvane {
namespace {

struct Config {
  AppConfig app;
  CloudflareConfig cloudflare;
};

// The object is assigned in place and never recreated, so references from the accessors stay valid
// and show later changes.
Config& config() {
  static Config c;
  return c;
}

}  // namespace

const AppConfig& appConfig() { return config().app; }
const CloudflareConfig& cloudflareConfig() { return config().cloudflare; }
void setManagedRootPath(std::string path) { config().app.RootPath = std::move(path); }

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
  // Replaces `RootPath` too, so `setManagedRootPath` has to come after loading.
  c.app = std::move(app);

  c.cloudflare = CloudflareConfig{envString("TOLVANE_CLOUDFLARE_API_TOKEN", ""),
                                  envString("TOLVANE_CLOUDFLARE_ZONE_ID", ""),
                                  envString("TOLVANE_CLOUDFLARE_RECORD_NAME", "")};

  return loadRoleSettings();
}

}  // namespace tolvane
