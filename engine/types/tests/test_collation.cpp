// Collations and code pages: the engine's fold collation with its accent
// tie-break, collation names with suffixes, ICU-backed Hungarian order over text
// stored in code page 1250, and the code-page tables.
#include <gtest/gtest.h>
#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "TdbCodePage.h"
#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbData.h"

using namespace tdb;

namespace {

std::string Cp1252(std::u16string_view s) { return TTdbCodePage::Get(1252).FromUnicode(s); }
int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// A Hungarian herb list, with accents and the double letters cs, dz, dzs, gy,
// ly, ny, sz, ty, zs.
const std::vector<std::u16string> KHerbs = {
    u"Zsálya",        u"Zeller",         u"Zab",           u"Zúzmara",       u"Zsurló",
    u"Üröm",          u"Útifű",          u"Uborka",        u"Ökörfarkkóró",  u"Őszi kikerics",
    u"Orbáncfű",      u"Olajfa",         u"Óriás útifű",   u"Csalán",        u"Cickafark",
    u"Citromfű",      u"Cukorrépa",      u"Cserszömörce",  u"Dzsungelbors",  u"Dió",
    u"Dúsvirág",      u"Dzeta",          u"Gyömbér",       u"Galagonya",     u"Gólyahír",
    u"Lyukas orbáncfű", u"Levendula",    u"Lestyán",       u"Nyírfa",        u"Nadálytő",
    u"Szurokfű",      u"Sóska",          u"Szegfűszeg",    u"Tyúkhúr",       u"Tárnics",
    u"Édesgyökér",    u"Ezerjófű",       u"Ecetfa",        u"Árnika",        u"Ánizs",
    u"Angyalgyökér",  u"Bazsalikom",     u"Borsmenta",     u"Kakukkfű",      u"Kamilla",
    u"Körömvirág",    u"Kömény",         u"Málna",         u"Macskagyökér",  u"Vasfű",
};

}  // namespace

TEST(EngineCollation, FoldsCaseAndAccentsWithTieBreak) {
  struct Case {
    const char16_t* A;
    const char16_t* B;
    TTdbStrCmpOptions Options;
    int Expected;
  } cases[] = {
      {u"Ärger", u"arger", scoLigatureSensitive | scoAccentSensitive, 1},
      {u"abc", u"abcd", scoLigatureSensitive | scoAccentSensitive, -1},
      {u"ABC", u"abc", scoLigatureSensitive | scoAccentSensitive, 0},
      {u"a^b", u"a b", scoLigatureSensitive | scoAccentSensitive, 0},
      {u"\x7F", u"\xFF", scoLigatureSensitive | scoAccentSensitive, 1},  // DEL sorts after ÿ
      {u"a", u"A", scoCaseSensitive | scoAccentSensitive, 1},
      {u"Éa", u"Eb", scoAccentSensitive, -1},                  // letters decide before accents
      {u"résumé", u"resume", scoAccentSensitive, 1},
      {u"résume", u"resumé", scoAccentSensitive, 1},           // the earlier accent is greater
      {u"résumé", u"résume", scoAccentSensitive, 1},           // same first accent: the later ones count
      {u"résumé", u"resume", 0, 0},                            // accent-insensitive
      {u"Straße", u"STRASSE", 0, 0},                           // ß as ss without ligature sensitivity
      {u"Straße", u"Strase", scoLigatureSensitive | scoAccentSensitive, 1},  // ß folds to s, then ties
      {u"Œuvre", u"OEUVRE", scoAccentSensitive, 1},            // Œ folds to O only
      {u"naïve", u"NAIVE", scoAccentSensitive, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TdbUtf16ToUtf8(c.A) + " vs " + TdbUtf16ToUtf8(c.B));
    EXPECT_EQ(Sign(EngineCompareAnsi(Cp1252(c.A), Cp1252(c.B), c.Options)), c.Expected);
    EXPECT_EQ(Sign(EngineCompareWide(c.A, c.B, c.Options)), c.Expected);
    EXPECT_EQ(Sign(EngineCompareAnsi(Cp1252(c.B), Cp1252(c.A), c.Options)), -c.Expected);
  }
  // UTF-16 units above 255 compare by value: ő comes after every Latin-1 letter.
  EXPECT_GT(EngineCompareWide(u"ő", u"ö", scoAccentSensitive), 0);
  EXPECT_GT(EngineCompareWide(u"\x7F", u"\xFFFE", scoAccentSensitive), 0);
}

