/*
 * Turns an administrator's description into one shell command by asking the Anthropic messages
 * API, and returns it as JSON; nothing here runs the command. The handler checks that a key is
 * configured, validates and shortens the prompt, and sets the deadline. The request function then
 * builds and sends the call, collects the text of the answer and passes it through the sanitizer.
 * Key and base URL are looked up in the environment on each use, not cached.
 */
#include "terminal/ai_suggest.h"

#include <fmt/core.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/text/strings.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/env.h"

namespace tolvane {

const std::string_view kAISuggestInstruction =
    "You translate a natural-language request into a single shell command for managing Docker and Git on a "
    "Linux server. Rules: output only the command, with no explanation, no markdown, no backquotes and no "
    "leading \"$\". Output exactly one command on one line; do not chain commands with \";\", \"&&\", \"||\" or "
    "pipes unless that is strictly required. Strongly prefer git and docker commands: this tool manages git "
    "repositories and Docker containers, images and Compose projects, users without administrator rights who "
    "have terminal write access can run only the commands their administrator selected inside the assigned "
    "project, and project sudo never raises host access. If the request cannot be expressed as one command, "
    "output exactly \"# unable to convert request\".";

namespace {

namespace http = base::http;
namespace text = base::text;
using base::json::Value;

constexpr std::string_view kModel = "claude-haiku-4-5-20251001";
constexpr int kMaxTokens = 200;
constexpr std::string_view kAPIVersion = "2023-06-01";
// Counted in bytes, not characters, after trimming.
constexpr std::size_t kPromptBytes = 2000;
constexpr auto kSuggestTimeout = std::chrono::seconds(20);
// A suggestion is one short line; an answer beyond this is not one.
constexpr std::size_t kAnswerLimit = 1 << 20;

// Trimmed, so a key of nothing but blanks counts as not configured and a stray line break does not
// end up in the request header.
std::string apiKey() { return std::string(text::trimSpace(lookupAppEnv("ANTHROPIC_API_KEY").value_or(""))); }

// The key never leaves in an error text, whatever a server echoed.
std::string maskKey(std::string message, const std::string& key) {
  // An empty key has to leave here: searching for an empty string matches at every position, and
  // the loop below would insert asterisks without end.
  if (key.empty()) return message;
  for (std::size_t at = message.find(key); at != std::string::npos; at = message.find(key, at)) {
    message.replace(at, key.size(), "***");
  }
  return message;
}

}  // namespace

bool aiSuggestEnabled() { return !apiKey().empty(); }

// Trailing slashes are removed because the caller appends a path that starts with one. A blank
// setting falls back to the public address.
std::string anthropicBaseURL() {
  std::string base(text::trimSpace(lookupAppEnv("ANTHROPIC_BASE_URL").value_or("")));
  if (base.empty()) base = "https://api.anthropic.com";
  while (base.ends_with('/')) base.pop_back();
  return base;
}

base::Result<std::string> suggestCommandWithClaude(const base::Context& ctx, std::string_view prompt) {
  const std::string key = apiKey();
  Value system = Value::array();
  system.push(Value::object().set("type", "text").set("text", std::string(kAISuggestInstruction)));
  Value content = Value::array();
  content.push(Value::object().set("type", "text").set("text", std::string(prompt)));
  Value messages = Value::array();
  messages.push(Value::object().set("role", "user").set("content", std::move(content)));
  Value body = Value::object();
  body.set("model", std::string(kModel))
      .set("max_tokens", kMaxTokens)
      .set("system", std::move(system))
      .set("messages", std::move(messages));

  http::ClientRequest request;
  request.method = "POST";
  request.url = anthropicBaseURL() + "/v1/messages";
  request.headers.set("Content-Type", "application/json");
  request.headers.set("x-api-key", key);
  request.headers.set("anthropic-version", kAPIVersion);
  request.body = base::json::encode(body);
  request.maxResponseBytes = kAnswerLimit;

  auto response = http::send(ctx, std::move(request));
  if (!response) {
    // An error that does not mention the key is returned whole; otherwise a new one is made from
    // the masked text alone.
    if (key.empty() || response.error().message().find(key) == std::string::npos) return base::fail(response.error());
    return base::fail(maskKey(response.error().message(), key));
  }
  if (response->status < 200 || response->status > 299) {
    const std::string_view detail = text::trimSpace(text::cutUTF8(response->body, 512));
    return base::fail(maskKey(fmt::format("messages API answered {}: {}", response->statusLine(), detail), key));
  }
  auto parsed = base::json::parse(response->body);
  if (!parsed || !parsed->isObject()) return base::fail("messages API answer is not a JSON object");
  std::string answer;
  // The answer is a list of typed blocks. Text blocks are joined in order and others skipped; with
  // no text at all the result is an empty command, not an error.
  if (const Value* blocks = parsed->find("content"); blocks != nullptr && blocks->isArray()) {
    for (const Value& block : blocks->items()) {
      const Value* type = block.find("type");
      const Value* value = block.find("text");
      if (type == nullptr || type->asString() != std::optional<std::string_view>("text") || value == nullptr) continue;
      if (auto s = value->asString()) answer += *s;
    }
  }
  return sanitizeSuggestedCommand(answer);
}

std::string sanitizeSuggestedCommand(std::string_view input) {
  std::string_view s = text::trimSpace(input);
  // Longer openers come first because the shorter ones are prefixes of them: trying the bare fence
  // first would leave "bash" in front of the command, and "```sh" before "```shell" would leave
  // "ell".
  for (std::string_view opener : {"```shell", "```bash", "```sh", "```"}) {
    if (s.starts_with(opener)) s.remove_prefix(opener.size());
  }
  if (s.size() >= 3 && s.ends_with("```")) s.remove_suffix(3);
  s = text::trimSpace(s);
  // Only the first line survives. The trim before this matters: for "```bash\ngit status\n```" the
  // text after the opener begins with a line break, and cutting there would leave nothing.
  if (std::size_t cut = s.find_first_of("\r\n"); cut != std::string_view::npos) s = s.substr(0, cut);
  s = text::trimSpace(s);
  // The space is part of the match, so a shell prompt is dropped but a command starting with a
  // variable such as $HOME keeps its dollar sign.
  if (s.starts_with("$ ")) s.remove_prefix(2);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return std::string(text::trimSpace(s));
}

void aiSuggestCommand(http::ResponseWriter& w, http::Request& r) {
  if (!aiSuggestEnabled()) {
    writeAPIError(w, 503, "AI suggestions are not configured (set ANTHROPIC_API_KEY)");
    return;
  }
  auto value = readAdminJSONValue(r);
  const Value* promptValue = value && value->isObject() ? value->findFold("prompt") : nullptr;
  // Members other than the prompt are accepted and not used; a prompt that
  // is not a text makes the body invalid.
  if (!value || !value->isObject() || (promptValue != nullptr && !promptValue->isNull() && !promptValue->isString())) {
    // Mistakes in the input are answered with status 200 and an error body; 503 and 502 are kept
    // for a missing key and a failed call.
    writeAPIError(w, 200, "Invalid request body");
    return;
  }
  std::string_view prompt;
  // A missing, null or blank prompt ends up empty here, and all three get the same answer below.
  if (promptValue != nullptr && promptValue->isString()) prompt = text::trimSpace(*promptValue->asString());
  if (prompt.empty()) {
    writeAPIError(w, 200, "A description is required");
    return;
  }
  // A cut inside a multi-byte character is sent as it is.
  if (prompt.size() > kPromptBytes) prompt = prompt.substr(0, kPromptBytes);

  // Derived from the request's context, so the call ends with that context or after 20 seconds,
  // whichever comes first.
  auto [ctx, cancel] = base::withTimeout(r.context(), kSuggestTimeout);
  base::Defer release(cancel);
  auto command = suggestCommandWithClaude(ctx, prompt);
  if (!command) {
    // The detailed reason goes to the log only; the client gets a general message.
    base::log::printf("ai suggest failed: {}", command.error().message());
    writeAPIError(w, 502, "AI suggestion failed");
    return;
  }
  Value data = Value::object();
  data.set("command", *command);
  writeAPIResponse(w, 200, APIResponse{.success = true, .data = base::json::encode(data)});
}

}  // namespace tolvane
