#include "server/ws_message.h"

#include <time.h>

namespace tolvane {

std::string wsTimeOfDay() {
  // A busy stream sends many messages per second and the text changes once;
  // each thread keeps its own copy, so no lock is shared.
  thread_local time_t second = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != second) {
    struct tm local {};
    ::localtime_r(&now, &local);
    char buf[16];
    const size_t n = ::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    text.assign(buf, n);
    second = now;
  }
  return text;
}

}  // namespace tolvane
