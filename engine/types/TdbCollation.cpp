// Collation lookup, the engine's fold collation and the ICU-backed locale
// collations (see TdbCollation.h).
#include "TdbCollation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TdbCommon.h"
#include "TdbDataPrivate.h"

namespace tdb {

using data::EqualsNoCase;

namespace {

// Locales the engine can resolve by their English language name. Only locales
// whose ANSI code page we carry are listed.
const TTdbLocaleInfo KLocales[] = {
    {u"Hungarian", 0x040E, "hu", 1250},   {u"Czech", 0x0405, "cs", 1250},
    {u"Polish", 0x0415, "pl", 1250},      {u"Slovak", 0x041B, "sk", 1250},
    {u"Slovenian", 0x0424, "sl", 1250},   {u"Croatian", 0x041A, "hr", 1250},
    {u"Romanian", 0x0418, "ro", 1250},    {u"English", 0x0409, "en", 1252},
    {u"German", 0x0407, "de", 1252},      {u"French", 0x040C, "fr", 1252},
    {u"Italian", 0x0410, "it", 1252},     {u"Spanish", 0x0C0A, "es", 1252},
    {u"Dutch", 0x0413, "nl", 1252},       {u"Portuguese", 0x0816, "pt", 1252},
    {u"Swedish", 0x041D, "sv", 1252},     {u"Danish", 0x0406, "da", 1252},
    {u"Norwegian", 0x0414, "nb", 1252},   {u"Finnish", 0x040B, "fi", 1252},
};

constexpr std::u16string_view KEngineCollationName = u"ZazuzEV";

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Removes a suffix "_<kind>S" or "_<kind>I" from `name`; sets or clears `flag`.
void TakeSuffix(std::u16string_view& name, char16_t kind, TTdbStrCmpOptions flag, TTdbStrCmpOptions& options) {
  if (name.size() < 3) return;
  std::u16string_view tail = name.substr(name.size() - 3);
  if (tail[0] != u'_' || AsciiUpper(tail[1]) != kind) return;
  char16_t sense = AsciiUpper(tail[2]);
  if (sense != u'S' && sense != u'I') return;
  if (sense == u'S')
    options |= flag;
  else
    options &= TTdbStrCmpOptions(~flag);
  name.remove_suffix(3);
}

// The base letter of codes 128 to 255 (identity where nothing folds).
struct TFoldTable {
  uint8_t Map[256];
  TFoldTable() {
    for (int i = 0; i < 256; ++i) Map[i] = uint8_t(i);
    auto range = [this](int from, int to, char c) {
      for (int i = from; i <= to; ++i) Map[i] = uint8_t(c);
    };
    range(138, 138, 'S'); range(140, 140, 'O'); range(154, 154, 's'); range(156, 156, 'o');
    range(159, 159, 'Y'); range(192, 198, 'A'); range(199, 199, 'C'); range(200, 203, 'E');
    range(204, 207, 'I'); range(208, 208, 'D'); range(209, 209, 'N'); range(210, 214, 'O');
    range(216, 216, 'O'); range(217, 220, 'U'); range(221, 221, 'Y'); range(223, 223, 's');
    range(224, 230, 'a'); range(231, 231, 'c'); range(232, 235, 'e'); range(236, 239, 'i');
    range(240, 240, 'd'); range(241, 241, 'n'); range(242, 246, 'o'); range(248, 248, 'o');
    range(249, 252, 'u'); range(253, 253, 'y'); range(255, 255, 'y');
  }
};
const TFoldTable KFold;

// Walks one text yielding its mapped characters under the engine collation.
template <class Unit>
class TFoldCursor {
 public:
  TFoldCursor(const Unit* p, size_t n, TTdbStrCmpOptions options, uint32_t highest)
      : FP(p), FEnd(p + n), FOptions(options), FHighest(highest) {}

  // Next mapped character; `folded` tells whether it came from an accented one.
  bool Next(uint32_t& out, bool& folded) {
    folded = false;
    if (FPending) {
      out = FPending;
      FPending = 0;
      return true;
    }
    if (FP == FEnd) return false;
    uint32_t c = uint32_t(std::make_unsigned_t<Unit>(*FP++));
    if (c == '^') {
      c = ' ';
    } else if (c == 127) {
      out = FHighest;
      return true;
    } else if (c == 223 && !(FOptions & scoLigatureSensitive)) {
      c = 's';
      FPending = Raise('s');
    } else if (c >= 128 && c <= 255 && KFold.Map[c] != c) {
      c = KFold.Map[c];
      folded = true;
    }
    out = Raise(c);
    return true;
  }

