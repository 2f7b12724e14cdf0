// LIKE with a fixed start walks an index range. The range must hold every text the
// pattern matches even where the collation's order is not the order of the first
// letters: Hungarian two-letter letters and their doubled forms, accents that the
// accent-blind LIKE ignores but the order does not, case. Checked twice over random
// Hungarian-like words and prefixes under several collations: the bounds hold every
// match, and a query over an indexed table gives the rows a scan of a copy gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../access/tests/AccessTestUtil.h"
#include "../../sql/tests/SqlTestUtil.h"
#include "TdbCodePage.h"
#include "TdbCollation.h"
#include "TdbSqlPlan.h"
#include "TdbSqlSetOps.h"

namespace tdb {
namespace {

using accesstest::SessionFixture;
using sqltest::U16;
using sqltest::U8;

// Pieces of words: Hungarian letters with their doubled forms, accents the
// code page holds, and a few characters from its neighbours' alphabets.
const char* const KPieces[] = {
    "a",  "á",   "e",   "é",    "i",   "í",   "o",  "ó",  "ö",   "ő",  "u",  "ú",   "ü",  "ű",  "b",  "c",
    "cs", "ccs", "d",   "dz",   "dzs", "ddz", "ddzs", "f", "g",   "gy", "ggy", "h",  "j",  "k",  "l",  "ly",
    "lly", "m",  "n",   "ny",   "nny", "p",   "r",  "s",  "sz",  "ssz", "t",  "ty",  "tty", "v", "z",  "zs",
    "zzs", "x",  "y",   "w",    "q",   "ä",   "ß",  "č",  "ř",   "ž",  "ł",  "ś",   "ş",  "ý",  "ch", "-",
    " ",  "'",  "0",   "9"};
const char* const KHerbs[] = {"Kamilla", "Zsálya", "Közönséges orbáncfű", "Csalán", "Gyermekláncfű",
                              "Kakukkfű", "Ökörfarkkóró", "Szurokfű", "Lestyán", "Nyírfa", "Tyúkhúr",
                              "Dzsungelvirág", "Cickafark", "Lándzsás útifű", "Citromfű", "Őszi kikerics"};

class WordMaker {
 public:
  explicit WordMaker(uint32_t seed) : FRandom(seed) {}
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(FRandom); }
  std::u16string Word() {
    if (Below(4) == 0) return Mutate(U16(KHerbs[Below(int(std::size(KHerbs)))]));
    std::u16string w;
    for (int i = 1 + Below(5); i > 0; --i) w += U16(KPieces[Below(int(std::size(KPieces)))]);
    return Mutate(w);
  }
  // Random case and, now and then, another accent on a vowel.
  std::u16string Mutate(std::u16string w) {
    static const std::u16string vowels[] = {u"aáä", u"eé", u"ií", u"oóöő", u"uúüű"};
    for (char16_t& c : w) {
      if (Below(3) == 0) c = Below(2) ? Upper(c) : Lower(c);
      if (Below(6) == 0)
        for (const std::u16string& group : vowels)
          if (group.find(Lower(c)) != std::u16string::npos) c = group[size_t(Below(int(group.size())))];
    }
    return w;
  }
  // A pattern with a fixed start taken from `w` (mutated), and now and then more.
  std::u16string Pattern(const std::u16string& w) {
    std::u16string start = Mutate(w.substr(0, size_t(1 + Below(int(std::min<size_t>(w.size(), 6))))));
    switch (Below(6)) {
      case 0: return start;            // no joker: the whole text
      case 1: return start + u"_%";
      case 2: return start + u"%a%";
      default: return start + u"%";
    }
  }

