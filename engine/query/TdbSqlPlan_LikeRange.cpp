// Index key bounds for LIKE patterns with a fixed start ('Ka%').
//
// A row whose text T matches such a pattern begins with a stem U as long as the
// pattern's fixed start, each character of U matching the pattern's character at
// its place by the collation's LIKE test. The index orders whole texts by the
// collation, which is not the order of their first characters: a Hungarian "cs"
// or "dzs" is one letter sorted after every "c..." or "d...", "ccs" sorts as
// "cscs", and the accent-blind LIKE takes "ö" for "o" while the order puts "ö"
// after every "o...". So "prefix .. prefix + highest character" loses rows, and
// the bounds are derived from the collation itself. They hold for this reason:
//  * A text of an 8-bit column is made of the code page's 256 characters, so the
//    characters that can stand at each place of the stem are a finite set.
//  * The stem is cut back until no contraction of the collation can start inside
//    it and end after it. The collation elements of T = U + R are then those of U
//    followed by those of R, so T sorts at or after U at every strength, and the
//    least admitted stem is a lower bound.
//  * A sentinel sorts alone above every character at the primary level and joins
//    no contraction (U+FFFF for a locale's collation, character 127 for the
//    engine's own). A bound H free of it that sorts above U + sentinel exceeds U's
//    primary weights within their length, so every U + R sorts below H whatever R
//    holds. H is checked so against every admitted stem.
// Where no such stem or bound exists none is given. LIKE stays the test of every
// row, so a bound only needs to keep the rows that match. Relies on the
// collation's per-character LIKE test (accent-insensitive locale collations and
// the engine's collation); accent-sensitive locale collations compare a literal
// run as a whole and get no bounds.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <unicode/ucol.h>
#include <unicode/uset.h>

#include "TdbCollation.h"
#include "TdbSqlPlan.h"

namespace tdb {

namespace {

// Enumerating more stems than this costs more than the range saves.
constexpr size_t KMaxStems = 2048;
// Candidate upper bounds checked against every stem, per stem length.
constexpr int KMaxUpperTries = 8;
constexpr char KEngineSentinel = '\x7f';
constexpr char16_t KLocaleSentinel = u'\xffff';

// The contractions (and pre-context mappings) of a locale's collation, each a
// text of the characters that form it; null when the library cannot tell them.
// Computed once per locale.
const std::vector<std::u16string>* Contractions(const char* icuLocale) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::vector<std::u16string>>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = cache.try_emplace(icuLocale);
  if (!fresh) return it->second ? &*it->second : nullptr;
  std::vector<std::u16string> found;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, decltype(&ucol_close)> collator(ucol_open(icuLocale, &status), &ucol_close);
  std::unique_ptr<USet, decltype(&uset_close)> set(uset_openEmpty(), &uset_close);
  if (U_SUCCESS(status)) ucol_getContractionsAndExpansions(collator.get(), set.get(), nullptr, true, &status);
  std::vector<UChar> buffer(256);
  for (int32_t i = 0, count = U_SUCCESS(status) ? uset_getItemCount(set.get()) : 0; i < count; ++i) {
    UChar32 start, end;
    int32_t length = uset_getItem(set.get(), i, &start, &end, buffer.data(), int32_t(buffer.size()), &status);
    if (U_FAILURE(status)) break;
    // Single characters come as ranges (length 0), contractions as strings.
    if (length > 0) found.emplace_back(reinterpret_cast<const char16_t*>(buffer.data()), size_t(length));
  }
  if (U_SUCCESS(status)) it->second = std::move(found);
  return it->second ? &*it->second : nullptr;
}

// The locale whose collation the column's type names ("Hungarian_CI_AI").
const TTdbLocaleInfo* LocaleOf(const TTdbStringType& column) {
  const std::u16string& name = column.GetCollationName();
  return TTdbCollation::FindLocale(std::u16string_view(name).substr(0, name.find(u'_')));
}

// The index order of the column's texts, on their stored bytes.
class TKeyOrder {
 public:
  explicit TKeyOrder(const TTdbCollation& collation) : FCollation(collation), FPage(collation.GetCodePage()) {}
  bool IsEngine() const { return FCollation.IsEngineCollation(); }
  char16_t Char(uint8_t b) const { return FPage.ToWide(b); }
  std::u16string Wide(std::string_view bytes) const { return FPage.ToUnicode(bytes); }
  int Compare(std::string_view a, std::string_view b) const {
    return IsEngine() ? FCollation.CompareAnsi(a, b) : FCollation.CompareWide(Wide(a), Wide(b));
  }
  // Whether `upper` sorts above `stem` followed by the sentinel.
  bool AboveEveryExtension(std::string_view stem, std::string_view upper) const {
    if (IsEngine()) return FCollation.CompareAnsi(std::string(stem) + KEngineSentinel, upper) < 0;
    return FCollation.CompareWide(Wide(stem) + KLocaleSentinel, Wide(upper)) < 0;
  }
  bool IsSentinel(uint8_t b) const { return IsEngine() ? b == uint8_t(KEngineSentinel) : Char(b) == KLocaleSentinel; }
  // A byte that a wide literal stores back as itself.
  bool RoundTrips(uint8_t b) const { return FPage.HasChar(Char(b)) && FPage.ToByte(Char(b)) == b; }
  bool RoundTrips(std::string_view bytes) const {
    return std::all_of(bytes.begin(), bytes.end(), [&](char b) { return RoundTrips(uint8_t(b)); });
  }
  bool LikeMatches(char16_t patternChar, uint8_t b) const {
    char16_t c = Char(b);
    return FCollation.MatchesWide({&patternChar, 1}, {&c, 1});
  }