 private:
  uint32_t Raise(uint32_t c) const {
    return !(FOptions & scoCaseSensitive) && c >= 'a' && c <= 'z' ? c - 32 : c;
  }
  const Unit* FP;
  const Unit* FEnd;
  TTdbStrCmpOptions FOptions;
  uint32_t FHighest;
  uint32_t FPending = 0;
};

template <class Unit>
int EngineCompare(const Unit* a, size_t na, const Unit* b, size_t nb, TTdbStrCmpOptions options,
                  uint32_t highest) {
  TFoldCursor<Unit> ca(a, na, options, highest), cb(b, nb, options, highest);
  const bool accents = options & scoAccentSensitive;
  // Equal letters: the text whose first accent comes earlier is greater; accents
  // at the same place cancel out and later ones decide. That is the first place
  // where exactly one of the two characters was folded.
  int tieBreak = 0;
  for (;;) {
    uint32_t x = 0, y = 0;
    bool fx = false, fy = false;
    bool hx = ca.Next(x, fx), hy = cb.Next(y, fy);
    if (!hx || !hy) {
      if (hx != hy) return hx ? 1 : -1;  // the shorter is less
      return tieBreak;
    }
    if (x != y) return x < y ? -1 : 1;
    if (accents && tieBreak == 0 && fx != fy) tieBreak = fx ? 1 : -1;
  }
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Each byte of Text as its UTF-16 unit from Table. Where the table leaves ASCII as
// it is (AsciiSame), sixteen bytes are widened at once and only the bytes above 127
// looked up; the rest is a plain loop of loads, which the vectoriser would turn into
// stack shuffles costing several times more.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void DecodeThrough(const char16_t* Table, bool AsciiSame, std::string_view Text, char16_t* Out) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Text.data());
  const size_t N = Text.size();
  size_t I = 0;
#if defined(__SSE2__)
  if (AsciiSame) {
    const __m128i Zero = _mm_setzero_si128();
    for (; I + 16 <= N; I += 16) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Bytes + I));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I), _mm_unpacklo_epi8(Chunk, Zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I + 8), _mm_unpackhi_epi8(Chunk, Zero));
      for (unsigned High = unsigned(_mm_movemask_epi8(Chunk)); High != 0; High &= High - 1) {
        const size_t K = I + size_t(__builtin_ctz(High));
        Out[K] = Table[Bytes[K]];
      }
    }
  }
#else
  (void)AsciiSame;
#endif
  for (; I < N; ++I) Out[I] = Table[Bytes[I]];
}

}  // namespace

int EngineCompareAnsi(std::string_view a, std::string_view b, TTdbStrCmpOptions options) {
  return EngineCompare(a.data(), a.size(), b.data(), b.size(), options, 255);
}

int EngineCompareWide(std::u16string_view a, std::u16string_view b, TTdbStrCmpOptions options) {
  return EngineCompare(a.data(), a.size(), b.data(), b.size(), options, 65535);
}

const TTdbLocaleInfo* TTdbCollation::FindLocale(std::u16string_view englishName) {
  for (const auto& locale : KLocales)
    if (EqualsNoCase(englishName, locale.EnglishName)) return &locale;
  return nullptr;
}

TTdbCollation::TTdbCollation(const TTdbLocaleInfo* locale, TTdbStrCmpOptions options)
    : FLocale(locale),
      FOptions(options),
      FCodePage(&TTdbCodePage::Get(locale ? locale->CodePage : 1252)) {
  for (int b = 0; b < 256; ++b) FToWide[size_t(b)] = FCodePage->ToWide(uint8_t(b));
  for (int b = 0; b < 128; ++b) FAsciiSame = FAsciiSame && FToWide[size_t(b)] == char16_t(b);
}

TTdbCollation::~TTdbCollation() = default;

