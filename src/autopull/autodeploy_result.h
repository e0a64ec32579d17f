// The outcome of one automatic deployment and of each command it ran, as
// the auto-pull run carries it, the runtime view shows it and the deploy
// event records it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace tolvane {

// One command of a deployment.
struct AutoDeployStep {
  std::string Name;     // "custom step 2", "validated Compose rebuild", "Go build", ...
  std::string Command;  // as shown to users; may be empty
  std::string Status;   // "SUCCESS" or "FAILED"
  std::string Output;   // the summarised output, or the failure text
  int64_t Duration = 0;  // milliseconds
};

// One deployment. `Status` starts "FAILED" and becomes "SUCCESS" only once
// the deployed commit has been recorded.
struct autoDeployResult {
  std::string Status = "FAILED";
  std::string Message;
  std::string Commit;
  std::string DetectedStack;
  std::vector<std::string> ChangedFiles;       // sorted, at most 2000
  std::vector<std::string> DependencyChanges;  // sorted
  bool RepairAttempted = false;
  std::vector<AutoDeployStep> Steps;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::AutoDeployStep> {
  using T = tolvane::AutoDeployStep;
  static constexpr auto list =
      std::make_tuple(field("name", &T::Name), field("command", &T::Command, omitEmpty), field("status", &T::Status),
                      field("output", &T::Output, omitEmpty), field("duration_ms", &T::Duration, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::autoDeployResult> {
  using T = tolvane::autoDeployResult;
  static constexpr auto list = std::make_tuple(
      field("status", &T::Status), field("message", &T::Message), field("commit", &T::Commit),
      field("detected_stack", &T::DetectedStack, omitEmpty), field("changed_files", &T::ChangedFiles, omitEmpty),
      field("dependency_changes", &T::DependencyChanges, omitEmpty), field("repair_attempted", &T::RepairAttempted),
      field("steps", &T::Steps, omitEmpty));
};
