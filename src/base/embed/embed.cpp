/*
 * Turns a flat list of embedded files into a directory tree and answers path lookups and walks on
 * it. `build` creates the missing directories along each path and fails on the first bad or
 * conflicting entry. Children stay sorted by name, which the binary search shared by `build` and
 * `lookup` depends on.
 */
#include "base/embed/embed.h"

#include <algorithm>

namespace tolvane::base::embed {

namespace {

using Node = EmbeddedTree::Node;

// Returns the first child not less than `name`, possibly the end, so callers must still compare
// the name. When it is absent, this is where to insert it.
auto findChild(const std::vector<std::unique_ptr<Node>>& children, std::string_view name) {
  return std::lower_bound(children.begin(), children.end(), name,
                          [](const std::unique_ptr<Node>& n, std::string_view key) { return n->name < key; });
}

bool validPath(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    auto elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty element means a leading, trailing or doubled slash, as in "a//b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void walkNode(const Node& n, const std::function<void(const Node&)>& visit) {
  for (const auto& child : n.children) {
    visit(*child);
    if (child->isDir) walkNode(*child, visit);
  }
}

}  // namespace

Result<EmbeddedTree> EmbeddedTree::build(std::span<const EmbeddedFile> files) {
  EmbeddedTree tree;
  tree.root_->isDir = true;
  for (const auto& f : files) {
    if (!validPath(f.path)) return fail(fmt::format("embedded file: invalid path \"{}\"", f.path));
    Node* dir = tree.root_.get();
    std::size_t start = 0;
    for (;;) {
      auto slash = f.path.find('/', start);
      bool last = slash == std::string_view::npos;
      auto name = f.path.substr(start, last ? std::string_view::npos : slash - start);
      auto it = findChild(dir->children, name);
      if (it != dir->children.end() && (*it)->name == name) {
        // Catches a duplicate file, a file named like an existing directory, and a file used as a
        // directory.
        if (last || !(*it)->isDir) {
          return fail(fmt::format("embedded file: \"{}\" conflicts with another entry", f.path));
        }
        dir = it->get();
      } else {
        auto node = std::make_unique<Node>();
        node->name = name;
        // For "a/b/c.txt" the nodes get the paths "a", "a/b" and "a/b/c.txt".
        node->path = f.path.substr(0, last ? f.path.size() : slash);
        node->isDir = !last;
        if (last) node->bytes = f.bytes;
        // Taken before the move below empties `node`.
        Node* raw = node.get();
        dir->children.insert(it, std::move(node));
        if (last) break;
        dir = raw;
      }
      if (last) break;
      start = slash + 1;
    }
  }
  return tree;
}

const Node* EmbeddedTree::lookup(std::string_view path) const {
  if (path.empty() || path == ".") return root_.get();
  const Node* n = root_.get();
  std::size_t start = 0;
  for (;;) {
    // A file partway along, as in "a.txt/b", finds nothing.
    if (!n->isDir) return nullptr;
    auto slash = path.find('/', start);
    auto name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto it = findChild(n->children, name);
    if (it == n->children.end() || (*it)->name != name) return nullptr;
    n = it->get();
    if (slash == std::string_view::npos) return n;
    start = slash + 1;
  }
}

void EmbeddedTree::walk(const std::function<void(const Node&)>& visit) const { walkNode(*root_, visit); }

}  // namespace tolvane::base::embed
