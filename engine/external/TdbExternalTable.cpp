// The external tables' common parts: failures, character sets, and the column
// and row lists of the file formats (see TdbExternalTable.h). Relies on the code
// page tables of the types layer.
#include "TdbExternalTable.h"

#include <cctype>

#include "TdbCodePage.h"

namespace tdb {

// ---- Character sets.

TTdbCharSet::TTdbCharSet(uint16_t codePage) : FCodePage(codePage) {
  // UTF-8 has no code page table. FPage left null is what marks UTF-8 in Decode and Encode.
  if (codePage == KUtf8) return;
  FPage = TTdbCodePage::Find(codePage);
  if (!FPage) throw ETable(TdbFormat(u"Character set %d is not supported", {int(codePage)}));
}

TTdbCharSet TTdbCharSet::FromCallCode(int32_t code) {
  // 0 and 1 select ANSI and OEM. Any other number is taken as a code page number and must fit in
  // 16 bits.
  if (code == 0) return TTdbCharSet(KAnsi);
  if (code == 1) return TTdbCharSet(KOem);
  if (code < 0 || code > 65535) throw ETable(TdbFormat(u"Character set %d is not supported", {int(code)}));
  return TTdbCharSet(uint16_t(code));
}

bool TTdbCharSet::FromName(std::string_view name, TTdbCharSet& charSet) {
  std::string lower;
  // Only ASCII letters are lowered, so names compare without regard to case.
  for (char c : name) lower += char(std::tolower(uint8_t(c)));
  if (lower == "utf8" || lower == "utf-8") return charSet = TTdbCharSet(KUtf8), true;
  if (lower == "ansi") return charSet = TTdbCharSet(KAnsi), true;
  if (lower == "oem") return charSet = TTdbCharSet(KOem), true;
  // Each prefix is tried in turn on what the earlier ones left, so "windows-1252" gives "1252" and
  // "ibm-850" gives "850".
  for (std::string_view prefix : {"windows-", "cp", "ibm-", "ibm"})
    if (lower.starts_with(prefix)) lower.erase(0, prefix.size());
  // At most five digits, so stoi cannot overflow.
  if (lower.empty() || lower.size() > 5 || lower.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(lower);
  // The UTF-8 code page number is refused here; only the names above select UTF-8.
  if (number == KUtf8 || !TTdbCodePage::Find(uint16_t(number))) return false;
  charSet = TTdbCharSet(uint16_t(number));
  return true;
}

namespace {

[[noreturn]] void RaiseInvalidUtf8(size_t offset) {
  // The offset is reported counting from 1.
  throw ETable(TdbFormat(u"the text is not valid UTF-8 (byte %d of the field)", {int(offset + 1)}), 44);
}

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are refused.
void DecodeUtf8(std::string_view bytes, std::u16string& text) {
  text.clear();
  // One UTF-16 unit per byte at most, so this reserve is never exceeded.
  text.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      text.push_back(char16_t(b));
      ++i;
      continue;
    }
    // Continuation bytes (0x80 to 0xBF) get length 0 and are refused as lead bytes, as are leads
    // above 0xF4 and sequences cut off by the end.
    int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0 || b > 0xF4 || i + size_t(length) > n) RaiseInvalidUtf8(i);
    // The lead byte keeps its low 7 - length bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t c = b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      if ((p[i + size_t(k)] & 0xC0) != 0x80) RaiseInvalidUtf8(i);
      c = (c << 6) | (p[i + size_t(k)] & 0x3F);
    }
    static constexpr char32_t KLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // A value below the least for its length is overlong and refused; for example, C0 80 decodes
    // to 0, below 0x80.
    if (c < KLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) RaiseInvalidUtf8(i);
    // Values past the basic plane become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives D83D and then DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      text.push_back(char16_t(0xD800 + (c >> 10)));
      text.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      text.push_back(char16_t(c));
    }
    i += size_t(length);
  }
}

}  // namespace

void TTdbCharSet::Decode(std::string_view bytes, std::u16string& text) const {
  if (!FPage) return DecodeUtf8(bytes, text);
  text = FPage->ToUnicode(bytes);
}

std::u16string TTdbCharSet::Decode(std::string_view bytes) const {
  std::u16string text;
  Decode(bytes, text);
  return text;
}

// Appends to `bytes` rather than replacing them.
void TTdbCharSet::Encode(std::u16string_view text, std::string& bytes) const {
  if (!FPage) {
    bytes += TdbUtf16ToUtf8(text);
    return;
  }
  // Text the code page cannot hold raises, naming the first such character, rather than being
  // replaced.
  const size_t missing = FPage->FindUnmappable(text);
  if (missing != std::u16string_view::npos)
    throw ETable(u"the character " + DescribeCharacter(CharacterAt(text, missing)) + u" has no place in code page " +
                     TdbUtf8ToUtf16(std::to_string(FCodePage)),
                 44);
  bytes += FPage->FromUnicode(text);
}

// ---- The base classes.

void TExternalTable::Raise(std::u16string_view text, int16_t errorCode) {
  // Every failure message starts with the table's display name.
  throw ETable(GetDisplayName() + u": " + std::u16string(text), errorCode);
}

void TFileTable::CheckColumn(int32_t column) {
  if (column < 0 || size_t(column) >= FColumnNames.size())
    Raise(TdbFormat(u"there is no column %d", {int(column + 1)}));
}

std::u16string TFileTable::GetColumnName(int32_t index) {
  CheckColumn(index);
  return FColumnNames[size_t(index)];
}

int16_t TFileTable::GetColumnType(int32_t index) {
  CheckColumn(index);
  return FColumnTypes[size_t(index)];
}

int32_t TFileTable::GetColumnWidth(int32_t index) {
  CheckColumn(index);
  return FColumnWidths[size_t(index)];
}

const std::u16string& TFileTable::GetFieldString(int32_t column) {
  // A column outside the row gives an empty text rather than raising, unlike the column accessors
  // above.
  if (column < 0 || size_t(column) >= FFieldStrings.size()) return FEmpty;
  return FFieldStrings[size_t(column)];
}

void TFileTable::SetFieldString(int32_t column, std::u16string_view text) {
  // A negative column raises. A column past the current row grows the list instead.
  if (column < 0) CheckColumn(column);
  if (size_t(column) >= FFieldStrings.size()) FFieldStrings.resize(size_t(column) + 1);
  FFieldStrings[size_t(column)].assign(text);
}

void TFileTable::Append() {
  if (!FWriting) Raise(u"Must be in writing mode to append");
  // Each new row starts with one empty text per column, so no field carries over from the previous
  // row.
  FFieldStrings.resize(FColumnNames.size());
  for (std::u16string& field : FFieldStrings) field.clear();
}

void TFileTable::AddColumn(const std::u16string& name, int16_t dataType, int32_t width) {
  // The three lists are kept the same length; position i of each describes column i.
  FColumnNames.push_back(name);
  FColumnTypes.push_back(dataType);
  FColumnWidths.push_back(width);
}

std::u16string WithDefaultExtension(const std::u16string& name, std::u16string_view extension) {
  const size_t slash = name.find_last_of(u"/\\");
  const size_t dot = name.find_last_of(u'.');
  // A dot counts only after the last slash or backslash. With ".csv", "out/data" becomes
  // "out/data.csv", "dir.v2/data" still gets the extension, and "data.txt" stays as it is.
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) return name;
  return name + std::u16string(extension);
}

}  // namespace tdb
