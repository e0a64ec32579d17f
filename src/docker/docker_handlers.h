// Administrators' Docker host operations over HTTP: list containers and act
// on one, list, pull, build and remove images, read host information and
// prune. Each request runs one docker command to its end under the command
// limit and answers with the command's output; failures of the command are
// answered 200 with `success` false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

// One container as the console shows it.
struct ContainerInfo {
  std::string ID, Name, Image, Status, Ports;
  // Lower case; "exited", "created" and "dead" read "stopped".
  std::string State;
};

// One image as Docker prints it.
struct ImageInfo {
  std::string ID, Repository, Tag, Digest, CreatedSince, Size;
};

// The lines of `docker container ls --format json` in their order (blank
// lines skipped, fields trimmed); an empty list for none. A line that does
// not decode fails the whole list: "decode Docker container list: <why>".
base::Result<std::vector<ContainerInfo>> parseDockerContainerList(std::string_view output);

// The same for `docker image ls --format json` ("decode Docker image list").
base::Result<std::vector<ImageInfo>> parseDockerImageList(std::string_view output);

// The docker arguments of a system operation: df, info, version, prune,
// prune-images, prune-volumes, prune-networks, prune-containers; anything
// else "invalid system operation".
base::Result<std::vector<std::string>> dockerSystemArgs(std::string_view operation);

// The build context of an image build over HTTP: `path`, trimmed, must name
// one of the user's project roots exactly (else "build context must be an
// assigned project root"), the user must pass the Docker authorisation for
// "build" there, and it must be a directory ("inspect build context: <why>",
// "build context must be a directory"). The resolved root.
base::Result<std::string> resolveDockerBuildContext(std::string_view username, std::string_view path);

// GET /api/docker/containers.
void getContainers(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/docker/containers/{name}/{operation}.
void containerOperation(base::http::ResponseWriter& w, base::http::Request& r);
// GET and POST /api/docker/images/{operation}; pulls, builds and removals
// only by POST (a GET of them answers 405 with "Allow: POST").
void imageOperation(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/docker/system/{operation}.
void systemOperation(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ContainerInfo> {
  using T = tolvane::ContainerInfo;
  static constexpr auto list =
      std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("image", &T::Image),
                      field("status", &T::Status), field("ports", &T::Ports), field("state", &T::State));
};

template <>
struct tolvane::base::json::Fields<tolvane::ImageInfo> {
  using T = tolvane::ImageInfo;
  static constexpr auto list = std::make_tuple(field("id", &T::ID), field("repository", &T::Repository),
                                               field("tag", &T::Tag), field("digest", &T::Digest),
                                               field("created_since", &T::CreatedSince), field("size", &T::Size));
};
