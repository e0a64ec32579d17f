/*
 * Turns a command line into values owned by the set. Each definition puts its storage in a deque
 * and registers a pointer to it in a map ordered by name; parse walks the arguments once, writes
 * through those pointers and keeps what is left. Problems pass through failf, which prints the
 * message and the usage before handing back the error. Flags must be defined before parse runs,
 * and values written before a failing argument stay written.
 */
#include "base/flags/flags.h"

#include <unistd.h>

#include <stdexcept>

#include "base/fsx/fsx.h"
#include "base/text/quote.h"

namespace tolvane::base::flags {

const ErrorKind errHelp{"flag: help requested"};

namespace {

void writeStderr(std::string_view s) {
  // Usage text that cannot be written has nowhere else to go.
  (void)fsx::writeAll(STDERR_FILENO, s, "standard error");
}

bool parseSwitch(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(writeStderr) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string usage) {
  // Checked before operator[] below, which would hand back the existing entry and let the second
  // definition overwrite its name and usage.
  if (flags_.contains(name)) throw std::logic_error("flag redefined: " + name);
  Flag& f = flags_[name];
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

std::string& FlagSet::stringFlag(std::string name, std::string defaultValue, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage));
  f.defaultText = defaultValue;
  // A deque does not move its elements when it grows at the end, so this pointer and the returned
  // reference survive later definitions.
  f.text = &texts_.emplace_back(std::move(defaultValue));
  return *f.text;
}

bool& FlagSet::boolFlag(std::string name, bool defaultValue, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage));
  f.isBool = true;
  f.defaultText = defaultValue ? "true" : "false";
  f.flag = &bools_.emplace_back(defaultValue);
  return *f.flag;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    // Keep multi-line help texts aligned under the first line.
    for (char c : f.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (f.isBool) {
      if (f.defaultText == "true") out += " (default true)";
    } else if (!f.defaultText.empty()) {
      out += " (default " + text::quote(f.defaultText) + ")";
    }
    out.push_back('\n');
  }
  return out;
}

Error FlagSet::failf(std::string message) {
  out_(message + "\n");
  out_(usage());
  return Error(std::move(message));
}

Result<> FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is an ordinary word: it ends the flags and stays in the
    // rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // Steps past "--" so that it does not show up among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at after the map, so a set that defines its own "h" or "help" gets that flag
      // instead.
      if (name == "help" || name == "h") {
        out_(usage());
        return fail(Error(errHelp, "flag: help requested"));
      }
      return fail(failf("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (!hasValue) {
        *f.flag = true;
      } else if (!parseSwitch(value, *f.flag)) {
        return fail(failf(fmt::format("invalid boolean value {} for -{}: parse error", text::quote(value), name)));
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    *f.text = std::move(value);
  }
  // Reached on success alone; a failed parse leaves the earlier rest untouched.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace tolvane::base::flags
