/*
 * Escapes and formats text for messages. utf8_length_at classifies a lead byte and checks its
 * continuation bytes. quoted and display_text walk a string with it, treat a length of 0 as one
 * bad byte and advance by one there. mib formats byte counts.
 */
#include "error/text.h"

#include <cstdio>

#include <fmt/format.h>

namespace pelorin {

std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation byte or 0xF8 and above
  // gives 0. For example 0xC3 & 0xE0 == 0xC0 gives 2.
  const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4 : 0;
  // A sequence cut off by the end of `s` counts as no sequence.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length_at(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // The lead byte keeps only its payload bits. For C3 A9, cp is 0x03 and then (0x03 << 6) | 0x29
    // = 0xE9.
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string display_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = utf8_length_at(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // The UTF-8 bytes of U+FFFD, once for each bad byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string mib(std::uint64_t bytes) {
  // 1048576 is 2^20; 8421376 bytes gives 8.03125, printed as "8.03 MiB".
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace pelorin
