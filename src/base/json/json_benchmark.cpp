// The cost of writing a typical list reply: an APIResponse-shaped envelope
// whose data is a list of 100 small records. The nlohmann/json run of the
// same document is the baseline to compare against in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace json = tolvane::base::json;

namespace {

struct BenchItem {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool enabled = false;
  double load = 0;
  std::vector<std::string> tags;
};

struct BenchReply {
  bool success = false;
  std::string message;
  std::vector<BenchItem> data;
  std::string error;
};

std::vector<BenchItem> makeItems() {
  std::vector<BenchItem> items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(BenchItem{i * 7919, "project-" + std::to_string(i), "/srv/projects/project-" + std::to_string(i),
                              i % 3 != 0, i * 0.125, {"web", i % 2 ? "prod" : "staging"}});
  }
  return items;
}

}  // namespace

template <>
struct json::Fields<BenchItem> {
  static constexpr auto list = std::make_tuple(
      field("id", &BenchItem::id), field("name", &BenchItem::name), field("path", &BenchItem::path),
      field("enabled", &BenchItem::enabled), field("load", &BenchItem::load),
      field("tags", &BenchItem::tags, omitEmpty));
};

template <>
struct json::Fields<BenchReply> {
  static constexpr auto list =
      std::make_tuple(field("success", &BenchReply::success), field("message", &BenchReply::message),
                      field("data", &BenchReply::data, omitEmpty), field("error", &BenchReply::error, omitEmpty));
};

static void BM_EncodeListReply(benchmark::State& state) {
  BenchReply reply{true, "", makeItems(), ""};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = json::encodeLine(reply);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeListReply);

// The same reply built as most handlers do: the list encoded into `data` as
// pre-encoded JSON, then the envelope.
static void BM_EncodeListReplyThroughRaw(benchmark::State& state) {
  std::vector<BenchItem> items = makeItems();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    json::Writer w(body);
    w.beginObject();
    w.key("success");
    w.boolean(true);
    w.key("message");
    w.string("");
    w.key("data");
    w.raw(json::encode(items));
    w.endObject();
    body.push_back('\n');
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeListReplyThroughRaw);

// Baseline: the same document through nlohmann/json (no HTML escaping, so it
// does less work per string than the console's writer).
static void BM_EncodeListReplyBaseline(benchmark::State& state) {
  std::vector<BenchItem> items = makeItems();
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& it : items) {
      data.push_back({{"id", it.id},
                      {"name", it.name},
                      {"path", it.path},
                      {"enabled", it.enabled},
                      {"load", it.load},
                      {"tags", it.tags}});
    }
    nlohmann::json reply = {{"success", true}, {"message", ""}, {"data", std::move(data)}};
    std::string body = reply.dump();
    body.push_back('\n');
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeListReplyBaseline);
