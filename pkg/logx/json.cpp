/*
 * Writes JSON strings and arrays of strings by appending to the caller's buffer, which keeps what
 * it already holds. The input is walked once: ASCII bytes are escaped or copied singly, longer
 * UTF-8 sequences are copied whole.
 */
#include "pkg/logx/json.h"

#include <cstdint>

#include "pkg/sys/utf8.h"

namespace brantix::logx {
using sys::Utf8Len;

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so a valid character right after a broken byte is still kept.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void AppendJsonStrings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty list gives [].
    if (i > 0) out.push_back(',');
    AppendJsonString(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace brantix::logx
