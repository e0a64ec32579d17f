// Command-line flags in the console's traditional form: one or two leading
// dashes, "-name=value" or "-name value" for text flags, "-name",
// "-name=true" or "-name=false" for switches (a switch never takes the next
// argument). Parsing stops at the first argument that is not a flag, or
// after "--"; what is left is available from `args()`.
//
//   FlagSet fs("tolvane");
//   std::string& port = fs.stringFlag("port", "", "HTTP listen port");
//   bool& version = fs.boolFlag("version", false, "Print the version");
//   if (auto r = fs.parse(args); !r) return r.error().isOrWraps(flags::errHelp) ? 0 : 2;
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base::flags {

// "-h" or "-help" was given (and not defined as a flag): the usage has been
// printed; the caller ends with status 0.
extern const ErrorKind errHelp;  // "flag: help requested"

class FlagSet {
 public:
  // `name` heads the usage text ("Usage of <name>:").
  explicit FlagSet(std::string name);

  // Defines a text flag; the returned reference stays valid for the life of
  // the set and holds the default until parsing sets it.
  std::string& stringFlag(std::string name, std::string defaultValue, std::string usage);
  // Defines a switch, off or on by default.
  bool& boolFlag(std::string name, bool defaultValue, std::string usage);

  // Parses the arguments (without the program name). On "-h"/"-help" prints
  // the usage and fails with errHelp; on an undefined flag, bad syntax, a
  // missing value or a bad switch value prints the problem and the usage and
  // fails with that problem. Output goes to the writer (standard error by
  // default).
  Result<> parse(std::span<const std::string> args);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, in name order, with its help
  // text and, when not empty or off, its default.
  std::string usage() const;

  // Replaces where the usage and problems are printed.
  void setOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
  };
  Flag& define(std::string name, std::string usage);
  Error failf(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::deque<std::string> texts_;
  std::deque<bool> bools_;
  std::vector<std::string> rest_;
  std::function<void(std::string_view)> out_;
};

}  // namespace tolvane::base::flags
