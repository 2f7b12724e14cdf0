// Fields of every kind over the in-memory dataset: values round-trip through the
// native buffers, conversions between kinds work or fail with the standard texts,
// range checks hold, and memo, wide-memo and blob values travel whole through
// blob streams.
#include "MemDataSet.h"

#include <gtest/gtest.h>

using namespace dbtest;

namespace {

// Fixture for the TEST_F cases: one in-memory dataset with a field of each kind, opened and given
// a fresh record before each test.
class FieldKinds : public ::testing::Test {
 protected:
  // Opening then appending leaves the dataset in insert mode on an empty record, so each test can
  // set values at once and Post them.
  void SetUp() override {
    FData.Open();
    FData.Append();
  }
  TField& F(std::u16string_view name) { return FData.FieldByName(name); }

  // The third entry is the size: S holds at most 5 characters and W at most 4, which the
  // truncation check below relies on.
  TMemDataSet FData{{{u"S", ftString, 5},
                     {u"W", ftWideString, 4},
                     {u"I16", ftSmallint},
                     {u"U16", ftWord},
                     {u"I32", ftInteger},
                     {u"U8", ftByte},
                     {u"I64", ftLargeint},
                     {u"AUTO", ftAutoInc},
                     {u"F", ftFloat},
                     {u"C", ftCurrency},
                     {u"B", ftBoolean},
                     {u"D", ftDate},
                     {u"T", ftTime},
                     {u"DT", ftDateTime},
                     {u"G", ftGuid},
                     {u"M", ftMemo},
                     {u"WM", ftWideMemo},
                     {u"BL", ftBlob},
                     {u"GR", ftGraphic}}};
};

TEST_F(FieldKinds, EachKindGetsItsClassAndRoundTripsItsValues) {
  EXPECT_NE(dynamic_cast<TWideStringField*>(&F(u"W")), nullptr);
  EXPECT_NE(dynamic_cast<TSmallintField*>(&F(u"I16")), nullptr);
  EXPECT_NE(dynamic_cast<TLargeintField*>(&F(u"I64")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(&F(u"C")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(&F(u"D")), nullptr);
  EXPECT_NE(dynamic_cast<TGuidField*>(&F(u"G")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(&F(u"M")), nullptr);
  EXPECT_NE(dynamic_cast<TWideMemoField*>(&F(u"WM")), nullptr);
  EXPECT_NE(dynamic_cast<TGraphicField*>(&F(u"GR")), nullptr);
  EXPECT_TRUE(F(u"AUTO").GetReadOnly());
  // 38 is the length of a GUID in its braced text form.
  EXPECT_EQ(F(u"G").GetSize(), 38);

  // A freshly appended record starts with every field null, the auto-increment one included.
  for (int i = 0; i < FData.GetFieldCount(); ++i)
    EXPECT_TRUE(FData.GetField(i).IsNull()) << tdb::TdbUtf16ToUtf8(FData.GetField(i).GetFieldName());

  // Ten characters go into a five-character field and come back as "Köröm", so the size counts
  // characters, not UTF-8 bytes (each ö takes two).
  F(u"S").SetAsString(u"Körömvirág");
  F(u"W").SetAsString(u"őű");
  F(u"I16").SetAsInteger(-32768);
  F(u"U16").SetAsString(u"65535");
  // 41.6 stored in an integer field is rounded and reads back as "42".
  F(u"I32").SetAsFloat(41.6);
  F(u"U8").SetAsInteger(255);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the round trip shows the
  // value never passes through floating point.
  F(u"I64").SetAsLargeInt(9007199254740993LL);
  // Exponent notation is accepted on input; the float is written back without a fraction, as
  // "-1250".
  F(u"F").SetAsString(u"-1.25e3");
  F(u"C").SetAsFloat(12.34);
  F(u"B").SetAsString(u"true");
  // The date field drops the 17:00 part.
  F(u"D").SetAsDateTime(EncodeDateTime(2024, 3, 5, 17, 0));
  // 1899-12-30 is day zero of TDateTime, so this value is a pure time of day.
  F(u"T").SetAsDateTime(EncodeDateTime(1899, 12, 30, 12, 34, 56, 789));
  // A year before day zero gives a negative TDateTime; the text form still keeps its milliseconds.
  F(u"DT").SetAsString(u"1848-03-15 09:30:00.250");
  FData.Post();
  FData.First();

  EXPECT_EQ(F(u"S").GetAsString(), u"Köröm");
  EXPECT_EQ(F(u"W").GetAsString(), u"őű");
  EXPECT_EQ(F(u"I16").GetAsInteger(), -32768);
  EXPECT_EQ(F(u"U16").GetAsInteger(), 65535);
  EXPECT_EQ(F(u"I32").GetAsString(), u"42");
  // A byte field's variant holds a 64-bit integer, not a narrower type.
  EXPECT_EQ(F(u"U8").GetAsVariant(), TVariant(std::int64_t{255}));
  EXPECT_EQ(F(u"I64").GetAsLargeInt(), 9007199254740993LL);
  EXPECT_DOUBLE_EQ(F(u"F").GetAsFloat(), -1250.0);
  EXPECT_EQ(F(u"F").GetAsString(), u"-1250");
  EXPECT_EQ(F(u"C").GetAsString(), u"12.34");
  EXPECT_TRUE(F(u"B").GetAsBoolean());
  EXPECT_EQ(F(u"B").GetAsString(), u"True");
  EXPECT_EQ(F(u"D").GetAsString(), u"2024-03-05") << "a date keeps no time";
  EXPECT_EQ(F(u"T").GetAsString(), u"12:34:56.789") << "milliseconds survive";
  EXPECT_EQ(F(u"DT").GetAsString(), u"1848-03-15 09:30:00.250");
  const TDateTimeParts parts = DecodeDateTime(F(u"DT").GetAsDateTime());
  EXPECT_EQ(parts.Year, 1848);
  EXPECT_EQ(parts.Ms, 250);
  // Posting gives the auto-increment field no value in this dataset.
  EXPECT_TRUE(F(u"AUTO").IsNull());
}

// Every case runs on the same inserted record; ErrorText collects the exception text so that the
// messages can be compared exactly.
TEST_F(FieldKinds, ConversionsAndRangesFailWithTheStandardTexts) {
  struct Case {
    std::function<void()> Action;
    std::string Message;
  };
  // Range errors quote the allowed range and parse errors quote the text as given; a decimal
  // comma, a month of 13 and a word that is no boolean are all rejected.
  const Case cases[] = {
      {[&] { F(u"I16").SetAsInteger(32768); },
       "32768 is not a valid value for field 'I16'. The allowed range is -32768 to 32767"},
      {[&] { F(u"U8").SetAsInteger(-1); }, "-1 is not a valid value for field 'U8'. The allowed range is 0 to 255"},
      {[&] { F(u"I32").SetAsString(u"12x"); }, "'12x' is not a valid value for field 'I32'"},
      {[&] { F(u"F").SetAsString(u"1,5"); }, "'1,5' is not a valid value for field 'F'"},
      {[&] { F(u"B").SetAsString(u"maybe"); }, "'maybe' is not a valid value for field 'B'"},
      {[&] { F(u"D").SetAsString(u"2024-13-01"); }, "'2024-13-01' is not a valid value for field 'D'"},
      {[&] { F(u"B").SetAsDateTime(1); }, "Cannot access field 'B' as type DateTime"},
      {[&] { F(u"AUTO").SetAsInteger(1); }, "Field 'AUTO' cannot be modified"},
      {[&] { F(u"S").SetAsString(u"abc"); (void)F(u"S").GetAsInteger(); }, "'abc' is not a valid value for field 'S'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.Action), c.Message);
  // Unlike "12x", a text of only blanks is no error: it sets the integer field to null.
  F(u"I32").SetAsString(u" ");
  EXPECT_TRUE(F(u"I32").IsNull()) << "a blank text clears a number";
}

TEST_F(FieldKinds, BlobKindsTravelWholeThroughStreams) {
  // Nine bytes with embedded zeros; the length is passed so that the zeros are kept.
  const TBlobData photo("\xFF\xD8\x00\x01jpeg\x00", 9);
  F(u"BL").SetAsBytes(photo);
  F(u"M").SetAsString(u"Leírás: ő");  // ő is not in code page 1252
  F(u"WM").SetAsString(u"Ab");
  TMemoryStream source(std::string("graphic"));
  // LoadFromStream belongs to TBlobField, hence the cast; the graphic field takes the whole
  // stream.
  static_cast<TBlobField&>(F(u"GR")).LoadFromStream(source);
  // A blob set in the pending record reports itself modified before Post.
  EXPECT_TRUE(F(u"BL").GetModified());
  FData.Post();
  FData.First();

  EXPECT_EQ(F(u"BL").GetAsBytes(), photo);
  EXPECT_EQ(static_cast<TBlobField&>(F(u"BL")).GetBlobSize(), 9);
  // The memo stores single bytes: í and á take one byte each, and ő, outside the code page,
  // becomes '?'.
  EXPECT_EQ(F(u"M").GetAsBytes(), "Le\xEDr\xE1s: ?");
  EXPECT_EQ(F(u"M").GetAsString(), u"Leírás: ?");
  // The wide memo stores UTF-16 little-endian, two bytes per character.
  EXPECT_EQ(F(u"WM").GetAsBytes(), std::string("A\0b\0", 4));
  EXPECT_EQ(F(u"WM").GetAsString(), u"Ab");
  EXPECT_EQ(F(u"GR").GetAsVariant(), TVariant(TBlobData("graphic")));

  auto stream = FData.CreateBlobStream(F(u"BL"), bmRead);
  char head[3] = {};
  EXPECT_EQ(stream->Read(head, 3), 3);
  // Seeking to the end answers the blob size, 9.
  EXPECT_EQ(stream->Seek(0, soEnd), 9);
  EXPECT_EQ(stream->Read(head, 3), 0) << "nothing past the end";
  EXPECT_EQ(stream->GetPosition(), 9);

  // After Post the dataset is browsing, so a write stream is refused until Edit.
  EXPECT_EQ(ErrorText([&] { FData.CreateBlobStream(F(u"BL"), bmWrite); }), "Dataset not in edit or insert mode");
  FData.Edit();
  F(u"BL").Clear();
  // Setting empty bytes leaves the memo null, the same as Clear does for the blob.
  F(u"M").SetAsBytes({});
  FData.Post();
  EXPECT_TRUE(F(u"BL").IsNull());
  EXPECT_TRUE(F(u"M").IsNull()) << "an empty value is no value";
  EXPECT_EQ(static_cast<TBlobField&>(F(u"BL")).GetBlobSize(), 0);
}

TEST(DateTimes, ConvertBetweenTheNativeFormsExactly) {
  // Day numbers count 0001-01-01 as day 1, so day zero of TDateTime (1899-12-30) is day 693594.
  EXPECT_EQ(DateTimeToDays(0), 693594);
  EXPECT_EQ(DateTimeToDays(EncodeDateTime(1, 1, 1)), 1);
  // 1970-01-01 lies 25569 days after 1899-12-30.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
  // 23:59:59.999 is 86399999 ms into the day.
  EXPECT_EQ(DateTimeToTimeMs(EncodeDateTime(2000, 1, 1, 23, 59, 59, 999)), 86399999);
  // -693593.0 is 0001-01-01; the negative values check that decoding and encoding stay exact
  // before day zero.
  for (TDateTime value : {0.0, 1.5, -1.25, 45000.123456, -693593.0}) {
    EXPECT_NEAR(TimeStampMsToDateTime(DateTimeToTimeStampMs(value)), value, 1e-8) << value;
    const TDateTimeParts p = DecodeDateTime(value);
    EXPECT_NEAR(EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Ms), value, 1e-8) << value;
  }
  // The whole part, -1, selects the day, while the fraction .25 is counted forward as 6 hours
  // rather than back.
  const TDateTimeParts before = DecodeDateTime(-1.25);  // 29.12.1899 06:00
  EXPECT_EQ(before.Day, 29);
  EXPECT_EQ(before.Hour, 6);
}

}  // namespace
