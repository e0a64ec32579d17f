// Files compiled into the executable, and an in-memory tree over them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base::embed {

// One embedded file: its path relative to the embedded folder, with "/"
// separators, and its bytes. Both live as long as the program.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// Every file under the repository's static/ folder at build time (hidden
// files left out), sorted by path in byte order. Empty when the folder did
// not exist.
std::span<const EmbeddedFile> embeddedStaticFiles();

// A read-only folder tree over embedded files. It refers to the files'
// paths and bytes without copying them, so they must outlive the tree.
class EmbeddedTree {
 public:
  struct Node {
    std::string_view name;  // last path element; "" for the root
    std::string_view path;  // from the root ("css/app.css"); "" for the root
    bool isDir = false;
    std::string_view bytes;                      // files only
    std::vector<std::unique_ptr<Node>> children;  // folders only, ascending byte order of name
  };

  // Builds the tree. Fails on a path that is empty, absolute, has empty,
  // "." or ".." elements or a trailing "/", on a path given twice, and on a
  // path that is both a file and a folder.
  static Result<EmbeddedTree> build(std::span<const EmbeddedFile> files);

  const Node& root() const { return *root_; }
  // The node at `path` ("css/app.css"; "" or "." for the root), or nullptr.
  const Node* lookup(std::string_view path) const;
  // Visits every node but the root, depth first: each folder's entries in
  // ascending byte order of their names, a folder before its contents.
  void walk(const std::function<void(const Node&)>& visit) const;

 private:
  EmbeddedTree() : root_(std::make_unique<Node>()) {}
  std::unique_ptr<Node> root_;
};

}  // namespace tolvane::base::embed
