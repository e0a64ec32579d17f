// Stand-in host programs for the end-to-end tests of host control: a
// directory of small shell scripts put first (or alone) on the console's
// PATH, and a log directory where they record what they were asked.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/executable.h"

namespace tolvane::testing {

struct HostStandIns {
  TempDir bin;
  TempDir log;

  // A script `name` in the bin directory.
  void add(const std::string& name, const std::string& body) const {
    bin.write(name, "#!/bin/sh\n" + body);
    ::chmod((bin.path() + "/" + name).c_str(), 0755);
  }

  // sudo: records its arguments (one per line) and standard input in the
  // log directory and its pid in "sudo.pid", waits while "sudo.hold"
  // exists (ignoring SIGTERM then, so only a kill ends it), drops the
  // password line of the -k -S form, and runs the program with the rest of
  // standard input.
  void addSudo() const {
    add("sudo", "log=\"" + log.path() + "\"\n" +
                    R"SH(printf '%s\n' "$@" > "$log/sudo.argv"
cat > "$log/sudo.stdin"
echo $$ > "$log/sudo.pid"
if [ -e "$log/sudo.hold" ]; then
  trap '' TERM
  while [ -e "$log/sudo.hold" ]; do /bin/sleep 0.05; done
fi
if [ "$1" = "-k" ]; then
  shift 4
  /usr/bin/tail -n +2 "$log/sudo.stdin" > "$log/sudo.rest"
else
  shift 1
  /bin/cp "$log/sudo.stdin" "$log/sudo.rest"
fi
exec "$@" < "$log/sudo.rest"
)SH");
  }

  // Stubs that succeed silently, for programs only looked up on PATH.
  void addStubs(const std::vector<std::string>& names) const {
    for (const auto& n : names) add(n, "exit 0\n");
  }

  std::string read(const std::string& name) const {
    std::string out;
    if (FILE* f = std::fopen((log.path() + "/" + name).c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
};

}  // namespace tolvane::testing
