// Helpers shared by the TdbData_*.cpp files: little-endian access to stored
// images, the engine's error forms for values, and number and text helpers.
// Not part of the library's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "TdbCommon.h"
#include "TdbData.h"

namespace tdb::data {

inline int64_t ReadLE(const uint8_t* p, int width, bool isSigned) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  if (isSigned && width < 8 && (v & (uint64_t(1) << (width * 8 - 1)))) v |= ~uint64_t(0) << (width * 8);
  return int64_t(v);
}

inline void WriteLE(uint8_t* p, int width, int64_t value) {
  uint64_t v = uint64_t(value);
  for (int i = 0; i < width; ++i, v >>= 8) p[i] = uint8_t(v);
}

std::u16string Ascii(std::string_view text);
std::u16string IntText(int64_t v);
// Shortest form with up to 15 significant digits and "." whatever the locale.
std::u16string DoubleText(double v);
std::u16string TplNameW(const TTdbDataType* type);
std::u16string SqlNameW(const TTdbDataType* type);

[[noreturn]] void RaisePlain(std::u16string message);
// Error 44 with "<from>-><to>".
[[noreturn]] void RaiseMismatch(std::u16string_view from, std::u16string_view to);
// Error 81 for a value outside the range of `type`.
[[noreturn]] void RaiseRange(std::u16string_view value, const TTdbDataType* type, std::u16string_view min,
                             std::u16string_view max);
[[noreturn]] void RaiseDivisionByZero();

// Frees an inline buffer the cell owns and marks it empty.
void ReleaseBuffer(TTdbDataValue& value);
// Makes the inline buffer at least `size` bytes long (contents kept).
uint8_t* ReserveBuffer(uint8_t*& buffer, uint32_t& allocated, uint32_t size);

// Text forms shared by conversion and the date/time kinds.
std::u16string DateText(int32_t packed);
std::u16string TimeText(int64_t ticks, int precision);
bool ParseDate(std::u16string_view text, int32_t& packed);
bool ParseTime(std::u16string_view text, int64_t& ticks);
bool ParseInteger(std::u16string_view text, int64_t& value, bool& overflow);
std::u16string Trimmed(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace tdb::data
