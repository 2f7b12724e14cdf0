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
      FSegments.back().push_back({false, p16.substr(start, p - start)});
    }
  }
}

bool TSqlLikePattern::MatchesAt(const TSegment& segment, std::u16string_view text, size_t at,
                                const TTdbCollation& collation) {
  for (const TItem& item : segment) {
    size_t length = item.Single ? 1 : item.Run.size();
    if (text.size() - at < length) return false;
    if (!item.Single && !collation.MatchesWide(item.Run, text.substr(at, length))) return false;
    at += length;
  }
  return true;
}

bool TSqlLikePattern::Matches(std::u16string_view text, const TTdbCollation& collation) const {
  const std::vector<TSegment>& segments = FSegments;
  const size_t last = segments.size() - 1;
  size_t length = SegmentLength(segments[0]);
  if (!MatchesAt(segments[0], text, 0, collation)) return false;
  if (last == 0) return length == text.size();
  size_t t = length;
  for (size_t j = 1; j <= last; ++j) {
    const TSegment& segment = segments[j];
    length = SegmentLength(segment);
    if (j == last) {
      if (segment.empty()) return true;  // a final `%` absorbs the rest
      if (text.size() < length || text.size() - length < t) return false;
      return MatchesAt(segment, text, text.size() - length, collation);
    }
    // The continuation of a `%` starts at a character of the text: t .. size - 1.
    // Places whose first character cannot match the segment's are skipped by the
    // collation in one pass instead of being tried one by one.
    const bool literalStart = !segment.empty() && !segment[0].Single;
    size_t at = t;
    for (; at < text.size(); ++at) {
      if (literalStart && (at = collation.FindMatchStart(segment[0].Run[0], text, at)) >= text.size()) break;
      if (length <= text.size() - at && MatchesAt(segment, text, at, collation)) break;
    }
    if (at >= text.size()) return false;
    t = at + length;
  }
  return false;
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
