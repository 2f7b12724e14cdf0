// 8-bit code pages of ANSI columns and memos.
//
// A code page maps each byte to one UTF-16 unit and back. Conversion to the code
// page never uses best-fit replacements: a character the page lacks becomes "?".
// The tables are built once from ICU's converters and are read-only afterwards,
// so any thread may use a code page. Pages: 1250 (Central European), 1252
// (Western, the default collation's page), 850 (OEM, Char columns of old
// tables), and the OEM pages 852 (Central European) and 437 (US) of dBase files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tdb {

class TTdbCodePage {
 public:
  // The process-wide table of `codePage`, or nullptr for a page we do not carry.
  static const TTdbCodePage* Find(uint16_t codePage);
  // As Find, but raises an engine error for an unknown page.
  static const TTdbCodePage& Get(uint16_t codePage);

  uint16_t GetCodePage() const { return FCodePage; }
  char16_t ToWide(uint8_t b) const { return FToWide[b]; }
  // The byte of `c`, or '?' when the page lacks it.
  uint8_t ToByte(char16_t c) const;
  bool HasChar(char16_t c) const;
  // Where the first character of `text` the page lacks stands (a storing that
  // would turn it into "?"), or npos when the page holds every one.
  size_t FindUnmappable(std::u16string_view text) const;
  std::u16string ToUnicode(std::string_view bytes) const;
  std::string FromUnicode(std::u16string_view text) const;

  explicit TTdbCodePage(uint16_t codePage);

 private:
  uint16_t FCodePage;
  std::array<char16_t, 256> FToWide{};
  std::vector<uint16_t> FFromWide;  // 65536 entries: byte + 1, 0 when unmapped
};

// The character at `i` of a UTF-16 text (a surrogate pair as one).
char32_t CharacterAt(std::u16string_view text, size_t i);
// How a character is named in a message: "ű" (U+0171).
std::u16string DescribeCharacter(char32_t c);

// Translates one byte between the OEM page 850 and Windows-1252 (Char columns of
// tables below level 2); unmappable characters become '?'.
uint8_t Oem850ToAnsi1252(uint8_t b);
uint8_t Ansi1252ToOem850(uint8_t b);

}  // namespace tdb