const TTdbCollation* TTdbCollation::Find(std::u16string_view name) {
  const TTdbLocaleInfo* locale = nullptr;
  TTdbStrCmpOptions options;
  if (name.empty() || name == KEngineCollationName) {
    options = scoLigatureSensitive | scoAccentSensitive;
  } else {
    options = scoAccentSensitive;
    TakeSuffix(name, u'A', scoAccentSensitive, options);
    TakeSuffix(name, u'C', scoCaseSensitive, options);
    if (!EqualsNoCase(name, KEngineCollationName)) {
      locale = FindLocale(name);
      if (!locale) return nullptr;
    }
  }
  // Never destroyed: tables closed by exit handlers still compare keys with them.
  static std::mutex mutex;
  static auto& cache = *new std::map<std::pair<const TTdbLocaleInfo*, TTdbStrCmpOptions>, std::unique_ptr<TTdbCollation>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[{locale, options}];
  if (!slot) slot = std::make_unique<TTdbCollation>(locale, options);
  return slot.get();
}

const TTdbCollation& TTdbCollation::Get(std::u16string_view name) {
  const TTdbCollation* collation = Find(name);
  if (!collation) throw ETdbEngine(138, {std::u16string(name)});
  return *collation;
}

const icu::Collator& TTdbCollation::IcuCollator(TTdbStrCmpOptions options) const {
  int slot = options & (scoCaseSensitive | scoAccentSensitive);
  if (const icu::Collator* ready = FReady[size_t(slot)].load(std::memory_order_acquire)) return *ready;
  std::call_once(FOnce[slot], [&] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(FLocale->IcuLocale), status));
    if (U_FAILURE(status) || !collator) return;
    bool cs = options & scoCaseSensitive, as = options & scoAccentSensitive;
    if (as) {
      collator->setStrength(cs ? icu::Collator::TERTIARY : icu::Collator::SECONDARY);
    } else {
      collator->setStrength(icu::Collator::PRIMARY);
      if (cs) collator->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, status);
    }
    if (U_FAILURE(status)) return;
    FCollators[slot] = std::move(collator);
    FReady[size_t(slot)].store(FCollators[slot].get(), std::memory_order_release);
  });
  if (!FCollators[slot])
    throw Exception(TdbFormat(u"Locale %d (%s) is not supported on this computer.",
                              {int64_t(FLocale->LocaleId), FLocale->EnglishName}));
  return *FCollators[slot];
}

int TTdbCollation::CompareWide(std::u16string_view a, std::u16string_view b, TTdbStrCmpOptions extra) const {
  TTdbStrCmpOptions options = FOptions | extra;
  if (!FLocale) return EngineCompareWide(a, b, options);
  if (a == b) return 0;
  UErrorCode status = U_ZERO_ERROR;
  return Sign(IcuCollator(options).compare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), status));
}

int TTdbCollation::CompareAnsi(std::string_view a, std::string_view b, TTdbStrCmpOptions extra) const {
  TTdbStrCmpOptions options = FOptions | extra;
  if (!FLocale) return EngineCompareAnsi(a, b, options);
  if (a == b) return 0;  // the same bytes are the same text in every collation
  // Index keys compare millions of times a second: short texts are decoded through
  // the table onto the stack, with no string objects to build and drop.
  constexpr size_t KStack = 256;
  if (a.size() > KStack || b.size() > KStack)
    return CompareWide(FCodePage->ToUnicode(a), FCodePage->ToUnicode(b), extra);
  char16_t wideA[KStack], wideB[KStack];
  DecodeThrough(FToWide.data(), FAsciiSame, a, wideA);
  DecodeThrough(FToWide.data(), FAsciiSame, b, wideB);
  UErrorCode status = U_ZERO_ERROR;
  return Sign(IcuCollator(options).compare(wideA, int32_t(a.size()), wideB, int32_t(b.size()), status));
}

