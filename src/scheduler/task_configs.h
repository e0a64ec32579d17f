// The JSON configurations a task carries: what it runs (a shell command or
// file, a binary, a webhook) and when (cron, once, interval). Stored as JSON
// text in task_schedules; read leniently: unknown keys are ignored and
// missing keys stay empty, so stored rows written by other versions still
// load.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace tolvane {

// A shell target: `Script` run by a login shell (source type "command" or
// empty), or the script file `Path` run by the shell with `Args` in `Cwd`
// (source type "existing" or "upload").
struct ShellTargetConfig {
  std::string Script;
  std::string SourceType;
  std::string Path;
  std::vector<std::string> Args;
  std::string Cwd;
};

// An executable file run with arguments; an empty source type reads as
// "existing".
struct BinaryTargetConfig {
  std::string Path;
  std::string SourceType;
  std::vector<std::string> Args;
  std::string Cwd;
};

// One HTTP request; an empty method reads as "POST".
struct WebhookTargetConfig {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

struct CronScheduleConfig {
  std::string Expression;
  std::string Timezone;
};

struct OnceScheduleConfig {
  std::string RunAt;
  std::string Timezone;
};

struct IntervalScheduleConfig {
  std::string Preset;  // "second", "minute", "daily" or "monthly"
  std::string AtTime;  // "HH:MM"
  int DayOfMonth = 0;  // 0: not given
  std::string Timezone;
};

// Reads one configuration record from its stored JSON text, leniently.
// Fails with the decoder's text ("unexpected end of JSON input", "json:
// cannot unmarshal ...").
template <class T>
base::Result<T> decodeTaskConfig(std::string_view json) {
  T out{};
  if (auto r = base::json::decode(json, out); !r) return base::fail(r.error());
  return out;
}

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ShellTargetConfig> {
  using T = tolvane::ShellTargetConfig;
  static constexpr auto list =
      std::make_tuple(field("script", &T::Script, omitEmpty), field("source_type", &T::SourceType, omitEmpty),
                      field("path", &T::Path, omitEmpty), field("args", &T::Args, omitEmpty),
                      field("cwd", &T::Cwd, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::BinaryTargetConfig> {
  using T = tolvane::BinaryTargetConfig;
  static constexpr auto list =
      std::make_tuple(field("path", &T::Path), field("source_type", &T::SourceType, omitEmpty),
                      field("args", &T::Args, omitEmpty), field("cwd", &T::Cwd, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::WebhookTargetConfig> {
  using T = tolvane::WebhookTargetConfig;
  static constexpr auto list =
      std::make_tuple(field("url", &T::URL), field("method", &T::Method, omitEmpty),
                      field("headers", &T::Headers, omitEmpty), field("body", &T::Body, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::CronScheduleConfig> {
  using T = tolvane::CronScheduleConfig;
  static constexpr auto list =
      std::make_tuple(field("expression", &T::Expression), field("timezone", &T::Timezone, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::OnceScheduleConfig> {
  using T = tolvane::OnceScheduleConfig;
  static constexpr auto list =
      std::make_tuple(field("run_at", &T::RunAt), field("timezone", &T::Timezone, omitEmpty));
};

template <>
struct tolvane::base::json::Fields<tolvane::IntervalScheduleConfig> {
  using T = tolvane::IntervalScheduleConfig;
  static constexpr auto list =
      std::make_tuple(field("preset", &T::Preset), field("at_time", &T::AtTime, omitEmpty),
                      field("day_of_month", &T::DayOfMonth, omitEmpty), field("timezone", &T::Timezone, omitEmpty));
};
