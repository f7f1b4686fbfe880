#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brantix::sys {

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when it is not valid:
// overlong forms, surrogates and values above U+10FFFF are invalid.
inline size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint8_t c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// `s` with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD (the way the
// log writes such bytes); valid text comes back unchanged. Protobuf `string` fields must hold
// valid UTF-8, or peers fail to decode the whole message.
inline std::string ToValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {  // the common case: nothing to replace, one copy
    size_t n = Utf8Len(s, i);
    if (n == 0) break;
    i += n;
  }
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// `s`, or when it is longer than `max` bytes its first `max` bytes (cut where a character begins)
// and a note of how long it was: what an error echoes of an outside text stays short enough for
// any peer's metadata limit.
inline std::string Clip(std::string_view s, size_t max = 256) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}

// `s` for a terminal or a log line read by people: control characters, DEL, backslashes and
// bytes that are not valid UTF-8 are written as \xNN (a file name may hold any byte but "/").
inline std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    if (n == 0 || c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// `s` as the text of a status on the wire: control characters become blanks and blanks at
// either end go (HTTP/2 forbids them at the ends of a header value; some stacks then drop the
// whole message).
inline std::string StatusText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  size_t begin = out.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of(' ');
  return out.substr(begin, end - begin + 1);
}

}  // namespace brantix::sys
