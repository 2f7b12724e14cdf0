// Message table, checked formatter, exception messages and the result convention.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "TdbCommon.h"

using namespace tdb;

namespace {
// Used by the Formatter cases, which pass tilSample to %d and expect 3, so an unscoped enumeration
// argument must be taken as its integer value.
enum TSample : uint8_t { tilSample = 3 };  // enumerations print as integers
}

TEST(MessageTable, QuotedTemplatesAreExact) {
  // Texts as users and support staff have always seen them, odd spellings included.
  const struct {
    int code;
    std::u16string_view text;
  } cases[] = {
      {1, u"Cannot open file \"%s\""},
      {19, u"Record not found"},
      {20, u"Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it "
           u"with a direct call, since ExecMacro is not recommended. Read the online-help "
           u"on ExecMacro)"},
      {56, u"\"%s\" expected but \"%s\" found"},
      {75, u"Expressions and statements must must not exceed 255 characters"},
      {81, u"Value %s of type %s exceeds the allowed range from %s to %s"},
      {88, u"Table \"%s\" not found"},
      {135, u"%s"},
      {150, u"The value list contains more items the the column list"},
      {181, u"The record ist not in edit mode (call NewRec or ModfiyRec)"},
      {189, u"String type has a length of %d, which is outside the allowed range of %d to %d"},
      {190, u"Ung\u00fcltige Relationstabelle"},
      {191, u"Invalid database name \"%s\". Using a relative file path is not allowed"},
  };
  // The streamed code names the failing case, because EXPECT_EQ reports the mismatch and the loop
  // goes on through the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(TdbErrorTemplate(c.code), c.text) << "code " << c.code;
}

// Every template, byte for byte: FNV-1a (64-bit) over the UTF-16 code units of the
// templates of codes 1 to 191 in order, each followed by a zero unit. The expected
// value was computed from the engine's message list by a separate script, so any
// edited, dropped or moved template changes it.
TEST(MessageTable, AllTemplatesMatchTheMessageList) {
  // These are the 64-bit FNV-1a offset basis and prime; each unit is XORed in before the multiply,
  // which is the order that makes it 1a rather than FNV-1.
  uint64_t hash = 0xcbf29ce484222325u;
  auto add = [&hash](char16_t unit) {
    hash ^= unit;
    hash *= 0x100000001b3u;
  };
  for (int code = 1; code <= 191; ++code) {
    for (char16_t unit : TdbErrorTemplate(code)) add(unit);
    // The zero unit separates neighbouring templates, so text moved from the end of one template
    // to the start of the next still changes the hash. Codes without a template add only this
    // unit, so their positions count as well.
    add(0);
  }
  EXPECT_EQ(hash, 0x0e128d0934f23458u);
}

TEST(MessageTable, CodesWithoutTemplateAndOutOfRangeAreEmpty) {
  // With these 14 codes empty, TdbErrorTemplateCount must report 191 - 14 = 177.
  const std::set<int> missing = {15, 17, 21, 24, 27, 39, 40, 62, 63, 96, 100, 131, 148, 163};
  for (int code = 1; code <= 191; ++code)
    EXPECT_EQ(TdbErrorTemplate(code).empty(), missing.count(code) == 1) << "code " << code;
  EXPECT_EQ(TdbErrorTemplateCount(), 191 - static_cast<int>(missing.size()));
  // 0 and -1 lie below the table and 192 lies past its end. 9998 and 10000 bracket 9999, which is
  // checked on the next line as having a template outside 1..191.
  for (int code : {0, -1, 192, 9998, 10000}) EXPECT_TRUE(TdbErrorTemplate(code).empty());
  EXPECT_TRUE(TdbErrorTemplate(9999).starts_with(u"Non-critical internal ZazuzEV exception"));
}

