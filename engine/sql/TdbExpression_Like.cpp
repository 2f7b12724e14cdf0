// LIKE matching of the SQL dialect, and the exact text search of HAS and the
// string functions.
//
// The pattern is read as the dialect defines it: `_` takes one character, `%` any
// run, every other stretch up to the next joker or escape character is a literal
// run compared with the text by the collation as a whole (case and accents as the
// collation treats them; an accent-insensitive locale collation ignores every
// diacritic, see TTdbCollation::MatchesWide). A `%` that ends the pattern absorbs
// the rest of the text; any other `%` needs its continuation to start at a
// character of the text, so '%%' does not match the empty text (the program's
// empty search relies on this).
//
// Between two `%` the pattern has a fixed length in characters, so the leftmost
// place where such a segment fits is always the best one: the matcher takes it and
// never backtracks, which keeps it linear in the number of places tried.
//
// The same walk serves UTF-16 texts and 8-bit texts in a collation's code page;
// the latter, where the collation matches character by character, are read as
// bytes through one table per pattern character (a memo of a table is matched
// where it lies instead of being widened into a copy first).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbExpression.h"

namespace tdb {

size_t TSqlLikePattern::SegmentLength(const TSegment& segment) {
  size_t n = 0;
  for (const TItem& item : segment) n += item.Single ? 1 : item.Run.size();
  return n;
}

TSqlLikePattern::TSqlLikePattern(std::u16string pattern, char16_t escape)
    : FPattern(std::move(pattern)), FEscape(escape), FSegments(1) {
  const std::u16string_view p16 = FPattern;
  size_t p = 0;
  while (p < p16.size()) {
    char16_t c = p16[p];
    if (c == u'_') {
      FSegments.back().push_back({true, {}});
      ++p;
    } else if (c == u'%') {
      FSegments.emplace_back();
      ++p;
    } else {
      if (escape && c == escape && ++p == p16.size()) throw ETdbEngine(25, FPattern);
      size_t start = p++;
      while (p < p16.size() && p16[p] != u'%' && p16[p] != u'_' && !(escape && p16[p] == escape)) ++p;
      FSegments.back().push_back({false, p16.substr(start, p - start), FRunChars});
      FRunChars += p - start;
    }
  }
}

template <class TRunAt, class TFindStart>
bool TSqlLikePattern::Walk(size_t textSize, TRunAt runAt, TFindStart findStart) const {
  // Whether `segment` matches at `at` (the caller checked that it fits).
  auto segmentAt = [&](const TSegment& segment, size_t at) {
    for (const TItem& item : segment) {
      if (!item.Single && !runAt(item, at)) return false;
      at += item.Single ? 1 : item.Run.size();
    }
    return true;
  };
  const std::vector<TSegment>& segments = FSegments;
  const size_t last = segments.size() - 1;
  size_t length = SegmentLength(segments[0]);
  if (textSize < length || !segmentAt(segments[0], 0)) return false;
  if (last == 0) return length == textSize;
  size_t t = length;
  for (size_t j = 1; j <= last; ++j) {
    const TSegment& segment = segments[j];
    length = SegmentLength(segment);
    if (j == last) {
      if (segment.empty()) return true;  // a final `%` absorbs the rest
      if (textSize < length || textSize - length < t) return false;
      return segmentAt(segment, textSize - length);
    }
    // The continuation of a `%` starts at a character of the text: t .. size - 1.
    // Places whose first character cannot match the segment's are skipped in one
    // pass instead of being tried one by one.
    const bool literalStart = !segment.empty() && !segment[0].Single;
    size_t at = t;
    for (; at < textSize; ++at) {
      if (literalStart && (at = findStart(segment[0], at)) >= textSize) break;
      if (length <= textSize - at && segmentAt(segment, at)) break;
    }
    if (at >= textSize) return false;
    t = at + length;
  }
  return false;
}

bool TSqlLikePattern::Matches(std::u16string_view text, const TTdbCollation& collation) const {
  return Walk(
      text.size(),
      [&](const TItem& item, size_t at) { return collation.MatchesWide(item.Run, text.substr(at, item.Run.size())); },
      [&](const TItem& item, size_t from) { return collation.FindMatchStart(item.Run[0], text, from); });
}

bool TSqlLikePattern::UsesByteSets(const TTdbCollation& collation) const {
  if (FCheckedCollation == &collation) return FCheckedUsesByteSets;
  // Only where runs match character by character is a run's match the match of
  // each of its characters. An accent-sensitive locale collation compares whole
  // runs. The engine's collation folds one character to one, except that "ß" is
  // "ss" unless ligatures count: two runs of equal length whose folded forms
  // agree with "ß" against "s" somewhere need a "ß" on both sides, so a pattern
  // without one matches character by character.
  bool usable = true;
  if (collation.IsEngineCollation()) {
    if (!(collation.GetOptions() & scoLigatureSensitive) && FPattern.find(u'\u00DF') != std::u16string::npos)
      usable = false;
  } else if (collation.GetOptions() & scoAccentSensitive) {
    usable = false;
  }
  if (usable && FByteCollation != &collation) MakeByteSets(collation);
  FCheckedCollation = &collation;
  FCheckedUsesByteSets = usable;
  return usable;
}

void TSqlLikePattern::MakeByteSets(const TTdbCollation& collation) const {
  const TTdbCodePage& page = collation.GetCodePage();
  FByteSets.assign(FRunChars, TByteSet{});
  FFewBytes.assign(FRunChars, TFewBytes{});
  for (const TSegment& segment : FSegments)
    for (const TItem& item : segment)
      for (size_t i = 0; i < (item.Single ? 0 : item.Run.size()); ++i) {
        TByteSet& set = FByteSets[item.FirstChar + i];
        size_t members = 0;
        for (int b = 0; b < 256; ++b) {
          const char16_t wide = page.ToWide(uint8_t(b));
          set[size_t(b)] = collation.MatchesWide(item.Run.substr(i, 1), std::u16string_view(&wide, 1));
          members += set[size_t(b)];
        }
        TFewBytes& few = FFewBytes[item.FirstChar + i];
        if (members > few.Byte.size()) continue;
        for (int b = 0; b < 256; ++b)
          if (set[size_t(b)]) few.Byte[few.Count++] = uint8_t(b);
      }
  FByteCollation = &collation;
}

bool TSqlLikePattern::MatchesAnsi(std::string_view text, const TTdbCollation& collation) const {
  if (!UsesByteSets(collation)) return Matches(collation.GetCodePage().ToUnicode(text), collation);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  // The walk asks for starts of one run at rising places, so the next place of
  // each member byte found once stays good until the walk passes it: every byte
  // of the text is looked at at most once per member.
  constexpr size_t KUnknown = SIZE_MAX;
  const TItem* searched = nullptr;
  std::array<size_t, 3> next{};
  return Walk(
      size,
      [&](const TItem& item, size_t at) {
        const TByteSet* sets = &FByteSets[item.FirstChar];
        for (size_t i = 0; i < item.Run.size(); ++i)
          if (!sets[i][bytes[at + i]]) return false;
        return true;
      },
      [&](const TItem& item, size_t from) {
        const TFewBytes& few = FFewBytes[item.FirstChar];
        if (few.Count == 0) {
          const TByteSet& first = FByteSets[item.FirstChar];
          while (from < size && !first[bytes[from]]) ++from;
          return from;
        }
        if (searched != &item) {
          searched = &item;
          next.fill(KUnknown);
        }
        size_t best = size;
        for (size_t m = 0; m < few.Count; ++m) {
          if (next[m] == KUnknown || next[m] < from) {
            const void* hit = from < size ? std::memchr(bytes + from, few.Byte[m], size - from) : nullptr;
            next[m] = hit ? size_t(static_cast<const uint8_t*>(hit) - bytes) : size;
          }
          best = std::min(best, next[m]);
        }
        return best;
      });
}

bool SqlLikeMatches(std::u16string_view text, std::u16string_view pattern, char16_t escape,
                    const TTdbCollation& collation) {
  return TSqlLikePattern(std::u16string(pattern), escape).Matches(text, collation);
}

// Short parts are found by the library's search (first character, then a compare),
// which is fastest there and at worst a few dozen compares per place; longer ones
// go through the border table so that no character of the text is read twice.
constexpr size_t KShortPart = 32;

TSqlTextSearch::TSqlTextSearch(std::u16string_view part) : FPart(part) {
  if (part.size() <= KShortPart) return;
  FBorder.assign(part.size(), 0);
  for (size_t i = 1, k = 0; i < part.size(); ++i) {
    while (k && part[i] != part[k]) k = FBorder[k - 1];
    if (part[i] == part[k]) ++k;
    FBorder[i] = uint32_t(k);
  }
}

size_t TSqlTextSearch::Find(std::u16string_view text, size_t from) const {
  if (FBorder.empty()) return text.find(FPart, from);
  for (size_t i = from, k = 0; i < text.size(); ++i) {
    while (k && text[i] != FPart[k]) k = FBorder[k - 1];
    if (text[i] == FPart[k] && ++k == FPart.size()) return i + 1 - FPart.size();
  }
  return std::u16string_view::npos;
}

}  // namespace tdb
