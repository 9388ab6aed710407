// Text conversions both Windows modules make. Header-only: mixertrim.cpp and
// the engine each include it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mixer_trim {
namespace win {

// ANSI code page bytes to 16-bit text.
inline std::wstring Widen(const char* bytes, int length) {
  const int units = MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  const int written = MultiByteToWideChar(CP_ACP, 0, bytes, length, &wide[0], units);
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return wide;
}

// UTF-16 to UTF-8. Each element is one UTF-16 code unit; an unpaired surrogate
// cannot be encoded and becomes U+FFFD.
inline std::string Utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const uint32_t next = i + 1 < text.size() ? static_cast<uint16_t>(text[i + 1]) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        const uint32_t cp = 0x10000 + ((c & 0x3FF) << 10) + (next & 0x3FF);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        ++i;
        continue;
      }
      c = 0xFFFD;
    }
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace win
}  // namespace mixer_trim