TEST(EngineCollation, DefaultCollationSortsAListWithAccentTieBreaks) {
  const TTdbDataType* type = TTdbDataType::GetStringType(ctString, false, 20, u"", 6);
  std::vector<std::u16string> words = {u"Zsálya", u"Éger",  u"Öröm", u"eger", u"Anis", u"Orom",
                                       u"Ecet",   u"Ánizs", u"Eper", u"ÉGER", u"Ölyv", u"oliva"};
  std::vector<std::unique_ptr<TTdbValue>> values;
  for (const auto& w : words) {
    values.push_back(std::make_unique<TTdbValue>());
    type->SetWideString(values.back()->Get(), w);
  }
  std::stable_sort(values.begin(), values.end(), [&](const auto& a, const auto& b) {
    return TTdbDataType::Compare(a->Get(), b->Get(), type, type) == cmpLess;
  });
  std::vector<std::u16string> sorted;
  for (const auto& v : values) sorted.push_back(type->GetWideString(v->Get()));
  const std::vector<std::u16string> expected = {u"Anis", u"Ánizs", u"Ecet", u"eger", u"Éger", u"ÉGER",
                                                u"Eper", u"oliva", u"Ölyv", u"Orom", u"Öröm", u"Zsálya"};
  EXPECT_EQ(sorted, expected);
}

TEST(Collations, NamesAndSuffixes) {
  struct Case {
    const char16_t* Name;
    uint32_t LocaleId;
    TTdbStrCmpOptions Options;
  } cases[] = {
      {u"", EngineCollationLocaleId, scoLigatureSensitive | scoAccentSensitive},
      {u"ZazuzEV", EngineCollationLocaleId, scoLigatureSensitive | scoAccentSensitive},
      {u"ZazuzEV_CS", EngineCollationLocaleId, scoCaseSensitive | scoAccentSensitive},
      {u"zazuzev_ci_ai", EngineCollationLocaleId, 0},
      {u"Hungarian", 0x040E, scoAccentSensitive},
      {u"Hungarian_CS_AS", 0x040E, scoCaseSensitive | scoAccentSensitive},
      {u"HUNGARIAN_AI", 0x040E, 0},
      {u"German_CS_AI", 0x0407, scoCaseSensitive},
  };
  for (const auto& c : cases) {
    const TTdbCollation* coll = TTdbCollation::Find(c.Name);
    ASSERT_NE(coll, nullptr) << TdbUtf16ToUtf8(c.Name);
    EXPECT_EQ(coll->GetLocaleId(), c.LocaleId);
    EXPECT_EQ(coll->GetOptions(), c.Options) << TdbUtf16ToUtf8(c.Name);
  }
  EXPECT_EQ(TTdbCollation::Find(u"Hungarian")->GetCodePage().GetCodePage(), 1250);
  EXPECT_EQ(TTdbCollation::Find(u"German")->GetCodePage().GetCodePage(), 1252);
  EXPECT_EQ(TTdbCollation::Find(u"")->GetCodePage().GetCodePage(), 1252);
  EXPECT_EQ(TTdbCollation::Find(u"Hungarian"), TTdbCollation::Find(u"hungarian_ci_as"));
  for (const char16_t* bad : {u"Klingon", u"Hungarian_AS_CS", u"Hungarian_XS", u"_CS"})
    EXPECT_EQ(TTdbCollation::Find(bad), nullptr) << TdbUtf16ToUtf8(bad);
}

