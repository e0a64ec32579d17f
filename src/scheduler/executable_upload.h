// Uploads of scripts and binaries that scheduled tasks and managed daemons
// then run: stored under a fresh name below the managed root
// (.tolvane/scheduler-uploads or .tolvane/daemon-uploads), given the
// file-mode policy's executable mode and checked as an "upload". A file that
// fails any step is removed again; the directories stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// The `data` of a successful upload.
struct executableUploadResponse {
  std::string path;      // as the readiness check resolved it
  std::string filename;  // the client's name after the checks
  std::string kind;      // "script" or "binary"
  int64_t size = 0;
  bool ready = false;
  std::string message;
  std::string mode;  // four octal digits
  bool repaired = false;
};

// The handler of both routes for `scope` ("scheduler" or "daemon"): a
// multipart form with `kind` and the file part `file`. The body may hold the
// upload limit plus 1 MiB, of which 1 MiB is kept in memory; the stored file
// at most the limit. 201 with executableUploadResponse; 400 for a bad form,
// kind, name, file or readiness; 500 when the managed root, its directory or
// the random source fails.
void uploadExecutableTargetHandler(std::string_view scope, base::http::ResponseWriter& w, base::http::Request& r);

// POST /api/scheduler/uploads
void uploadSchedulerTargetHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/daemons/uploads
void uploadDaemonTargetHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::executableUploadResponse> {
  using T = tolvane::executableUploadResponse;
  static constexpr auto list = std::make_tuple(field("path", &T::path), field("filename", &T::filename),
                                               field("kind", &T::kind), field("size", &T::size),
                                               field("ready", &T::ready), field("message", &T::message),
                                               field("mode", &T::mode), field("repaired", &T::repaired));
};
