#include "app/static_files.h"

#include <mutex>

#include "app/pages.h"
#include "base/crypto/crypto.h"
#include "base/http/file_server.h"

namespace tolvane {

namespace http = base::http;

std::string computeStaticETag(const base::embed::EmbeddedTree* tree) {
  if (tree == nullptr) return {};
  base::crypto::Sha256Hasher hasher;
  tree->walk([&](const base::embed::EmbeddedTree::Node& node) {
    if (node.isDir) return;
    hasher.update(std::string(node.path) + ":" + std::to_string(node.bytes.size()) + ":");
    hasher.update(node.bytes);
  });
  const base::crypto::Sha256Digest digest = hasher.finish();
  return "\"" + base::crypto::hexEncode(std::span<const unsigned char>(digest.data(), 16)) + "\"";
}

http::Handler staticFilesHandler(std::shared_ptr<const base::embed::EmbeddedTree> web) {
  // The digest reads every embedded file: it is made once, by the first
  // request under /static/, so the start-up neither waits for it nor keeps
  // those pages resident in a console nobody uses.
  struct LazyETag {
    std::once_flag once;
    std::string value;
  };
  auto etag = std::make_shared<LazyETag>();
  // Only "/static" goes, so the file server sees "/css/app.css".
  http::Handler files = http::stripPrefix("/static", http::fileServer(web));
  return [etag, web = std::move(web), files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    std::call_once(etag->once, [&] { etag->value = computeStaticETag(web.get()); });
    const std::string& value = etag->value;
    if (value.empty()) {
      setNoStoreHeaders(w);
    } else {
      w.header().set("ETag", value);
      w.header().set("Cache-Control", "no-cache");
    }
    files(w, r);
  };
}

base::Result<std::shared_ptr<const base::embed::EmbeddedTree>> embeddedWebTree() {
  static const auto built = [] {
    return base::embed::EmbeddedTree::build(base::embed::embeddedStaticFiles());
  }();
  if (!built) return base::fail(built.error());
  // The tree lives as long as the process; the handle shares nothing else.
  return std::shared_ptr<const base::embed::EmbeddedTree>(std::shared_ptr<void>(), &*built);
}

}  // namespace tolvane