namespace {

// The engine collation's key: the characters its comparison walks, in order, one
// byte each for 8-bit text and two (high byte first) for UTF-16. The comparison
// decides at the first place where they differ, or by length, which is how the
// bytes compare; only its accent tie-break is not in the key.
template <class Unit>
void AppendFoldKey(const Unit* text, size_t size, TTdbStrCmpOptions options, std::string& key) {
  constexpr uint32_t highest = sizeof(Unit) == 1 ? 255 : 65535;
  TFoldCursor<Unit> cursor(text, size, options, highest);
  // A unit gives at most two characters ("ß" as "ss"), each of sizeof(Unit) bytes.
  const size_t at = key.size();
  key.resize(at + size * 2 * sizeof(Unit));
  char* out = key.data() + at;
  uint32_t c = 0;
  bool folded = false;
  while (cursor.Next(c, folded)) {
    if constexpr (sizeof(Unit) > 1) *out++ = char(c >> 8);
    *out++ = char(c);
  }
  key.resize(size_t(out - key.data()));
}

// An ICU sort key: its bytes compare as the collator does, and equal keys are
// equal texts.
void AppendIcuKey(const icu::Collator& collator, std::u16string_view text, std::string& key) {
  const size_t at = key.size();
  key.resize(at + text.size() * 4 + 16);
  for (;;) {
    const int32_t room = int32_t(key.size() - at);
    const int32_t needed =
        collator.getSortKey(text.data(), int32_t(text.size()), reinterpret_cast<uint8_t*>(key.data() + at), room);
    if (needed <= room) {
      key.resize(at + size_t(needed));
      return;
    }
    key.resize(at + size_t(needed));
  }
}

}  // namespace

void TTdbCollation::AppendSortKeyAnsi(std::string_view text, std::string& key) const {
  if (!FLocale) return AppendFoldKey(text.data(), text.size(), FOptions, key);
  AppendIcuKey(IcuCollator(FOptions), FCodePage->ToUnicode(text), key);
}

void TTdbCollation::AppendSortKeyWide(std::u16string_view text, std::string& key) const {
  if (!FLocale) return AppendFoldKey(text.data(), text.size(), FOptions, key);
  AppendIcuKey(IcuCollator(FOptions), text, key);
}

namespace {

// The base letter of each UTF-16 unit up to the end of Latin Extended-B (its
// canonical decomposition without the marks), in both cases; above that a unit
// is its own base. Built once: LIKE asks for it at every place of every text.
class TBaseLetters {
 public:
  static constexpr char16_t KLast = 0x024F;
  TBaseLetters() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    for (char32_t c = 0; c <= KLast; ++c) {
      icu::UnicodeString decomposition;
      char32_t base = c;
      if (U_SUCCESS(status) && nfd->getDecomposition(UChar32(c), decomposition) && decomposition.length() > 0)
        base = char32_t(decomposition.char32At(0));
      FBase[c] = char16_t(base);
      FFolded[c] = char16_t(u_foldCase(UChar32(base), U_FOLD_CASE_DEFAULT));
    }
  }
  char16_t Base(char16_t c, bool caseSensitive) const {
    if (c > KLast) return caseSensitive ? c : char16_t(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    return caseSensitive ? FBase[c] : FFolded[c];
  }

 private:
  char16_t FBase[KLast + 1];
  char16_t FFolded[KLast + 1];
};

const TBaseLetters& BaseLetters() {
  static const TBaseLetters letters;
  return letters;
}

}  // namespace

bool TTdbCollation::MatchesWide(std::u16string_view a, std::u16string_view b) const {
  if (!FLocale || (FOptions & scoAccentSensitive)) return CompareWide(a, b) == 0;
  if (a.size() != b.size()) return false;
  const TBaseLetters& letters = BaseLetters();
  const bool caseSensitive = FOptions & scoCaseSensitive;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && letters.Base(a[i], caseSensitive) != letters.Base(b[i], caseSensitive)) return false;
  return true;
}

size_t TTdbCollation::FindMatchStart(char16_t first, std::u16string_view text, size_t from) const {
  if (!FLocale || (FOptions & scoAccentSensitive)) return std::min(from, text.size());
  const TBaseLetters& letters = BaseLetters();
  const bool caseSensitive = FOptions & scoCaseSensitive;
  const char16_t key = letters.Base(first, caseSensitive);
  for (; from < text.size(); ++from)
    if (text[from] == first || letters.Base(text[from], caseSensitive) == key) return from;
  return text.size();
}

namespace {
std::u16string MapCase(std::u16string_view text, const char* locale, bool upper) {
  std::u16string out(text.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = upper ? u_strToUpper(out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), locale, &status)
                      : u_strToLower(out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), locale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(size_t(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::u16string(text);
    out.resize(size_t(n));
    return out;
  }
  return std::u16string(text);
}
}  // namespace

std::u16string TTdbCollation::ToUpper(std::u16string_view text) const {
  return MapCase(text, FLocale ? FLocale->IcuLocale : "", true);
}

std::u16string TTdbCollation::ToLower(std::u16string_view text) const {
  return MapCase(text, FLocale ? FLocale->IcuLocale : "", false);
}

}  // namespace tdb
