#include "app/static_files.h"

#include <openssl/evp.h>

#include <mutex>

#include "app/pages.h"
#include "base/crypto/crypto.h"
#include "base/http/file_server.h"

namespace tolvane {

namespace http = base::http;

std::string computeStaticETag(const base::embed::EmbeddedTree* tree) {
  if (tree == nullptr) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return {};
  bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  tree->walk([&](const base::embed::EmbeddedTree::Node& node) {
    if (!ok || node.isDir) return;
    const std::string head = std::string(node.path) + ":" + std::to_string(node.bytes.size()) + ":";
    ok = EVP_DigestUpdate(md, head.data(), head.size()) == 1 &&
         EVP_DigestUpdate(md, node.bytes.data(), node.bytes.size()) == 1;
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1 && len >= 16;
  EVP_MD_CTX_free(md);
  if (!ok) return {};
  return "\"" + base::crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16)) + "\"";
}

http::Handler staticFilesHandler(std::shared_ptr<const base::embed::EmbeddedTree> web) {
  // The digest reads every embedded file and starts the crypto library: it is
  // made once, by the first request under /static/, so the start-up neither
  // waits for it nor keeps those pages resident in a console nobody uses.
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
