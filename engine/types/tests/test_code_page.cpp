// Text to code-page bytes: the conversion that narrows ASCII runs in blocks must
// give, for every text, what converting character by character gives: a byte per
// character the page holds, '?' for one it lacks, one '?' for a surrogate pair.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TdbCodePage.h"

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