 private:
  static char16_t Upper(char16_t c) { return TTdbCollation::Get(u"Hungarian").ToUpper({&c, 1})[0]; }
  static char16_t Lower(char16_t c) { return TTdbCollation::Get(u"Hungarian").ToLower({&c, 1})[0]; }
  std::mt19937 FRandom;
};

const char16_t* const KCollations[] = {u"Hungarian_CI_AI", u"Hungarian_CS_AI", u"Czech_CI_AI",
                                       u"Slovak_CI_AI", u"German_CI_AI", u"", u"ZazuzEV_CS_AI"};

// Every text a pattern matches lies within the bounds, in the index order of the
// stored bytes; and the bounds are there for most patterns, so ranges get used.
TEST(LikeKeyBoundsTest, HoldEveryMatchingText) {
  for (const char16_t* name : KCollations) {
    const TTdbStringType& column = *TTdbDataType::GetStringType(ctString, true, 40, name, 6);
    const TTdbCollation& collation = column.GetCollation();
    const TTdbCodePage& page = collation.GetCodePage();
    WordMaker maker(7);
    std::vector<std::u16string> words;
    for (int i = 0; i < 1000; ++i) words.push_back(page.ToUnicode(page.FromUnicode(maker.Word())));
    int withBounds = 0, matches = 0;
    for (int p = 0; p < 200; ++p) {
      std::u16string pattern = maker.Pattern(words[size_t(maker.Below(int(words.size())))]);
      TTdbLikeKeyBounds bounds;
      if (!LikeKeyBounds(column, pattern, 0, bounds)) continue;
      ++withBounds;
      std::string lower = page.FromUnicode(bounds.Lower), upper = page.FromUnicode(bounds.Upper);
      EXPECT_EQ(page.ToUnicode(lower), bounds.Lower) << "bounds are stored as they are";
      for (const std::u16string& w : words) {
        if (!SqlLikeMatches(w, pattern, 0, collation)) continue;
        ++matches;
        std::string key = page.FromUnicode(w);
        if (bounds.HasLower) {
          EXPECT_LE(collation.CompareAnsi(lower, key), 0) << U8(name) << ": " << U8(pattern) << " above " << U8(w);
        }
        if (bounds.HasUpper) {
          EXPECT_GE(collation.CompareAnsi(upper, key), 0) << U8(name) << ": " << U8(pattern) << " below " << U8(w);
        }
      }
    }
    EXPECT_GT(withBounds, 100) << U8(name);
    EXPECT_GT(matches, 200) << U8(name);
  }
}

// The shapes that would lose rows with a naive prefix range, and where no range
// can be given at all.
TEST(LikeKeyBoundsTest, TwoLetterLettersAccentsAndRefusals) {
  const TTdbStringType& hu = *TTdbDataType::GetStringType(ctString, true, 40, u"Hungarian_CI_AI", 6);
  const TTdbCollation& collation = hu.GetCollation();
  struct TCase {
    const char16_t* Pattern;
    std::vector<const char16_t*> Inside;  // texts the pattern matches
  } cases[] = {
      {u"c%", {u"c", u"cz", u"csalán", u"Cukor", u"ccs", u"CSALÁN", u"cS"}},
      {u"cs%", {u"csalán", u"cSalán", u"CS", u"csz"}},
      {u"dz%", {u"dzsungel", u"dz", u"Dzéta", u"DZS"}},
      {u"ko%", {u"Kökény", u"kő", u"kóró", u"Kozma", u"KÖZÖNSÉGES"}},
      {u"ZSALYA", {u"Zsálya", u"zsálya", u"ZSÁLYA", u"zSalya"}},
      {u"ny%", {u"nyírfa", u"NYÚL", u"Nyúl", u"nYúl"}},
      {u"orbancfu%", {u"orbáncfű", u"Orbáncfűvirág"}},
      {u"me%", {u"meccs", u"mecs", u"Medve"}},
  };
  for (const TCase& c : cases) {
    TTdbLikeKeyBounds bounds;
    if (!LikeKeyBounds(hu, c.Pattern, 0, bounds)) continue;  // 'c' may begin "cs": no bound
    for (const char16_t* text : c.Inside) {
      ASSERT_TRUE(SqlLikeMatches(text, c.Pattern, 0, collation)) << U8(text);
      if (bounds.HasLower) { EXPECT_LE(collation.CompareWide(bounds.Lower, text), 0) << U8(c.Pattern) << " " << U8(text); }
      if (bounds.HasUpper) { EXPECT_GE(collation.CompareWide(bounds.Upper, text), 0) << U8(c.Pattern) << " " << U8(text); }
    }
  }
  TTdbLikeKeyBounds bounds;
  for (const char16_t* pattern : {u"Kam%", u"ko%", u"csa%", u"ZSALYA", u"orbancfu%", u"Őszi%", u"a%"})
    EXPECT_TRUE(LikeKeyBounds(hu, pattern, 0, bounds) && bounds.HasLower && bounds.HasUpper) << U8(pattern);
  // No fixed start, an escaped start, a wide column, a collation whose LIKE
  // compares runs as a whole: no bounds.
  EXPECT_FALSE(LikeKeyBounds(hu, u"%ka%", 0, bounds));
  EXPECT_FALSE(LikeKeyBounds(hu, u"_a%", 0, bounds));
  EXPECT_FALSE(LikeKeyBounds(hu, u"!%a%", u'!', bounds));
  EXPECT_FALSE(LikeKeyBounds(*TTdbDataType::GetStringType(ctWideString, true, 40, u"Hungarian_CI_AI", 6), u"ka%", 0,
                             bounds));
  EXPECT_FALSE(LikeKeyBounds(*TTdbDataType::GetStringType(ctString, true, 40, u"Hungarian", 6), u"ka%", 0, bounds));
}

class LikeRangeQueryTest : public ::testing::Test {
 protected:
  // Table `name` with NEV (40 characters in `collation`) and N, filled with `words`.
  TTdbRelation& MakeTable(const std::u16string& name, const std::u16string& collation,
                          const std::vector<std::u16string>& words, bool indexed) {
    std::vector<TTdbNewColumn> defs = {{u"NEV", ctString, 40}, {u"N", ctLongInt, 0}};
    EXPECT_EQ(Db.Catalog().CreateTable(name, defs, 5000, 6, emNone, u"", collation), 0) << Db.Error();
    int16_t idx = Db.Catalog().OpenTable(name, u"", 15, true, false, false);
    EXPECT_GT(idx, 0) << Db.Error();
    TTdbRelation& relation = *Db.Catalog().GetRelation(TTdbRltnIdx(idx));
    TTdbAccessor writer(relation, u"Fill");
    // NEV refuses a letter its code page lacks: each word goes in as the page holds it.
    const TTdbCodePage& page = TTdbCollation::Get(collation).GetCodePage();
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(writer.Append(), 0);
      EXPECT_EQ(writer.SetAsStringW(1, page.ToUnicode(page.FromUnicode(words[i]))), 0);
      EXPECT_EQ(writer.SetAsStringW(2, U16(std::to_string(i))), 0);
      EXPECT_EQ(writer.Post(), 0) << Db.Error();
    }
    if (indexed) { EXPECT_GE(relation.CreateIndex(u"NEVIDX", u"NEV", false, 0, {}), 0) << Db.Error(); }
    return relation;
  }

