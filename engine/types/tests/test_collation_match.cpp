// Matching under accent-insensitive collations: a Hungarian _AI collation still
// orders words as the language does (ö after every o), but for matching it takes
// every accented letter for its base letter, so that a search typed without
// accents or in capitals finds the word.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TdbCollation.h"

using namespace tdb;

TEST(CollationMatch, AccentInsensitiveLocaleIgnoresEveryDiacritic) {
  struct TCase {
    const char16_t* Collation;
    const char16_t* A;
    const char16_t* B;
    bool Matches;
  } cases[] = {
      {u"Hungarian_CI_AI", u"zsalya", u"Zsálya", true},
      {u"Hungarian_CI_AI", u"ORBANCFU", u"orbáncfű", true},
      {u"Hungarian_CI_AI", u"kokeny", u"KÖKÉNY", true},
      {u"Hungarian_CI_AI", u"ŐSZI", u"oszi", true},
      {u"Hungarian_CI_AI", u"orbancfa", u"orbáncfű", false},  // a letter differs, not an accent
      {u"Hungarian_CI_AI", u"ab", u"a", false},
      {u"Hungarian_CS_AI", u"zsalya", u"zsálya", true},
      {u"Hungarian_CS_AI", u"Zsalya", u"zsálya", false},      // case still counts
      {u"Hungarian", u"zsalya", u"ZSALYA", true},
      {u"Hungarian", u"zsalya", u"Zsálya", false},            // accent-sensitive as before
      {u"Hungarian_CI_AS", u"orbancfu", u"orbáncfű", false},
      {u"", u"KAMILLA", u"kamilla", true},                     // the engine's own collation: its compare
      {u"", u"zsalya", u"zsálya", false},
  };
  for (const TCase& c : cases) {
    const TTdbCollation& collation = TTdbCollation::Get(c.Collation);
    EXPECT_EQ(collation.MatchesWide(c.A, c.B), c.Matches) << "case " << (&c - cases);
    EXPECT_EQ(collation.MatchesWide(c.B, c.A), c.Matches) << "symmetric, case " << (&c - cases);
  }
}

// Matching ignores what ordering keeps: the same collation still sorts "Kökény"
// after "Konkoly" and "Kókuszpálma" before "Komló", as a Hungarian dictionary does,
// and keeps the long and short accents of one letter together.
TEST(CollationMatch, AccentInsensitiveHungarianStillOrdersHungarian) {
  const TTdbCollation& collation = TTdbCollation::Get(u"Hungarian_CI_AI");
  std::vector<std::u16string> words = {u"Kökény", u"Konkoly", u"Komló", u"Kókuszpálma", u"Köles", u"Ősz",
                                       u"Olajfa", u"ürge", u"Útifű", u"Zsálya", u"Zab"};
  std::sort(words.begin(), words.end(),
            [&](const std::u16string& a, const std::u16string& b) { return collation.CompareWide(a, b) < 0; });
  const std::vector<std::u16string> expected = {u"Kókuszpálma", u"Komló", u"Konkoly", u"Kökény", u"Köles",
                                                u"Olajfa", u"Ősz", u"Útifű", u"ürge", u"Zab", u"Zsálya"};
  EXPECT_EQ(words, expected);
  EXPECT_EQ(collation.CompareWide(u"Kokeny", u"Kökény"), -1);  // matches, yet orders apart
  EXPECT_TRUE(collation.MatchesWide(u"Kokeny", u"Kökény"));
}
