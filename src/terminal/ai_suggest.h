// AI command suggestions: a plain-language description of a task becomes
// one shell command, proposed by the Anthropic Messages API for the user to
// review. Nothing here runs the command.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane {

// The instruction sent as the system text of every suggestion request.
extern const std::string_view kAISuggestInstruction;

// True when ANTHROPIC_API_KEY, trimmed, is not empty; read on every call.
bool aiSuggestEnabled();

// Where the Messages API is: ANTHROPIC_BASE_URL when set (trailing "/"
// dropped), else "https://api.anthropic.com".
std::string anthropicBaseURL();

// One Messages API call bound to `ctx`: the fixed model, 200 output tokens,
// the instruction as system text and `prompt` as the one user message. On
// success the text blocks of the answer, joined and passed through
// `sanitizeSuggestedCommand`. A non-2xx status, an unreadable answer or a
// transport failure is returned as an error (never carrying the key).
base::Result<std::string> suggestCommandWithClaude(const base::Context& ctx, std::string_view prompt);

// Cuts a model answer down to one bare command line: fences, a leading
// "$ ", surrounding backquotes and every line after the first removed.
std::string sanitizeSuggestedCommand(std::string_view text);

// POST /api/shell/ai-suggest (behind "shell:write"): 503 while the key is
// unset; 200 "Invalid request body" (the body is read up to 1 MiB) and "A
// description is required"; 502 "AI suggestion failed" when the call fails
// or takes more than 20 s (the cause is logged); else `data` {"command"}.
void aiSuggestCommand(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