  // The rows (N, sorted) and the plan's access count.
  std::vector<std::string> Run(const std::u16string& sql, int32_t& accesses) {
    auto command = sqltest::Parse(U8(sql));
    TTdbQueryRunner runner(Db.Catalog(), TTdbPlanOptions{false});
    TTdbQueryRows rows = runner.Run(*static_cast<TTdbSqlQuery*>(command.get()));
    accesses = runner.GetLastRowAccessCount();
    std::vector<std::string> out;
    for (auto& values : rows.Rows) out.push_back(U8(rows.Types[0]->ConvertToString(*values[0])));
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::u16string Quoted(std::u16string text) {
    for (size_t at = text.find(u'\''); at != std::u16string::npos; at = text.find(u'\'', at + 2))
      text.insert(at, 1, u'\'');
    return u"'" + text + u"'";
  }

  SessionFixture Db;
};

// The same random LIKE queries over an indexed table and over an unindexed copy
// give the same rows; the index is walked in a range far smaller than the table.
TEST_F(LikeRangeQueryTest, IndexedRowsEqualScannedRowsUnderSeveralCollations) {
  int t = 0;
  for (const char16_t* collation : {u"Hungarian_CI_AI", u"Czech_CI_AI", u"Hungarian_CS_AI", u""}) {
    WordMaker maker(uint32_t(11 + t));
    std::vector<std::u16string> words;
    for (int i = 0; i < 800; ++i) words.push_back(maker.Word());
    std::u16string indexed = u"Ix" + U16(std::to_string(t)), scanned = u"Sc" + U16(std::to_string(t++));
    MakeTable(indexed, collation, words, true);
    MakeTable(scanned, collation, words, false);
    int64_t rangedAccesses = 0, scannedAccesses = 0;
    size_t rows = 0;
    for (int q = 0; q < 60; ++q) {
      std::u16string where = u" WHERE NEV LIKE " + Quoted(maker.Pattern(words[size_t(maker.Below(800))]));
      int32_t ranged = 0, full = 0;
      std::vector<std::string> got = Run(u"SELECT N FROM " + indexed + where, ranged);
      std::vector<std::string> expected = Run(u"SELECT N FROM " + scanned + where, full);
      ASSERT_EQ(got, expected) << U8(collation) << U8(where);
      EXPECT_LE(ranged, full);
      rangedAccesses += ranged, scannedAccesses += full, rows += got.size();
    }
    EXPECT_GT(rows, 60u) << "the patterns match rows";
    // Case-sensitive LIKE keeps fewer rows of a range the order makes case-blind.
    EXPECT_LT(rangedAccesses * 3, scannedAccesses) << U8(collation);
  }
}

// The catalogue's search shape: NEV LIKE 'Ka%' reads only the range of its
// matches; '%ka%' and an OR read the whole table.
TEST_F(LikeRangeQueryTest, AccessCountsOfTheCatalogueCollation) {
  std::vector<std::u16string> words;
  for (const char* herb : KHerbs) words.push_back(U16(herb));
  for (const char* extra : {"kakukkfű", "Katángkóró", "kapor", "Kökény", "kő", "Körömvirág", "Cs", "Csipkebogyó"})
    words.push_back(U16(extra));
  MakeTable(u"Datas", u"Hungarian_CI_AI", words, true);
  const TTdbCollation& collation = TTdbCollation::Get(u"Hungarian_CI_AI");
  auto matches = [&](std::initializer_list<const char16_t*> patterns) {
    return int32_t(std::count_if(words.begin(), words.end(), [&](const std::u16string& w) {
      return std::any_of(patterns.begin(), patterns.end(), [&](auto p) { return SqlLikeMatches(w, p, 0, collation); });
    }));
  };
  const int32_t all = int32_t(words.size());
  struct TCase {
    const char16_t* Where;
    int32_t Rows;
    int32_t Accesses;
  } cases[] = {
      {u"NEV LIKE 'Ka%'", matches({u"Ka%"}), matches({u"Ka%"})},
      {u"NEV LIKE 'ko%'", matches({u"ko%"}), matches({u"ko%"})},  // Kökény and kő too, not Ökörfarkkóró
      {u"NEV LIKE 'zsalya'", 1, 1},
      {u"NEV LIKE '%ka%'", matches({u"%ka%"}), all},
      {u"NEV LIKE 'ka%' OR NEV LIKE 'cs%'", matches({u"ka%", u"cs%"}), all},
  };
  EXPECT_EQ(cases[0].Rows, 5);
  EXPECT_EQ(cases[1].Rows, 4);
  for (const TCase& c : cases) {
    int32_t accesses = 0;
    std::vector<std::string> rows = Run(u"SELECT N FROM Datas WHERE " + std::u16string(c.Where), accesses);
    EXPECT_EQ(int32_t(rows.size()), c.Rows) << U8(c.Where);
    EXPECT_EQ(accesses, c.Accesses) << U8(c.Where);
  }
}

}  // namespace
}  // namespace tdb