TEST(Formatter, Directives) {
  const struct {
    std::u16string_view format;
    std::vector<TdbFormatArg> args;
    std::u16string_view expected;
  } cases[] = {
      {u"TdbLog%d_%.2d.txt", {17, 3}, u"TdbLog17_03.txt"},
      {u"%.2d|%.3d|%d", {123, -5, std::numeric_limits<int64_t>::min()},
       u"123|-005|-9223372036854775808"},
      {u"[%5s][%-5s][%.2s]", {u"ab", u"cd", u"xyz"}, u"[   ab][cd   ][xy]"},
      {u"%*d|%-*d|", {4, 7, 3, 8}, u"   7|8  |"},
      {u"%1:s %0:s %s", {u"a", u"b"}, u"b a b"},
      {u"100%% %x %u %p", {255, -1, 4096}, u"100% FF 4294967295 00001000"},
      {u"%f %.1f %n %e", {1.5, -0.75, 1234567.891, 1234.5},
       u"1.50 -0.8 1,234,567.89 1.23450000000000E+003"},
      {u"%g %s", {0.5, "UTF-8 \xc3\xa1"}, u"0.5 UTF-8 \u00e1"},
      {u"%d %d %s", {tilSample, uint16_t{65535}, u'\u0151'}, u"3 65535 \u0151"},
      {u"no directives", {}, u"no directives"},
  };
  // Worked cases: "%*d" with 4 and 7 takes width 4 and then value 7, giving "   7". In "%1:s %0:s
  // %s", the plain %s continues after the last index used (0), so it takes argument 1, "b". %u
  // prints -1 as 4294967295 and %p pads 4096 to eight hex digits. %f and %n default to two
  // decimals.
  for (const auto& c : cases)
    EXPECT_EQ(TdbFormat(c.format, TdbFormatArgs(c.args)), c.expected)
        << TdbUtf16ToUtf8(c.format);
}

TEST(Formatter, BadDirectivesRaiseConvertError) {
  const struct {
    std::u16string_view format;
    std::vector<TdbFormatArg> args;
  } cases[] = {
      {u"%s and %s", {u"one"}},          // too few arguments
      {u"%d", {u"text"}},                // string for an integer
      {u"%s", {42}},                     // integer for a string
      {u"%f", {42}},                     // integer for a float
      {u"%d", {1.5}},                    // float for an integer
      {u"%q", {1}},                      // unknown directive
      {u"ends with %", {}},              // truncated directive
      {u"%.", {1}},                      // precision without digits or type
      {u"%5:s", {u"a"}},                 // index past the arguments
      {u"%*d", {u"w", 1}},               // width taken from a string
      {u"%*d", {-1, 1}},                 // negative width
      {u"%999999999d", {1}},             // absurd width
  };
  // Each malformed format raises EConvertError rather than returning partial text. This includes a
  // '*' width that is a string, negative or absurdly large.
  for (const auto& c : cases)
    EXPECT_THROW(TdbFormat(c.format, TdbFormatArgs(c.args)), EConvertError)
        << TdbUtf16ToUtf8(c.format);
}

