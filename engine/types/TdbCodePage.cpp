// Code-page tables built from ICU's converters (see TdbCodePage.h).
#include "TdbCodePage.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <mutex>

#include "TdbCommon.h"

namespace tdb {

namespace {

const char* IcuConverterName(uint16_t codePage) {
  switch (codePage) {
    case 1250: return "windows-1250";
    case 1252: return "windows-1252";
    case 850: return "ibm-850";
    case 852: return "ibm-852";
    case 437: return "ibm-437";
    default: return nullptr;
  }
}

}  // namespace

TTdbCodePage::TTdbCodePage(uint16_t codePage) : FCodePage(codePage), FFromWide(65536, 0) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(IcuConverterName(codePage), &status);
  for (int b = 0; b < 256; ++b) {
    // Bytes below 128 are ASCII in every Windows page (ICU's IBM table swaps some
    // control codes); bytes ICU leaves undefined map to themselves.
    char16_t unit = char16_t(b);
    if (b >= 128 && conv && U_SUCCESS(status)) {
      char in = char(b);
      UChar out[4];
      UErrorCode e = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &e);
      if (U_SUCCESS(e) && n == 1 && out[0] != 0xFFFD && out[0] != 0x1A) unit = out[0];
    }
    FToWide[b] = unit;
    if (FFromWide[unit] == 0) FFromWide[unit] = uint16_t(b + 1);
  }
  if (conv) ucnv_close(conv);
}

const TTdbCodePage* TTdbCodePage::Find(uint16_t codePage) {
  // Never destroyed: tables closed by exit handlers still convert text with them.
  static std::once_flag once;
  static constexpr uint16_t KCarried[] = {1250, 1252, 850, 852, 437};
  static auto& pages = *new std::array<std::unique_ptr<TTdbCodePage>, std::size(KCarried)>;
  std::call_once(once, [] {
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = std::make_unique<TTdbCodePage>(KCarried[i]);
  });
  for (auto& page : pages)
    if (page->GetCodePage() == codePage) return page.get();
  return nullptr;
}

const TTdbCodePage& TTdbCodePage::Get(uint16_t codePage) {
  const TTdbCodePage* page = Find(codePage);
  if (!page) throw Exception(TdbFormat(u"Code page %d is not supported", {int(codePage)}));
  return *page;
}

uint8_t TTdbCodePage::ToByte(char16_t c) const {
  uint16_t entry = FFromWide[c];
  return entry ? uint8_t(entry - 1) : uint8_t('?');
}

bool TTdbCodePage::HasChar(char16_t c) const { return FFromWide[c] != 0; }

size_t TTdbCodePage::FindUnmappable(std::u16string_view text) const {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] >= 0x80 && FFromWide[text[i]] == 0) return i;
  return std::u16string_view::npos;
}

namespace {

// Widens Count bytes through Table into To. Bytes below 128 are the same character
// in every page, so runs of them are widened sixteen at a time without the table.
void Widen(const uint8_t* From, size_t Count, const char16_t* Table, char16_t* To) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= Count) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + i));
    if (_mm_movemask_epi8(block) != 0) {
      for (const size_t end = i + 16; i < end; ++i) To[i] = Table[From[i]];
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + i), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + i + 8), _mm_unpackhi_epi8(block, zero));
    i += 16;
  }
#endif
  for (; i < Count; ++i) To[i] = Table[From[i]];
}

}  // namespace

// Every memo read goes through here. The text is widened in chunks on the stack and
// appended: filling the result first costs a character-by-character loop of its own.
std::u16string TTdbCodePage::ToUnicode(std::string_view bytes) const {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* from = reinterpret_cast<const uint8_t*>(bytes.data());
  char16_t chunk[512];
  for (size_t left = bytes.size(); left > 0;) {
    const size_t part = std::min(left, std::size(chunk));
    Widen(from, part, FToWide.data(), chunk);
    out.append(chunk, part);
    from += part;
    left -= part;
  }
  return out;
}

namespace {

// Narrows Count units into To and answers how many it took: runs of ASCII units
// (the same byte in every page) sixteen at a time, stopping at the first block that
// holds anything else.
size_t NarrowAscii(const char16_t* From, size_t Count, char* To) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(int16_t(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= Count) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + i + 8));
    const __m128i above = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + i), _mm_packus_epi16(a, b));
    i += 16;
  }
#endif
  return i;
}

}  // namespace

// Every memo written or compared as text goes through here: the result is sized
// once and filled in place, ASCII runs without the table.
std::string TTdbCodePage::FromUnicode(std::u16string_view text) const {
  std::string out(text.size(), '\0');
  size_t o = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t ascii = NarrowAscii(text.data() + i, text.size() - i, out.data() + o);
    i += ascii;
    o += ascii;
    // Then unit by unit up to the next ASCII block (at least one unit).
    for (const size_t end = std::min(text.size(), i + 16); i < end; ++i) {
      char16_t c = text[i];
      // A surrogate pair is one character the page cannot hold: one "?".
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
      const uint16_t entry = FFromWide[c];
      out[o++] = char(entry ? uint8_t(entry - 1) : uint8_t('?'));
    }
  }
  out.resize(o);
  return out;
}

char32_t CharacterAt(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
    return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  return c;
}

std::u16string DescribeCharacter(char32_t c) {
  std::u16string shown;
  if (c >= 0x10000) {
    shown += char16_t(0xD800 + ((c - 0x10000) >> 10));
    shown += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else if (c >= 0x20) {
    shown += char16_t(c);
  }
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
  return u"\"" + shown + u"\" (" + std::u16string(code, code + std::strlen(code)) + u")";
}

uint8_t Oem850ToAnsi1252(uint8_t b) {
  return TTdbCodePage::Get(1252).ToByte(TTdbCodePage::Get(850).ToWide(b));
}

uint8_t Ansi1252ToOem850(uint8_t b) {
  return TTdbCodePage::Get(850).ToByte(TTdbCodePage::Get(1252).ToWide(b));
}

}  // namespace tdb
