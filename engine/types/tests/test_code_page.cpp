// Text to code-page bytes: the conversion that narrows ASCII runs in blocks must
// give, for every text, what converting character by character gives: a byte per
// character the page holds, '?' for one it lacks, one '?' for a surrogate pair.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TdbCodePage.h"
#include "TdbCommon.h"
#include "TdbData.h"

using namespace tdb;

namespace {

std::string ByCharacter(const TTdbCodePage& page, std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    out.push_back(char(page.ToByte(c)));
  }
  return out;
}

}  // namespace

TEST(CodePage, FromUnicodeEqualsCharacterByCharacterConversion) {
  // ASCII, letters of the page, letters it lacks, halves of surrogate pairs.
  const std::u16string letters = u"abcXYZ09 .\n\u00e1\u0151\u0171\u00d6\u20ac\u4e2d\U0001F33F";
  std::mt19937 random(5);
  for (const uint16_t number : {1250, 1252, 850}) {
    const TTdbCodePage& page = TTdbCodePage::Get(number);
    for (int i = 0; i < 3000; ++i) {
      std::u16string text;
      // Runs of ASCII of every length around the block size, broken by others.
      const size_t parts = random() % 6;
      for (size_t p = 0; p < parts; ++p) {
        text.append(random() % 40, char16_t(u'a' + random() % 26));
        const size_t others = random() % 3;
        for (size_t o = 0; o < others; ++o) text += letters[random() % letters.size()];
      }
      ASSERT_EQ(page.FromUnicode(text), ByCharacter(page, text)) << "page " << number << ", text " << i;
    }
  }
  EXPECT_EQ(TTdbCodePage::Get(1250).FromUnicode(u"Orb\u00e1ncf\u0171 \U0001F33F"), "Orb\xe1ncf\xfb ?");
}

TEST(CodePage, OemPagesOfDBaseFilesConvertByteForByte) {
  // Bytes of German and Hungarian letters as OEM files hold them: each page reads
  // them as its own letters and writes the same bytes back.
  struct Case {
    uint16_t Page;
    std::string Bytes;
    std::u16string Text;
  } cases[] = {
      {437, "\x94\x81\x84\x8e\x99\x9a\xe1", u"\u00f6\u00fc\u00e4\u00c4\u00d6\u00dc\u00df"},
      {850, "\x94\x81\x84\x82", u"\u00f6\u00fc\u00e4\u00e9"},
      {852, "\x8b\xfb\xa0\x94\x8a", u"\u0151\u0171\u00e1\u00f6\u0150"},
  };
  for (const Case& c : cases) {
    const TTdbCodePage& page = TTdbCodePage::Get(c.Page);
    EXPECT_EQ(page.ToUnicode(c.Bytes), c.Text) << c.Page;
    EXPECT_EQ(page.FromUnicode(c.Text), c.Bytes) << c.Page;
  }
  EXPECT_FALSE(TTdbCodePage::Get(437).HasChar(u'\u0151'));
  EXPECT_TRUE(TTdbCodePage::Get(852).HasChar(u'\u0151'));
}

TEST(CodePage, TextAnEightBitColumnCannotHoldIsRefusedByName) {
  const TTdbDataType* western = TTdbDataType::GetStringType(ctString, true, 40, u"", 6);
  const TTdbDataType* hungarian = TTdbDataType::GetStringType(ctString, true, 40, u"Hungarian", 6);
  const TTdbDataType* wide = TTdbDataType::GetStringType(ctWideString, true, 40, u"", 6);
  struct Case {
    const TTdbDataType* Type;
    std::u16string Text;
    const char* Refusal;  // "" when the text fits
  } cases[] = {
      {western, u"\u00c1rv\u00edzt\u0171r\u0151", "Type mismatch: column \"Nev\" cannot hold \"\u0171\" (U+0171): its code page 1252 lacks it"},
      {western, u"caf\u00e9 \u20ac ?", ""},
      {hungarian, u"\u00c1rv\u00edzt\u0171r\u0151 t\u00fck\u00f6rf\u00far\u00f3g\u00e9p", ""},
      {hungarian, u"Stra\u00dfe \u00e0", "Type mismatch: column \"Nev\" cannot hold \"\u00e0\" (U+00E0): its code page 1250 lacks it"},
      {western, u"herb \U0001F33F", "Type mismatch: column \"Nev\" cannot hold \"\U0001F33F\" (U+1F33F): its code page 1252 lacks it"},
      {western, u"\u0007bell \u4e2d", "Type mismatch: column \"Nev\" cannot hold \"\u4e2d\" (U+4E2D): its code page 1252 lacks it"},
      {wide, u"\u0171 \U0001F33F \u4e2d", ""},
  };
  for (const Case& c : cases) {
    std::string refusal;
    try {
      CheckTextFits(*c.Type, c.Text, u"Nev");
    } catch (const ETdbEngine& e) {
      EXPECT_EQ(e.GetCode(), 44);
      refusal = TdbUtf16ToUtf8(e.GetMessage());
    }
    EXPECT_EQ(refusal, c.Refusal) << TdbUtf16ToUtf8(c.Text);
  }
}