TEST(TextConversion, RoundTripsAndReplacements) {
  std::u16string text = u"\u0150r\u00fcl\u0151 \u20ac \U0001F33F";
  EXPECT_EQ(TdbUtf8ToUtf16(TdbUtf16ToUtf8(text)), text);
  // Each invalid byte becomes one U+FFFD, and so does the lead byte cut off at the end of the
  // input.
  EXPECT_EQ(TdbUtf8ToUtf16("a\xff" "b\xc3"), u"a\uFFFDb\uFFFD");
  // An overlong encoding is not accepted as the character it spells; each of its two bytes is
  // replaced.
  EXPECT_EQ(TdbUtf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong form
  // A lone surrogate has no UTF-8 form, so it is written as the encoding of U+FFFD.
  EXPECT_EQ(TdbUtf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
  // Characters that cp1252 cannot hold become '?', as with ő here.
  EXPECT_EQ(TdbUtf16ToCp1252(u"\u00e1\u20ac\u0151"), "\xe1\x80?");
  // Bytes in 0x80..0x9F decode through the cp1252 table, not as Latin-1 control characters.
  EXPECT_EQ(TdbCp1252ToUtf16("\xe1\x80\x9f"), u"\u00e1\u20ac\u0178");
}

TEST(EngineException, MessageFromTemplate) {
  ETdbEngine e(88, u"Datas");
  EXPECT_EQ(e.GetCode(), 88);
  EXPECT_EQ(e.GetMessage(), u"Table \"Datas\" not found");
  // what() returns the message as UTF-8.
  EXPECT_STREQ(e.what(), "Table \"Datas\" not found");

  // A braced list fills the %s directives in order; integers are accepted for %d, as in the next
  // call.
  ETdbEngine multi(81, {u"300", u"Byte", u"0", u"255"});
  EXPECT_EQ(multi.GetMessage(), u"Value 300 of type Byte exceeds the allowed range from 0 to 255");
  EXPECT_EQ(ETdbEngine(189, {0, 1, 8000}).GetMessage(),
            u"String type has a length of 0, which is outside the allowed range of 1 to 8000");
}

TEST(EngineException, UnformattableTemplateKeepsRawText) {
  // Too few arguments leave the raw template as the message instead of letting EConvertError
  // escape the constructor.
  EXPECT_EQ(ETdbEngine(56, u"one").GetMessage(), u"\"%s\" expected but \"%s\" found");
  EXPECT_EQ(ETdbEngine(189, {u"not a number", 1, 2}).GetMessage(), TdbErrorTemplate(189));
  ETdbEngine noTemplate(15, u"x");
  EXPECT_EQ(noTemplate.GetCode(), 15);
  // A code without a template keeps its code but gets an empty message.
  EXPECT_EQ(noTemplate.GetMessage(), u"");
  // Code 9999 ignores its arguments and uses its template as it stands.
  EXPECT_EQ(ETdbEngine(9999, u"ignored").GetMessage(), TdbErrorTemplate(9999));
  // CreateMsg takes the text verbatim, so a % directive in it is not formatted.
  EXPECT_EQ(ETdbEngine::CreateMsg(7, u"verbatim %s").GetMessage(), u"verbatim %s");
}

TEST(EngineException, CompilerErrorAndCompoundFileError) {
  ETdbCompilerError e(25, u"Module1", u"x :=\t1", 40000, 3, {u"x :="});
  // Code 25's template is formatted with the trailing argument list; the unit name, line and
  // position are stored unchanged beside it.
  EXPECT_EQ(e.GetMessage(), u"Syntax error in expression \"x :=\"");
  EXPECT_EQ(e.GetErrorUnitName(), u"Module1");
  EXPECT_EQ(e.GetErrorLine(), u"x :=\t1");
  EXPECT_EQ(e.GetErrorLineNo(), 40000);
  EXPECT_EQ(e.GetErrorCharNo(), 3);

  auto cf = EdwCompoundFileError::CreateTdbFmt(3, u"File %s has %d tiles", {u"a.tdbd", 9});
  EXPECT_EQ(cf.GetCode(), 3);
  EXPECT_EQ(cf.GetMessage(), u"File a.tdbd has 9 tiles");
  // An argument that does not fit the format leaves the format text as the message.
  EXPECT_EQ(EdwCompoundFileError::CreateTdbFmt(3, u"bad %d", {u"x"}).GetMessage(), u"bad %d");
}

TEST(ResultConvention, CheckResultAndCheckInternal) {
  // Results of zero or more are returned unchanged; only a negative result raises, with the
  // negated value as the code.
  EXPECT_EQ(TdbCheckResult(5, {u"x"}), 5);
  EXPECT_EQ(TdbCheckResult(0), 0);
  try {
    TdbCheckResult(-43, {u"x"});
    FAIL() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 43);
    EXPECT_EQ(e.GetMessage(), u"The value is outside the allowed range: \"x\"");
  }
  EXPECT_EQ(TdbCheckInternal(7), 7);
  try {
    // Any negative value passed to TdbCheckInternal raises code 9999, whatever the value is.
    TdbCheckInternal(-88);
    FAIL() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 9999);
  }
  try {
    TdbRaiseError(1, u"Data.tdbd");
    FAIL() << "no exception";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetMessage(), u"Cannot open file \"Data.tdbd\"");
  }
  // The sign of the 16-bit value decides, and the failure value is the negated code.
  EXPECT_EQ(TdbErrorResult(88), -88);
  EXPECT_TRUE(TdbFailed(TdbErrorResult(191)));
  // 32767 is the largest positive 16-bit value, so it is not treated as a failure.
  EXPECT_FALSE(TdbFailed(static_cast<TdbResult>(32767)));
}
