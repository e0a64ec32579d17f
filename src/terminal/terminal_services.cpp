/*
 * Keeps the installed functions as one immutable set behind a mutex and replaces it whole, so a
 * caller works on with the set it fetched even after a replacement.
 */
#include "terminal/terminal_services.h"

#include <mutex>

namespace tolvane {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const TerminalServices> services = std::make_shared<const TerminalServices>();
};

Installed& installed() {
  static Installed* i = new Installed;  // never destroyed: streams may outlive main
  return *i;
}

}  // namespace

void setTerminalServices(TerminalServices services) {
  // Built before locking, to keep the allocation outside the lock.
  auto next = std::make_shared<const TerminalServices>(std::move(services));
  std::lock_guard lock(installed().mu);
  installed().services = std::move(next);
}

std::shared_ptr<const TerminalServices> terminalServices() {
  std::lock_guard lock(installed().mu);
  return installed().services;
}

}  // namespace tolvane