 private:
  const TTdbCollation& FCollation;
  const TTdbCodePage& FPage;
};

// The bytes that can stand at each place of the stem.
using TChoices = std::vector<std::vector<uint8_t>>;

size_t StemCount(const TChoices& choices, size_t m) {
  size_t n = 1;
  for (size_t i = 0; i < m; ++i) {
    n *= choices[i].size();
    if (n > KMaxStems) return n;
  }
  return n;
}

// Whether a contraction can start at a place before `m` and end after it.
bool ContractionCrosses(const TKeyOrder& order, const TChoices& choices, size_t m,
                        const std::vector<std::u16string>& contractions) {
  auto admits = [&](size_t place, char16_t c) {
    return std::any_of(choices[place].begin(), choices[place].end(), [&](uint8_t b) { return order.Char(b) == c; });
  };
  for (const std::u16string& s : contractions)
    for (size_t start = 0; start < m; ++start) {
      if (s.size() <= m - start) continue;
      bool fits = true;
      for (size_t j = 0; j < m - start && fits; ++j) fits = admits(start + j, s[j]);
      if (fits) return true;
    }
  return false;
}

// Calls `f` for every stem of length m the choices admit.
template <class F>
void ForEachStem(const TChoices& choices, size_t m, F&& f) {
  std::vector<size_t> at(m, 0);
  std::string stem(m, '\0');
  for (;;) {
    for (size_t i = 0; i < m; ++i) stem[i] = char(choices[i][at[i]]);
    f(std::as_const(stem));
    size_t i = m;
    while (i > 0 && ++at[i - 1] == choices[i - 1].size()) at[--i] = 0;
    if (i == 0) return;
  }
}

// The least bound above every extension of every stem: the greatest stem cut to
// `keep` characters and followed by the lowest character that works.
bool FindUpper(const TKeyOrder& order, const std::vector<uint8_t>& letters, const std::vector<std::string>& stems,
               const std::string& greatest, std::string& upper) {
  for (size_t keep = greatest.size(); keep-- > 0;) {
    std::string head = greatest.substr(0, keep);
    if (!order.RoundTrips(head)) continue;
    int tries = 0;
    for (uint8_t h : letters) {
      std::string candidate = head + char(h);
      if (!order.AboveEveryExtension(greatest, candidate)) continue;
      if (std::all_of(stems.begin(), stems.end(),
                      [&](const std::string& s) { return order.AboveEveryExtension(s, candidate); })) {
        upper = std::move(candidate);
        return true;
      }
      if (++tries == KMaxUpperTries) break;
    }
  }
  return false;
}

// What the bounds need of a collation over its code page, worked out once per
// collation (collations are interned and immutable).
struct TCollationFacts {
  bool Usable = false;
  std::vector<std::u16string> Contractions;  // of characters the code page holds
  std::vector<uint8_t> Letters;              // bytes a bound may end in, in the collation's order
};

const TCollationFacts& FactsOf(const TTdbStringType& column, const TKeyOrder& order) {
  static std::mutex mutex;
  static std::map<const TTdbCollation*, TCollationFacts> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = cache.try_emplace(&column.GetCollation());
  TCollationFacts& facts = it->second;
  if (!fresh) return facts;
  const std::vector<std::u16string> none;
  const std::vector<std::u16string>* all = &none;
  if (!order.IsEngine()) {
    const TTdbLocaleInfo* locale = LocaleOf(column);
    all = locale ? Contractions(locale->IcuLocale) : nullptr;
    if (!all) return facts;
  }
  // Only contractions of characters the code page holds can occur in a stored text.
  std::u16string stored;
  for (int b = 0; b < 256; ++b) stored += order.Char(uint8_t(b));
  for (const std::u16string& s : *all)
    if (std::all_of(s.begin(), s.end(), [&](char16_t c) { return stored.find(c) != std::u16string::npos; }))
      facts.Contractions.push_back(s);
  for (int b = 1; b < 256; ++b)
    if (!order.IsSentinel(uint8_t(b)) && order.RoundTrips(uint8_t(b))) facts.Letters.push_back(uint8_t(b));
  std::stable_sort(facts.Letters.begin(), facts.Letters.end(), [&](uint8_t x, uint8_t y) {
    return order.Compare(std::string(1, char(x)), std::string(1, char(y))) < 0;
  });
  facts.Usable = true;
  return facts;
}

}  // namespace

