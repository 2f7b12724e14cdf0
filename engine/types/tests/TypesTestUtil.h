// Small helpers shared by the tests of the types and tables libraries.
#pragma once

#include <cstdint>
#include <string>

#include "TdbCommon.h"
#include "TdbData.h"

namespace tdb::test {

inline const TTdbDataType* T(int16_t code, bool nullable = true, int16_t level = 6) {
  return TTdbDataType::GetDataType(code, nullable, level);
}
inline const TTdbDataType* Str(int32_t length, bool nullable = true, int16_t level = 6,
                               const std::u16string& collation = u"") {
  return TTdbDataType::GetStringType(ctString, nullable, length, collation, level);
}
inline std::string U8(const std::u16string& s) { return TdbUtf16ToUtf8(s); }

// "01 FE 3F": bytes as upper-case hexadecimal pairs.
inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace tdb::test
