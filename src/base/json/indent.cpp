/*
 * Lays out JSON in one pass over its bytes with a depth counter and no parser, so it relies on
 * valid input. Strings are copied whole, which keeps brackets and commas inside them from
 * affecting the layout.
 */
#include "base/json/indent.h"

namespace tolvane::base::json {

std::string indent(std::string_view compact, std::string_view unit) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(unit);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        const size_t start = i;
        for (++i; i < compact.size() && compact[i] != '"'; ++i) {
          // Steps over the escaped byte, so the quote in \" does not end the string.
          if (compact[i] == '\\') ++i;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket gets the indentation of its
        // opening line.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::base::json
