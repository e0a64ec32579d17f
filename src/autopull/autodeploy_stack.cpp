/*
 * Looks up marker names directly under a project root and collects a label for each stack found,
 * then joins the labels into one string.
 */
#include "autopull/autodeploy_stack.h"

#include <sys/stat.h>

#include <vector>

#include "docker/compose_discovery.h"

namespace tolvane {

bool regularFile(std::string_view path) {
  struct stat st{};
  // The lstat result is tested first, so st is read only after it was filled.
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string detectAutoDeployStack(std::string_view root) {
  const std::string base(root);
  const auto marker = [&](std::string_view name) { return regularFile(base + "/" + std::string(name)); };
  // The views point at string literals, so nothing here can dangle.
  std::vector<std::string_view> labels;
  if (auto compose = discoverProjectComposeFile(root); compose && !compose->path.empty()) labels.push_back("Compose");
  // Decides two labels: with both artisan and composer.json present, only Laravel is added.
  const bool artisan = marker("artisan");
  if (artisan) labels.push_back("Laravel");
  if (!artisan && marker("composer.json")) labels.push_back("PHP/Composer");
  if (marker("package.json")) labels.push_back("Node.js");
  if (marker("requirements.txt") || marker("pyproject.toml")) labels.push_back("Python");
  if (marker("go.mod")) labels.push_back("Go");
  if (marker("Cargo.toml")) labels.push_back("Rust");
  if (labels.empty()) return "Unknown";
  std::string out;
  for (std::string_view label : labels) {
    if (!out.empty()) out += " + ";
    out += label;
  }
  return out;
}

}  // namespace tolvane