TEST(Collations, CaseAndAccentOptionsOfLocaleCollations) {
  struct Case {
    const char16_t* Collation;
    const char16_t* A;
    const char16_t* B;
    int Expected;
  } cases[] = {
      {u"Hungarian", u"citromfű", u"CITROMFŰ", 0},   {u"Hungarian", u"Citromfu", u"Citromfű", -1},
      {u"Hungarian_AI", u"Zsalya", u"Zsálya", 0}, {u"Hungarian_CS_AI", u"a", u"A", -1},
      {u"Hungarian_CS_AI", u"a", u"á", 0},            {u"Hungarian_CS", u"Zsálya", u"zsálya", 1},
  };
  for (const auto& c : cases) {
    const TTdbCollation& coll = TTdbCollation::Get(c.Collation);
    SCOPED_TRACE(TdbUtf16ToUtf8(c.Collation) + ": " + TdbUtf16ToUtf8(c.A) + " vs " + TdbUtf16ToUtf8(c.B));
    EXPECT_EQ(coll.CompareWide(c.A, c.B), c.Expected);
    const TTdbCodePage& page = coll.GetCodePage();
    EXPECT_EQ(coll.CompareAnsi(page.FromUnicode(c.A), page.FromUnicode(c.B)), c.Expected);
  }
}

// Herb names stored as ANSI bytes of a Hungarian column (code page 1250) keep ő
// and ű and sort exactly as ICU's Hungarian collator sorts the original text.
TEST(Collations, HungarianHerbNamesStoredInCodePage1250SortLikeIcu) {
  ASSERT_GE(KHerbs.size(), 40u);
  const TTdbDataType* type = TTdbDataType::GetStringType(ctString, true, 40, u"Hungarian", 6);
  const int16_t slot = type->GetDataSize();
  std::vector<uint8_t> records(KHerbs.size() * size_t(slot), 0);
  std::vector<size_t> order(KHerbs.size());
  for (size_t i = 0; i < KHerbs.size(); ++i) {
    TTdbValue ref;
    type->SetReference(*ref, &records[i * size_t(slot)]);
    type->SetWideString(*ref, KHerbs[i]);
    order[i] = i;
  }
  // The stored bytes are code page 1250: ő is F5 and ű is FB.
  const uint8_t* oszi = &records[9 * size_t(slot)];
  EXPECT_EQ(oszi[0], 1);                 // present
  EXPECT_EQ(oszi[1], 13);                // length of "Őszi kikerics"
  EXPECT_EQ(oszi[2], 0xD5);              // Ő
  const uint8_t* utifu = &records[6 * size_t(slot)];
  EXPECT_EQ(utifu[2 + 4], 0xFB);         // ű of "Útifű"

  // Read back through fresh references: every name intact.
  auto valueAt = [&](size_t i, TTdbValue& v) { type->SetReference(*v, &records[i * size_t(slot)]); };
  for (size_t i = 0; i < KHerbs.size(); ++i) {
    TTdbValue v;
    valueAt(i, v);
    EXPECT_EQ(type->GetWideString(*v), KHerbs[i]);
  }

  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    TTdbValue va, vb;
    valueAt(a, va);
    valueAt(b, vb);
    return TTdbDataType::Compare(*va, *vb, type, type) == cmpLess;
  });
  std::vector<std::u16string> engine;
  for (size_t i : order) engine.push_back(KHerbs[i]);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> icu(icu::Collator::createInstance(icu::Locale("hu"), status));
  ASSERT_TRUE(U_SUCCESS(status));
  icu->setStrength(icu::Collator::SECONDARY);
  std::vector<std::u16string> reference = KHerbs;
  std::stable_sort(reference.begin(), reference.end(), [&](const std::u16string& a, const std::u16string& b) {
    UErrorCode e = U_ZERO_ERROR;
    return icu->compare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), e) == UCOL_LESS;
  });
  EXPECT_EQ(engine, reference);

  // The Hungarian letters the list exercises, pinned independently of ICU.
  auto before = [&](std::u16string_view a, std::u16string_view b) {
    auto pa = std::find(engine.begin(), engine.end(), a), pb = std::find(engine.begin(), engine.end(), b);
    return pa < pb;
  };
  EXPECT_TRUE(before(u"Cukorrépa", u"Csalán"));        // c < cs
  EXPECT_TRUE(before(u"Citromfű", u"Csalán"));
  EXPECT_TRUE(before(u"Dzeta", u"Dzsungelbors"));      // dz < dzs
  EXPECT_TRUE(before(u"Dúsvirág", u"Dzeta"));          // d < dz
  EXPECT_TRUE(before(u"Gólyahír", u"Gyömbér"));
  EXPECT_TRUE(before(u"Olajfa", u"Óriás útifű"));
  EXPECT_TRUE(before(u"Orbáncfű", u"Ökörfarkkóró"));   // o/ó < ö/ő
  EXPECT_TRUE(before(u"Ökörfarkkóró", u"Őszi kikerics"));
  EXPECT_TRUE(before(u"Útifű", u"Üröm"));              // u/ú < ü/ű
  EXPECT_TRUE(before(u"Szurokfű", u"Tárnics"));
  EXPECT_TRUE(before(u"Sóska", u"Szegfűszeg"));        // s < sz
  EXPECT_TRUE(before(u"Zúzmara", u"Zsálya"));          // z < zs
}

