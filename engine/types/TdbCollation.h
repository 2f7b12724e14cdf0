// Collations of string types.
//
// A collation is named by the string type that uses it: "ZazuzEV" (or empty) is
// the engine's own fold collation; other names are the English language name of
// a locale ("Hungarian"), each optionally followed by _CS/_CI (case) and _AS/_AI
// (accent) suffixes. Locale collations are served by ICU; each collation also
// carries the 8-bit code page in which its ANSI values are stored.
//
// Collations are interned and immutable (ICU collators are created lazily, once
// per option set, under a once-flag), so any thread may use one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "TdbCodePage.h"
#include "TdbData.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace tdb {

// One installed locale as the engine knows it.
struct TTdbLocaleInfo {
  const char16_t* EnglishName;  // "Hungarian"
  uint32_t LocaleId;            // Windows locale id
  const char* IcuLocale;        // "hu"
  uint16_t CodePage;            // ANSI code page
};

// The locale id of the engine's own collation.
constexpr uint32_t EngineCollationLocaleId = 0;

class TTdbCollation {
 public:
  // The collation for `name`, or nullptr when no such collation exists.
  static const TTdbCollation* Find(std::u16string_view name);
  // As Find, but raises error 138 for an unknown name.
  static const TTdbCollation& Get(std::u16string_view name);
  static const TTdbLocaleInfo* FindLocale(std::u16string_view englishName);

  bool IsEngineCollation() const { return FLocale == nullptr; }
  uint32_t GetLocaleId() const { return FLocale ? FLocale->LocaleId : EngineCollationLocaleId; }
  TTdbStrCmpOptions GetOptions() const { return FOptions; }
  const TTdbCodePage& GetCodePage() const { return *FCodePage; }

  // Negative, zero or positive; `extra` options are added to the collation's own.
  int CompareWide(std::u16string_view a, std::u16string_view b, TTdbStrCmpOptions extra = 0) const;
  // ANSI texts in this collation's code page.
  int CompareAnsi(std::string_view a, std::string_view b, TTdbStrCmpOptions extra = 0) const;
  // Appends to `key` bytes that order two texts as CompareAnsi/CompareWide (no
  // extra options) do wherever the keys differ, compared as unsigned bytes with a
  // key that is a prefix of another before it. Texts with equal keys may still
  // differ (the engine collation's accent tie-break): a caller compares those
  // with CompareAnsi/CompareWide itself. A sort builds one key per row instead of
  // folding or decoding both texts at every comparison.
  void AppendSortKeyAnsi(std::string_view text, std::string& key) const;
  void AppendSortKeyWide(std::u16string_view text, std::string& key) const;
  // Whether two texts of equal length are the same for LIKE. An accent-insensitive
  // locale collation ignores every diacritic here, also the letters its language
  // sorts apart (Hungarian "ö" and "ű" match "o" and "u"), while it still orders
  // them as the language does; other collations match what compares equal.
  bool MatchesWide(std::u16string_view a, std::u16string_view b) const;
  // The first place from `from` on where a text that MatchesWide a run starting
  // with `first` can start: the first character that matches `first` alone when
  // this collation matches character by character (accent-insensitive locale
  // collations), else `from` itself. text.size() when there is none.
  size_t FindMatchStart(char16_t first, std::u16string_view text, size_t from) const;

  std::u16string ToUpper(std::u16string_view text) const;
  std::u16string ToLower(std::u16string_view text) const;

  TTdbCollation(const TTdbLocaleInfo* locale, TTdbStrCmpOptions options);
  ~TTdbCollation();

 private:
  const icu::Collator& IcuCollator(TTdbStrCmpOptions options) const;
  const TTdbLocaleInfo* FLocale;  // nullptr: the engine's collation
  TTdbStrCmpOptions FOptions;
  const TTdbCodePage* FCodePage;
  std::array<char16_t, 256> FToWide;  // the code page's characters, at hand for decoding
  bool FAsciiSame = true;              // FToWide keeps bytes 0 to 127 as they are
  mutable std::array<std::once_flag, 8> FOnce;
  mutable std::array<std::unique_ptr<icu::Collator>, 8> FCollators;
  // Each collator once made, read without the once-flag: keys are compared
  // millions of times a second.
  mutable std::array<std::atomic<const icu::Collator*>, 8> FReady{};
};

// The engine's fold collation on 8-bit (code page 1252) or UTF-16 texts.
int EngineCompareAnsi(std::string_view a, std::string_view b, TTdbStrCmpOptions options);
int EngineCompareWide(std::u16string_view a, std::u16string_view b, TTdbStrCmpOptions options);

}  // namespace tdb