bool LikeKeyBounds(const TTdbStringType& column, std::u16string_view pattern, char16_t escape,
                   TTdbLikeKeyBounds& bounds) {
  bounds = {};
  if (column.GetColumnType() != ctString) return false;  // wide texts have no finite alphabet
  const TTdbCollation& collation = column.GetCollation();
  if (!collation.IsEngineCollation() && (collation.GetOptions() & scoAccentSensitive)) return false;
  size_t n = 0;
  while (n < pattern.size() && pattern[n] != u'%' && pattern[n] != u'_' && !(escape && pattern[n] == escape)) ++n;
  n = std::min(n, size_t(std::max(column.GetMaxLength(), 0)));
  if (n == 0) return false;

  TKeyOrder order(collation);
  TChoices choices(n);
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 256; ++b)
      if (order.LikeMatches(pattern[i], uint8_t(b))) choices[i].push_back(uint8_t(b));
    if (choices[i].empty()) return false;  // no text matches; the scan finds that out
  }
  const TCollationFacts& facts = FactsOf(column, order);
  if (!facts.Usable) return false;
  size_t m = n;
  while (m > 0 && (StemCount(choices, m) > KMaxStems || ContractionCrosses(order, choices, m, facts.Contractions))) --m;
  if (m == 0) return false;

  std::vector<std::string> stems;
  ForEachStem(choices, m, [&](const std::string& stem) { stems.push_back(stem); });
  auto less = [&](const std::string& a, const std::string& b) { return order.Compare(a, b) < 0; };
  const std::string& least = *std::min_element(stems.begin(), stems.end(), less);
  const std::string& greatest = *std::max_element(stems.begin(), stems.end(), less);
  if (order.RoundTrips(least)) {
    bounds.Lower = order.Wide(least);
    bounds.HasLower = true;
  }
  std::string upper;
  if (FindUpper(order, facts.Letters, stems, greatest, upper)) {
    bounds.Upper = order.Wide(upper);
    bounds.HasUpper = true;
  }
  return bounds.HasLower || bounds.HasUpper;
}

}  // namespace tdb