// Collations and their ICU collators are made on first use; threads that race
// to that first use all get the same, correct order.
TEST(Collations, ConcurrentFirstUseSortsAlike) {
  const char16_t* names[] = {u"Czech_CS_AI", u"Polish_AI", u"Slovak_CS", u"Romanian_CI_AI"};
  for (const char16_t* name : names) {
    std::vector<std::vector<std::u16string>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
      threads.emplace_back([&result, name] {
        const TTdbCollation& coll = TTdbCollation::Get(name);
        result = KHerbs;
        std::stable_sort(result.begin(), result.end(),
                         [&](const auto& a, const auto& b) { return coll.CompareWide(a, b) < 0; });
      });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, results[0]) << TdbUtf16ToUtf8(name);
    EXPECT_EQ(TTdbCollation::Find(name), &TTdbCollation::Get(name));
  }
}

TEST(CodePages, HoldWhatThePageHasAndQuestionMarkForTheRest) {
  struct Case {
    uint16_t Page;
    const char16_t* Text;
    std::string Bytes;
  } cases[] = {
      {1250, u"őűŐŰ", "\xF5\xFB\xD5\xDB"},
      {1250, u"€ñ漢", "\x80??"},
      {1252, u"őé€Œ", "?\xE9\x80\x8C"},
      {850, u"éÉ", "\x82\x90"},
      {1252, u"a\U0001F33Fb", "a?b"},  // one "?" for a character outside the BMP
  };
  for (const auto& c : cases) {
    const TTdbCodePage& page = TTdbCodePage::Get(c.Page);
    EXPECT_EQ(page.FromUnicode(c.Text), c.Bytes) << c.Page;
  }
  // Every byte survives a trip to UTF-16 and back.
  for (uint16_t p : {uint16_t(1250), uint16_t(1252), uint16_t(850)}) {
    const TTdbCodePage& page = TTdbCodePage::Get(p);
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    EXPECT_EQ(page.FromUnicode(page.ToUnicode(all)), all) << p;
  }
  EXPECT_EQ(Oem850ToAnsi1252(0x82), 0xE9);
  EXPECT_EQ(Ansi1252ToOem850(0xE9), 0x82);
  EXPECT_EQ(TTdbCodePage::Find(1251), nullptr);
}
