// Registered daemons (the daemons table): systemd units the console only
// controls, and executables it starts and supervises itself. The queries
// are free functions on the shared store, safe from any thread; the
// database settles concurrent writers.
//
// Failures are the driver's errors, except errStoreNotFound for an absent
// row and the normalised "record already exists" for a unit name that is
// already registered (insert and update).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/sql/sql.h"
#include "store/user_store.h"

namespace tolvane {

// One row of daemons, and the API's reply record. A non-empty
// ExecutablePath makes it an executable daemon; without one it is a unit.
struct Daemon {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string UnitName;          // "<name>.service", unique
  std::string SourceType;        // "existing" or "upload"; empty for units
  std::string TargetKind;        // "script" or "binary"; empty for units
  std::string ExecutablePath;    // resolved; empty for units
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;  // resolved; empty means the executable's directory
  // Started with the console, relaunched after an unplanned exit, shown as
  // enabled (executable daemons only; a unit only stores it).
  bool Managed = true;
  std::string CreatedBy;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The body of create and update; checked by the daemon API.
struct DaemonRequest {
  std::string Name;
  std::string Description;
  std::string UnitName;
  std::string SourceType;
  std::string TargetKind;
  std::string ExecutablePath;
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;
  std::optional<bool> Managed;  // absent means true
};

// Reads a row selected with the daemon columns in their fixed order (the
// .cpp's kDaemonColumns). A NULL or empty arguments column reads as no
// arguments; text that is not a JSON list of strings is the error.
base::Result<Daemon> scanDaemon(const base::sql::Row& row);

// Inserts the daemon (its id, creation and update times are ignored) and
// returns the new id. No arguments are stored as the JSON text null.
base::Result<int64_t> CreateDaemon(const base::Context& ctx, const SQLUserStore& store, const Daemon& daemon);
// The daemon, or errStoreNotFound.
base::Result<Daemon> GetDaemon(const base::Context& ctx, const SQLUserStore& store, int64_t id);
// Every daemon ordered by name (the database's text order), then id.
base::Result<std::vector<Daemon>> ListDaemons(const base::Context& ctx, const SQLUserStore& store);
// Replaces every field but the creator and creation time and stamps the
// update time. errStoreNotFound for an absent row; an update that changes
// nothing succeeds.
base::Result<void> UpdateDaemon(const base::Context& ctx, const SQLUserStore& store, int64_t id,
                                const Daemon& daemon);
// Deletes the row; errStoreNotFound when there was none.
base::Result<void> DeleteDaemon(const base::Context& ctx, const SQLUserStore& store, int64_t id);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::Daemon> {
  using T = tolvane::Daemon;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("name", &T::Name), field("description", &T::Description),
      field("unit_name", &T::UnitName), field("source_type", &T::SourceType, omitEmpty),
      field("target_kind", &T::TargetKind, omitEmpty), field("executable_path", &T::ExecutablePath, omitEmpty),
      field("arguments", &T::Arguments, omitEmpty), field("working_directory", &T::WorkingDirectory, omitEmpty),
      field("managed", &T::Managed), field("created_by", &T::CreatedBy), field("created_at", &T::CreatedAt),
      field("updated_at", &T::UpdatedAt));
};

template <>
struct tolvane::base::json::Fields<tolvane::DaemonRequest> {
  using T = tolvane::DaemonRequest;
  static constexpr auto list = std::make_tuple(
      field("name", &T::Name), field("description", &T::Description), field("unit_name", &T::UnitName),
      field("source_type", &T::SourceType), field("target_kind", &T::TargetKind),
      field("executable_path", &T::ExecutablePath), field("arguments", &T::Arguments),
      field("working_directory", &T::WorkingDirectory), field("managed", &T::Managed));
};
