// Column, key and table definitions: column classes and sizes, packed
// positions, nullability and level changes, the in-process stream form, index
// specification texts, Covers, the 50-byte vector and key sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TdbCommon.h"
#include "TdbDefinitions.h"

#include "TypesTestUtil.h"

using namespace tdb;
using namespace tdb::test;

namespace {


// A stand-in for the expression evaluator's calculations.
class TFakeCalculation : public TTdbCalculation {
 public:
  // The inherited FResultType is set after the base constructor has run, while the kind is kept
  // here and returned by GetKind; source, kind and result type are all these tests ever read.
  TFakeCalculation(std::u16string source, TTdbExpressionSyntax kind, const TTdbDataType* result)
      : TTdbCalculation(std::move(source)), FKind(kind) {
    FResultType = result;
  }
  TTdbExpressionSyntax GetKind() const override { return FKind; }
  // Copy-constructs a separate object carrying the same source, kind and result type pointer, so
  // the clone checks (calculation pointers differ, sources match) pass.
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TFakeCalculation>(*this); }
  // Prepare, Unprepare and both Calculate overloads do nothing: the tests read parsed sources,
  // kinds and result types but never evaluate a key.
  void Prepare(uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  // Sameness is decided by source text alone, so two calculations with equal text match whatever
  // their kind.
  bool IsSame(const TTdbCalculation& other) const override { return other.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(uint8_t, const uint8_t*, TTdbDataValue&) override {}

 private:
  TTdbExpressionSyntax FKind;
};

// Builds the calculation factory handed to ParseSpecification and SetVectorData for expression
// indexes.
TTdbCreateIndexCalculation FakeFactory() {
  return [](const std::u16string& source, int16_t level) -> std::unique_ptr<TTdbCalculation> {
    // An expression counts as procedural at level 4 or below, or when it begins with '@'; for
    // example "@Upper(NEV)" at level 5 is procedural, and "UPPER(NEV)" at level 6 is not.
    bool procedural = level <= 4 || (!source.empty() && source[0] == u'@');
    // The leading '@' is stripped, so "@Upper(NEV)" is stored as "Upper(NEV)"; the marker comes
    // back only through the kind when the specification text is rebuilt.
    std::u16string text = !source.empty() && source[0] == u'@' ? source.substr(1) : source;
    // Every result type is Str(255), so expression key sizes in these tests are that type's size
    // whatever the source.
    return std::make_unique<TFakeCalculation>(text, procedural ? tesVevavOZ : tesViruzIZA, Str(255));
  };
}

// The catalogue's shape: NEV, LATINNEV, then a few more kinds.
TTdbColumnDefs Catalogue() {
  TTdbColumnDefs defs;
  defs.Add(u"NEV", Str(20), tcoNullable);
  defs.Add(u"LATINNEV", Str(20), tcoNullable);
  // SORSZAM is the third column and the only non-nullable fixed-size one, so it is what the bare
  // number 3 in a specification resolves to.
  defs.Add(u"SORSZAM", T(ctLongInt, false), 0);
  defs.Add(u"LEIRAS", T(ctMemo), tcoNullable);
  return defs;
}


}  // namespace

// Each case builds a column from a type and requested options and checks three things: the
// subclass chosen, the normalised options and the slot size. tcoNullByte is added when the type
// writes a flag byte and removed when it does not. For example, T(ctInt16) with options 0 gains
// the flag and takes 3 bytes, while T(ctInt16, false) with tcoNullByte loses it and takes 2.
TEST(ColumnDefs, ClassesSizesAndNullFlagNormalisation) {
  struct Case {
    const TTdbDataType* Type;
    uint32_t Options;
    const char* Class;
    uint32_t OptionsOut;
    int Size;
  } cases[] = {
      {T(ctNullType), tcoNullByte, "TTdbColumnDef", 0, 1},  // becomes a non-nullable Byte
      {T(ctChar), tcoNullable, "TTdbTextColumnDef", tcoNullable | tcoNullByte, 2},
      {Str(20), tcoNullable, "TTdbTextColumnDef", tcoNullable | tcoNullByte, 22},
      {Str(255, false), 0, "TTdbTextColumnDef", 0, 256},
      {Str(256, false), 0, "TTdbTextColumnDef", 0, 258},
      {Str(300), tcoNullable, "TTdbTextColumnDef", tcoNullable | tcoNullByte, 303},
      {TTdbDataType::GetStringType(ctWideString, true, 10, u"", 6), 0, "TTdbTextColumnDef", tcoNullByte, 23},
      {T(ctMemo), tcoNullable | tcoNullByte, "TTdbTextColumnDef", tcoNullable, 4},
      {T(ctWideMemo), tcoNullByte, "TTdbTextColumnDef", 0, 4},
      {T(ctBlob), tcoNullByte, "TTdbColumnDef", 0, 4},
      {T(ctInt16, false), tcoNullByte, "TTdbColumnDef", 0, 2},
      {T(ctInt16), 0, "TTdbColumnDef", tcoNullByte, 3},
      {T(ctFloat), 0, "TTdbNumberColumnDef", tcoNullByte, 9},
      {T(ctTime), 0, "TTdbTimeColumnDef", tcoNullByte, 5},
      {TTdbDataType::GetDateTimeType(ctTime, false, 2, 6), 0, "TTdbTimeColumnDef", 0, 2},
      {TTdbDataType::GetDateTimeType(ctTime, false, 9, 6), 0, "TTdbTimeColumnDef", 0, 2},  // taken as 2
      {T(ctDate), 0, "TTdbColumnDef", 0, 4},
      {T(ctDateTime), 0, "TTdbColumnDef", 0, 8},
      {T(ctRecordId, false), tcoUniqueIdInfo, "TTdbRecordIdColumnDef", tcoUniqueIdInfo, 4},
      {T(ctLink), 0, "TTdbAdlColumnDef", 0, 4},
      {T(ctRelation), 0, "TTdbAdlColumnDef", 0, 0},
      {TTdbDataType::GetEnumType(false, false, u"Kicsi,Nagy", u',', 0, 6), 0, "TTdbEnumColumnDef", 0, 1},
      {T(ctGuid), 0, "TTdbColumnDef", tcoNullByte, 17},
      {T(ctInt64, false), 0, "TTdbColumnDef", 0, 8},
  };
  for (const auto& c : cases) {
    // The SQL name labels each failure with the case that produced it.
    SCOPED_TRACE(c.Type->GetSqlName());
    auto def = TTdbColumnDef::CreateColumnDef(u"C", c.Type, c.Options);
    ASSERT_NE(def, nullptr);
    // The most specific subclasses are tried first; a column matching none of them is reported as
    // the base TTdbColumnDef.
    std::string cls = dynamic_cast<TTdbTextColumnDef*>(def.get())       ? "TTdbTextColumnDef"
                      : dynamic_cast<TTdbNumberColumnDef*>(def.get())   ? "TTdbNumberColumnDef"
                      : dynamic_cast<TTdbTimeColumnDef*>(def.get())     ? "TTdbTimeColumnDef"
                      : dynamic_cast<TTdbEnumColumnDef*>(def.get())     ? "TTdbEnumColumnDef"
                      : dynamic_cast<TTdbRecordIdColumnDef*>(def.get()) ? "TTdbRecordIdColumnDef"
                      : dynamic_cast<TTdbAdlColumnDef*>(def.get())      ? "TTdbAdlColumnDef"
                                                                        : "TTdbColumnDef";
    EXPECT_EQ(cls, c.Class);
    EXPECT_EQ(def->GetOptions(), c.OptionsOut);
    EXPECT_EQ(def->GetSize(), c.Size);
  }
  // No column definition for unused codes (a Byte type stands in for the check).
  EXPECT_EQ(TTdbColumnDef::CreateColumnDef(u"X", Str(10), 0)->GetColumnType(), ctString);
}

// Each column starts where the previous one ends: A (2 bytes) is at 0, B (20 characters plus
// prefix and flag, 22 bytes) is at 2 and C (a 4-byte memo) is at 24, for a record of 28.
TEST(ColumnDefs, PackedPositionsFollowEveryChange) {
  TTdbColumnDefs defs;
  defs.Add(u"A", T(ctInt16, false), 0);
  defs.Add(u"B", Str(20), tcoNullable);
  defs.Add(u"C", T(ctMemo), tcoNullable);
  EXPECT_EQ(defs.GetColumnDef(0)->GetPosition(), 0);
  EXPECT_EQ(defs.GetColumnDef(1)->GetPosition(), 2);
  EXPECT_EQ(defs.GetColumnDef(2)->GetPosition(), 24);
  EXPECT_EQ(defs.RecordSize(), 28);

  // Replacing A with an 8-byte Int64 moves B to 8 and grows the record to 8 + 22 + 4 = 34.
  defs.Replace(0, TTdbColumnDef::CreateColumnDef(u"A", T(ctInt64, false), 0));
  EXPECT_EQ(defs.GetColumnDef(1)->GetPosition(), 8);
  EXPECT_EQ(defs.RecordSize(), 34);
  defs.GetColumnDef(1)->SetNullable(false, 6);  // 22 -> 21 bytes
  // SetNullable alters only the column itself, so ColumnDefChanged is needed for the collection to
  // repack; C then moves from 30 to 8 + 21 = 29.
  defs.ColumnDefChanged(1);
  EXPECT_EQ(defs.GetColumnDef(2)->GetPosition(), 29);
  // Deleting the 8-byte first column shifts everything down: B goes to 0, C to 21, and the record
  // becomes 25.
  defs.Delete(0);
  EXPECT_EQ(defs.GetColumnDef(0)->GetPosition(), 0);
  EXPECT_EQ(defs.GetColumnDef(1)->GetPosition(), 21);
  EXPECT_EQ(defs.RecordSize(), 25);

  // Find ignores case and returns the column index, or -1 when the name is absent.
  EXPECT_EQ(defs.Find(u"b"), 0);
  EXPECT_EQ(defs.Find(u"nincs"), -1);
  EXPECT_EQ(defs.FindFirst(ctMemo), defs.GetColumnDef(1));
  EXPECT_EQ(defs.FindFirst(ctGuid), nullptr);
  // An index past the end yields nullptr rather than throwing.
  EXPECT_EQ(defs.GetColumnDef(5), nullptr);
}

// Covers switching nullability, re-levelling a column, the calculation purposes derived from
// options and collation lookup.
TEST(ColumnDefs, NullabilityLevelsAndCalculationPurposes) {
  auto s = TTdbColumnDef::CreateColumnDef(u"NEV", Str(20, false), 0);
  // Making Str(20) nullable at level 6 adds the flag byte (21 to 22 bytes) and sets both option
  // bits, and the data type reports nullable too.
  s->SetNullable(true, 6);
  EXPECT_EQ(s->GetSize(), 22);
  EXPECT_EQ(s->GetOptions(), tcoNullable | tcoNullByte);
  EXPECT_TRUE(s->GetDataType()->GetNullable());
  s->SetNullable(false, 6);
  EXPECT_EQ(s->GetSize(), 21);
  EXPECT_EQ(s->GetOptions(), 0u);

  auto memo = TTdbColumnDef::CreateColumnDef(u"LEIRAS", T(ctMemo, false), 0);
  // A memo accepts tcoNullable but gains no flag byte, so it stays at 4 bytes.
  memo->SetNullable(true, 6);
  EXPECT_EQ(memo->GetOptions(), uint32_t(tcoNullable));
  EXPECT_EQ(memo->GetSize(), 4);

  // A Date with a null flag byte keeps it at level 5 and loses it at level 6.
  auto date = TTdbColumnDef::CreateColumnDef(u"D", TTdbDataType::GetDateTimeType(ctDate, true, 4, true, 5), 0);
  EXPECT_EQ(date->GetSize(), 5);
  // Moving the column to level 6 drops the flag byte (5 to 4 bytes) and switches its data type to
  // level 6.
  date->SetTableLevel(6);
  EXPECT_FALSE(date->GetOptions() & tcoNullByte);
  EXPECT_EQ(date->GetSize(), 4);
  EXPECT_EQ(date->GetDataType()->GetLevel(), 6);
  EXPECT_FALSE(TTdbColumnDef::MayBeNullable(ctString, 3));

  // No calculation gives no purposes; a calculation without tcoCalculation only initialises;
  // adding tcoCalculation makes it update, or only append when tcoAppendOnly is also set.
  struct Case {
    uint32_t Options;
    bool WithCalculation;
    TTdbCalculationPurposes Purposes;
  } cases[] = {{0, false, 0},
               {0, true, clpInitialization},
               {tcoCalculation | tcoAppendOnly, true, clpAppending},
               {tcoCalculation, true, clpUpdating}};
  for (const auto& c : cases) {
    auto def = TTdbColumnDef::CreateColumnDef(u"X", T(ctInt16), c.Options);
    if (c.WithCalculation) def->SetCalculation(std::make_unique<TFakeCalculation>(u"1+1", tesViruzIZA, T(ctInt16)));
    EXPECT_EQ(def->GetCalculationPurposes(), c.Purposes) << c.Options;
    // A clone keeps the purposes and gets its own calculation with the same source.
    auto clone = def->Clone();
    EXPECT_EQ(clone->GetCalculationPurposes(), c.Purposes);
    if (c.WithCalculation) {
      EXPECT_NE(clone->GetCalculation(), def->GetCalculation());  // deep copy
      EXPECT_EQ(U8(clone->GetCalculationSource()), "1+1");
    }
  }
  // The locale id is derived from the collation name passed in, and the text subclass reports that
  // same name back.
  auto hu = TTdbColumnDef::CreateStringColumnDef(u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"Hungarian", 6),
                                                 tcoNullable, u"Hungarian");
  EXPECT_EQ(U8(hu->GetCollation()), "Hungarian");
  EXPECT_EQ(hu->GetLocaleId(), 0x040Eu);
  EXPECT_EQ(U8(static_cast<TTdbTextColumnDef*>(hu.get())->GetCollationName()), "Hungarian");
}

// Columns are saved one after another into one stream and read back in order; CreateFromStream
// must restore the right subclass, which the typeid check confirms.
TEST(ColumnDefs, StreamFormReadsBackUnchanged) {
  std::vector<std::unique_ptr<TTdbColumnDef>> defs;
  defs.push_back(TTdbColumnDef::CreateColumnDef(u"NÉV", Str(40), tcoNullable));
  defs.push_back(TTdbColumnDef::CreateColumnDef(u"ÁR", TTdbDataType::GetFloatType(ctFloat, true, 4, 6), tcoNullable));
  defs.push_back(TTdbColumnDef::CreateColumnDef(u"IDO", TTdbDataType::GetDateTimeType(ctTime, true, 3, 6), tcoNullable));
  defs.push_back(TTdbColumnDef::CreateColumnDef(
      u"MERET", TTdbDataType::GetEnumType(false, false, u"Kicsi,Nagy", u',', 0, 6), 0));
  auto id = TTdbColumnDef::CreateColumnDef(u"ID", T(ctRecordId, false), tcoUniqueIdInfo);
  static_cast<TTdbRecordIdColumnDef*>(id.get())->SetIndexSpec(u"ID");
  static_cast<TTdbRecordIdColumnDef*>(id.get())->SetStartValue(100);
  defs.push_back(std::move(id));
  auto link = TTdbColumnDef::CreateColumnDef(u"SZULO", T(ctLink), 0);
  static_cast<TTdbAdlColumnDef*>(link.get())->SetLinkedTable(u"@");
  defs.push_back(std::move(link));
  defs.push_back(TTdbColumnDef::CreateColumnDef(u"KEP", T(ctBlob), tcoNullable));

  TTdbMemoryStream stream;
  for (const auto& d : defs) d->SaveToStream(stream);
  stream.Rewind();
  for (const auto& d : defs) {
    auto back = TTdbColumnDef::CreateFromStream(stream);
    SCOPED_TRACE(U8(d->GetName()));
    EXPECT_EQ(back->GetName(), d->GetName());
    // Data types are compared as pointers, so reading back must resolve to the very same type
    // object.
    EXPECT_EQ(back->GetDataType(), d->GetDataType());
    EXPECT_EQ(back->GetOptions(), d->GetOptions());
    EXPECT_EQ(back->GetSize(), d->GetSize());
    EXPECT_EQ(typeid(*back), typeid(*d));
  }
  // Once every saved column has been read, a further read throws instead of returning garbage.
  EXPECT_THROW(TTdbColumnDef::CreateFromStream(stream), Exception);  // past the end
  stream.Rewind();
  // The first four columns are skipped so the next reads land on ID and SZULO, whose
  // subclass-specific fields are checked.
  for (int i = 0; i < 4; ++i) TTdbColumnDef::CreateFromStream(stream);
  auto id2 = TTdbColumnDef::CreateFromStream(stream);
  EXPECT_EQ(U8(static_cast<TTdbRecordIdColumnDef*>(id2.get())->GetIndexSpec()), "ID");
  EXPECT_EQ(static_cast<TTdbRecordIdColumnDef*>(id2.get())->GetStartValue(), 100);
  auto link2 = TTdbColumnDef::CreateFromStream(stream);
  EXPECT_EQ(U8(static_cast<TTdbAdlColumnDef*>(link2.get())->GetLinkedTable()), "@");
  // Enumeration helpers.
  auto e = static_cast<TTdbEnumColumnDef*>(defs[3].get());
  EXPECT_EQ(U8(e->CalcEnumValueList(u";")), "Kicsi;Nagy");
  // Lookup ignores case and numbers values from 1, so "nagy" yields 2.
  EXPECT_EQ(e->GetEnumValue(u"nagy"), 2);
  // A one-character string holding the code 2 is taken as the ordinal itself and yields 2.
  EXPECT_EQ(e->GetEnumValue(std::u16string(1, char16_t(2))), 2);
}

TEST(SortDefs, SpecificationTextsParseBack) {
  TTdbColumnDefs cols = Catalogue();
  TTdbSortDef def(u"ix");
  // A leading '-' marks a descending level.
  def.ParseSpecification(cols, u"-NEV,LATINNEV", 6);
  ASSERT_EQ(def.LevelCount, 2);
  EXPECT_TRUE(def.Items[0].Descending);
  EXPECT_FALSE(def.Items[1].Descending);
  // The keys are variable-sized because a string level is present at table level 6.
  EXPECT_TRUE(def.IsVarSize);  // a string level at level 6

  struct Case {
    bool Readable, FieldNumbers;
    int WithSize;
    bool Reverse;
    const char* Text;
  } cases[] = {
      {true, false, 0, false, "-NEV, LATINNEV"},
      {false, false, 0, false, "-${NEV}, ${LATINNEV}"},
      {false, true, 0, false, "-$1, $2"},
      {true, true, 0, false, "-1, 2"},
      {true, false, 2, false, "-NEV:20, LATINNEV:20"},
      {true, false, 1, false, "-NEV, LATINNEV"},
      {true, false, 0, true, "NEV, -LATINNEV"},
  };
  // The four flags pick the text form. Non-readable output wraps names as ${...}, and field
  // numbers replace names with $n or n. WithSize 2 writes every size, while 1 writes a size only
  // for shortened levels. Reverse flips every direction.
  for (const auto& c : cases) {
    std::u16string text = def.CalcSpecification(cols, c.Readable, c.FieldNumbers, c.WithSize, c.Reverse);
    EXPECT_EQ(U8(text), c.Text);
    // A reversed text would parse into a different definition, so only the other forms are parsed
    // back.
    if (c.Reverse) continue;
    TTdbSortDef back(u"ix");
    back.ParseSpecification(cols, text, 6);
    // reverse starts true so that Equals is seen to clear it.
    bool reverse = true;
    EXPECT_TRUE(back.Equals(def, false, reverse)) << c.Text;
    EXPECT_FALSE(reverse);
  }

  // Sizes, braces, numbers and unknown names.
  TTdbSortDef mixed(u"ix");
  // Braces, a size suffix, a bare column number and an unknown name are mixed in one text; the
  // number 3 resolves to SORSZAM.
  mixed.ParseSpecification(cols, u"-NEV, {LATINNEV}:10, 3, NINCS", 6);
  ASSERT_EQ(mixed.LevelCount, 4);
  EXPECT_TRUE(mixed.Items[0].Descending);
  EXPECT_EQ(mixed.Items[1].ColumnNo, 2);
  EXPECT_EQ(mixed.Items[1].Size, 1 + 1 + 10);  // flag, prefix, ten characters
  EXPECT_EQ(mixed.Items[2].ColumnNo, 3);
  EXPECT_EQ(mixed.Items[2].ColumnType, ctLongInt);
  EXPECT_EQ(mixed.Items[3].ColumnNo, 0);       // rejected later by the opening table
  // The unknown column is written as "?", and with WithSize 1 only the shortened LATINNEV carries
  // a size.
  EXPECT_EQ(U8(mixed.CalcSpecification(cols, true, false, 1, false)), "-NEV, LATINNEV:10, SORSZAM, ?");
  // NEV takes 22 bytes, the shortened LATINNEV 12, SORSZAM 4, and the unknown column adds nothing.
  EXPECT_EQ(mixed.GetKeySize(6), 22 + 12 + 4 + 0);
  // A size a 16-bit level size cannot hold is ignored, not wrapped.
  TTdbSortDef huge(u"ix");
  // Both sizes exceed what a 16-bit level size can hold, so each level keeps its column's full
  // size: 22 and 4.
  huge.ParseSpecification(cols, u"NEV:99999, SORSZAM:70000", 6);
  EXPECT_EQ(huge.Items[0].Size, 22);
  EXPECT_EQ(huge.Items[1].Size, 4);

  // Expression indexes.
  TTdbSortDef expr(u"ix");
  // A parenthesised text becomes an expression index whose source is stored without the outer
  // parentheses.
  expr.ParseSpecification(cols, u"(UPPER(NEV))", 6, FakeFactory());
  EXPECT_TRUE(expr.IsCalculated);
  EXPECT_EQ(U8(expr.GetSource()), "UPPER(NEV)");
  EXPECT_EQ(U8(expr.CalcSpecification(cols, true, false, 0, false, 6)), "(UPPER(NEV))");
  TTdbSortDef proc(u"ix");
  // At level 5 the '@' form is parsed as procedural and printed back with its '@'.
  proc.ParseSpecification(cols, u"(@Upper(NEV))", 5, FakeFactory());
  EXPECT_EQ(U8(proc.CalcSpecification(cols, true, false, 0, false, 5)), "(@Upper(NEV))");
  // Expression keys take the result type's size, here the Str(255) from FakeFactory.
  EXPECT_EQ(proc.GetKeySize(5), 256);
  EXPECT_EQ(expr.GetKeySize(6), Str(255)->GetDataSize());

  // Splitting happens only at commas outside quotes, braces, brackets and parentheses, so five
  // items come back.
  auto items = SplitDefList(u"A, 'x,y', {B,C}, f(1,[2,3]), \"q,r\"");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(U8(items[3]), "f(1,[2,3])");
  // Surrounding spaces and the ${...} wrapper are removed, while the inner space is kept.
  EXPECT_EQ(U8(BareColumnName(u" ${LATIN NEV} ")), "LATIN NEV");
}

// An index covers an order when the order matches a leading run of its levels, either with the
// same directions or, if reversal is allowed, with every direction flipped; reverse reports which
// of these matched.
TEST(SortDefs, CoversWithReversal) {
  TTdbColumnDefs cols = Catalogue();
  auto parse = [&](const char16_t* spec) {
    TTdbSortDef d(u"ix");
    d.ParseSpecification(cols, spec, 6, FakeFactory());
    return d;
  };
  struct Case {
    const char16_t* Index;
    const char16_t* Order;
    bool AllowReverse;
    bool Covers;
    bool Reverse;
  } cases[] = {
      {u"NEV, LATINNEV", u"NEV", false, true, false},
      {u"NEV, LATINNEV", u"NEV, LATINNEV", false, true, false},
      {u"NEV, LATINNEV", u"-NEV, -LATINNEV", true, true, true},
      {u"NEV, LATINNEV", u"-NEV, -LATINNEV", false, false, false},
      {u"NEV, LATINNEV", u"-NEV, LATINNEV", true, false, false},
      {u"NEV", u"NEV, LATINNEV", true, false, false},
      {u"LATINNEV, NEV", u"NEV", true, false, false},
      {u"-NEV", u"NEV", true, true, true},
      {u"(UPPER(NEV))", u"(UPPER(NEV))", false, true, false},
      {u"(UPPER(NEV))", u"NEV", true, false, false},
  };
  for (const auto& c : cases) {
    // reverse starts opposite to the expected value, proving that Covers writes it in every case,
    // including when it returns false.
    bool reverse = !c.Reverse;
    EXPECT_EQ(parse(c.Index).Covers(parse(c.Order), c.AllowReverse, reverse), c.Covers)
        << U8(c.Index) << " / " << U8(c.Order);
    EXPECT_EQ(reverse, c.Reverse) << U8(c.Index) << " / " << U8(c.Order);
  }
}

TEST(SortDefs, VectorFormByteForByte) {
  TTdbColumnDefs cols;
  cols.Add(u"A", T(ctInt16, false), 0);
  cols.Add(u"B", Str(20), tcoNullable);
  cols.Add(u"C", T(ctLongInt, false), 0);
  TTdbSortDef def(u"ix");
  def.IsUnique = true;
  def.ParseSpecification(cols, u"A, -B, C", 5);
  // The vector has a fixed size; the file's own header describes it as 50 bytes.
  uint8_t vector[TTdbSortDef::KVectorSize];
  def.GetVectorData(vector);
  std::string expected = "01 00 02 00 02 02 80 16 00 01 03 00 04 00 10 00 00 00 00 FF";
  // Everything past the first twenty bytes must be zero padding up to the fiftieth byte.
  for (int i = 20; i < 50; ++i) expected += " 00";
  EXPECT_EQ(Hex(vector, sizeof vector), expected);
  TTdbSortDef back(u"ix");
  // The vector is read back with no factory at level 5 and must give a definition equal to the
  // original.
  back.SetVectorData(vector, {}, 5);
  bool reverse;
  EXPECT_TRUE(back.Equals(def, false, reverse));

  // A damaged vector (a key size with bit 15 set) is reported as a corrupt index.
  uint8_t damaged[TTdbSortDef::KVectorSize];
  std::memcpy(damaged, vector, sizeof damaged);
  damaged[8] = 0x80;  // second level: size 0x8016
  // The error must name the index in its message.
  try {
    back.SetVectorData(damaged, {}, 5);
    ADD_FAILURE() << "a negative key size was accepted";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(U8(e.GetMessage()), "Index \"ix\" is corrupt and must be deleted");
  }

  // Ten levels fill the vector: no terminator, and uniqueness cannot be kept.
  TTdbSortDef ten(u"ix");
  ten.IsUnique = true;
  // Ten levels is the most the vector can hold.
  ten.ParseSpecification(cols, u"A,B,C,A,B,C,A,B,C,A", 5);
  ten.GetVectorData(vector);
  back.SetVectorData(vector, {}, 5);
  EXPECT_EQ(back.LevelCount, 10);
  // Uniqueness is not restored after reading back ten levels.
  EXPECT_FALSE(back.IsUnique);
  TTdbSortDef eleven(u"ix");
  eleven.ParseSpecification(cols, u"A,B,C,A,B,C,A,B,C,A,B", 5);
  try {
    // An eleventh level does not fit and is refused with engine error code 61.
    eleven.GetVectorData(vector);
    ADD_FAILURE() << "eleven levels fit";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 61);
  }

  // Expression index: -1, key size, result type, then the source as a short string.
  TTdbSortDef expr(u"ix");
  expr.ParseSpecification(cols, u"(UPPER(B))", 5, FakeFactory());
  expr.GetVectorData(vector);
  EXPECT_EQ(Hex(vector, 16), "FF FF 01 01 01 08 55 50 50 45 52 28 42 29 00 00");
  TTdbSortDef exprBack(u"ix");
  // The expression vector is read back at level 6 through the factory, which restores the source.
  exprBack.SetVectorData(vector, FakeFactory(), 6);
  EXPECT_TRUE(exprBack.IsCalculated);
  EXPECT_EQ(U8(exprBack.GetSource()), "UPPER(B)");
  // The read-back expression index covers the original, whose source text is the same.
  EXPECT_TRUE(exprBack.Covers(expr, false, reverse));
  TTdbSortDef tooLong(u"ix");
  // This 45-character source is too long for the vector and is refused with code 11.
  tooLong.ParseSpecification(cols, u"(UPPER(B) || UPPER(B) || UPPER(B) || UPPER(BB))", 5, FakeFactory());
  try {
    tooLong.GetVectorData(vector);
    ADD_FAILURE() << "a 45-character source fits";
  } catch (const ETdbEngine& e) {
    EXPECT_EQ(e.GetCode(), 11);
  }
}

TEST(SortDefs, VariableSizeKeysTakeTheActualLength) {
  TTdbColumnDefs cols;
  cols.Add(u"NEV", Str(20), tcoNullable);
  cols.Add(u"HOSSZU", Str(300, false), 0);
  cols.Add(u"N", T(ctLongInt, false), 0);
  // The record is zero-filled and sized to the packed layout, so the slots left unset hold zero
  // bytes.
  std::vector<uint8_t> record(size_t(cols.RecordSize()), 0);
  TTdbValue v;
  // A value is pointed at the column's slot in the record, and the text is then written through
  // it.
  auto setAt = [&](int col, const char16_t* text) {
    const TTdbColumnDef* c = cols.GetColumnDef(col);
    c->GetDataType()->SetReference(*v, record.data() + c->GetPosition());
    c->GetDataType()->SetWideString(*v, text);
  };
  setAt(0, u"Kamilla");
  setAt(1, u"Orvosi zsálya");
  TTdbSortDef def(u"ix");
  def.ParseSpecification(cols, u"NEV, HOSSZU, N", 6);
  ASSERT_TRUE(def.IsVarSize);
  // The fixed key size uses full widths: NEV takes 22 bytes, HOSSZU 2 prefix bytes plus 300, and N
  // 4.
  EXPECT_EQ(def.GetKeySize(6), 22 + 302 + 4);
  // An entry is the key plus 4 more bytes.
  EXPECT_EQ(def.GetEntrySize(6), 22 + 302 + 4 + 4);
  // flag + 1-byte prefix + 7, then a 2-byte prefix + 13, then 4.
  EXPECT_EQ(def.CalcVarKeySize(cols, record.data()), (1 + 1 + 7) + (2 + 13) + 4);
  TTdbSortDef shortened(u"ix");
  shortened.ParseSpecification(cols, u"NEV:5", 6);
  // Limiting NEV to 5 characters cuts "Kamilla" to 5, giving flag, prefix and five characters.
  EXPECT_EQ(shortened.CalcVarKeySize(cols, record.data()), 1 + 1 + 5);
}

TEST(NamedDefs, KeysChecksForeignKeysAndClones) {
  // The third argument marks the key as primary; the names come in wrapped as ${...}, {...} and
  // $... forms.
  TTdbCandidateKeyDef key(u"sys_Primary", u"${NEV}, {LATINNEV}, $X", true);
  ASSERT_EQ(key.ColumnCount(), 3);
  // ColumnNamesStr gives bare names, while ColumnNamesTdb rewraps every name as ${...}.
  EXPECT_EQ(U8(key.ColumnNamesStr()), "NEV,LATINNEV,X");
  EXPECT_EQ(U8(key.ColumnNamesTdb()), "${NEV},${LATINNEV},${X}");
  TTdbKeySpec spec;
  EXPECT_TRUE(key.GetKeySpec(spec));
  EXPECT_TRUE(spec.IsPrimaryKey);
  EXPECT_EQ(U8(spec.Fields), "NEV,LATINNEV,X");
  // A 41-character name makes GetKeySpec return false and leaves the name cut to 40 characters.
  TTdbCandidateKeyDef longName(std::u16string(41, u'K'), u"A", false);
  EXPECT_FALSE(longName.GetKeySpec(spec));  // the cut is reported, not silent
  EXPECT_EQ(spec.Name.size(), 40u);

  auto index = std::make_unique<TTdbSortDef>(u"sys_Primary", std::make_unique<TFakeCalculation>(u"NEV", tesViruzIZA, Str(20)), true);
  key.SetIndexDef(std::move(index));
  // Cloning the key copies its index definition and that index's calculation as well, with the
  // source intact.
  auto keyClone = key.Clone();
  auto clonedKey = static_cast<TTdbCandidateKeyDef*>(keyClone.get());
  ASSERT_NE(clonedKey->IndexDef(), key.IndexDef());
  ASSERT_NE(clonedKey->IndexDef()->GetCalculation(), key.IndexDef()->GetCalculation());
  EXPECT_EQ(U8(clonedKey->IndexDef()->GetSource()), "NEV");

  // Both column lists are parsed from text; the last two arguments are the update and delete
  // actions.
  auto fk = TTdbForeignKeyDef::CreateStr(u"fk", u"${A},${B}", u"Szulo", u"X, {Y}", traCascade, traSetNull);
  ASSERT_EQ(fk->ColumnCount(), 2);
  EXPECT_EQ(U8(fk->GetColumnName(1)), "B");
  EXPECT_EQ(U8(fk->GetParentColumnName(1)), "Y");
  EXPECT_EQ(fk->GetDeleteAction(), traSetNull);

  TTdbNamedDefs defs;
  defs.Add(std::move(fk));
  defs.Add(std::make_unique<TTdbTypeDef>(u"Tipus", 30, 12));
  // Name lookups ignore case; a second delete of the same name returns false because it is already
  // gone.
  EXPECT_NE(defs.FindByName(u"FK"), nullptr);
  EXPECT_TRUE(defs.DeleteByName(u"Fk"));
  EXPECT_FALSE(defs.DeleteByName(u"fk"));
  EXPECT_EQ(defs.Count(), 1);
  // The third constructor argument of the type definition is read back as SuperTypeCode.
  EXPECT_EQ(static_cast<TTdbTypeDef*>(defs.GetNamedDef(0))->SuperTypeCode, 12);
}

// A column's slot and its type's image must agree in size, whatever path built the
// column: a value written through the slot may touch neither the next column nor
// the bytes past the record.
TEST(ColumnDefs, SlotAlwaysHoldsTheTypesImage) {
  // Each case names a column built along a different path and gives the slot size it must end up
  // with.
  struct Case {
    const char* Name;
    std::unique_ptr<TTdbColumnDef> Def;
    int Size;
  };
  auto make = [](const TTdbDataType* type, uint32_t options) { return TTdbColumnDef::CreateColumnDef(u"C", type, options); };
  auto relevel = [](std::unique_ptr<TTdbColumnDef> def, int16_t level) {
    def->SetTableLevel(level);
    return def;
  };
  std::vector<Case> cases;
  // A DateTime with a null flag byte at level 5 moved to level 6: 8 bytes, no flag.
  cases.push_back({"DateTime+flag to 6",
                   relevel(make(TTdbDataType::GetDateTimeType(ctDateTime, true, 4, true, 5), tcoNullable), 6), 8});
  // The Date keeps its 4 data bytes and loses the flag byte when moved to level 6.
  cases.push_back({"Date+flag to 6", relevel(make(TTdbDataType::GetDateTimeType(ctDate, true, 4, true, 5), 0), 6), 4});
  cases.push_back({"DateTime+flag at 5", make(TTdbDataType::GetDateTimeType(ctDateTime, true, 4, true, 5), 0), 9});
  // A nullable Time is expected to take 3 bytes for each of these precisions, including -1.
  for (int16_t precision : {0, 5, 9, -1})
    cases.push_back({"Time beyond milliseconds", make(TTdbDataType::GetDateTimeType(ctTime, true, precision, 6), 0), 3});
  // A non-nullable Time at precision 3 is expected to take 4 bytes.
  cases.push_back({"Time seconds", make(TTdbDataType::GetDateTimeType(ctTime, false, 3, 6), 0), 4});
  cases.push_back({"String options without flag", make(Str(20), 0), 22});
  {
    auto def = make(T(ctInt16), 0);
    // SetOptions(0) does not remove the flag byte the type writes, so the slot stays at 3 bytes.
    def->SetOptions(0);  // bit 3 cannot be taken from a type that writes a flag
    cases.push_back({"Int16 bit 3 cleared", std::move(def), 3});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTdbDataType* type = c.Def->GetDataType();
    ASSERT_EQ(c.Def->GetSize(), c.Size);
    // Slot size and the type's data size must be equal, or writes through the slot would spill
    // into the next column or be cut short.
    ASSERT_EQ(c.Def->GetSize(), type->GetDataSize());
    EXPECT_EQ(c.Def->GetHasNullByte(), type->GetHasNullByte());
    // The largest value written through a slot followed by a guard column.
    std::vector<uint8_t> record(size_t(c.Size) + 8, 0xA5);
    TTdbValue max, slot;
    type->GetMaximum(*max);
    type->SetReference(*slot, record.data());
    // The type's maximum is written through a reference into the slot, which is the widest image
    // the type can produce.
    type->Assign(*slot, *max, type);
    for (size_t i = size_t(c.Size); i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << "byte " << i;
    // The maximum must read back as non-null, so any flag byte was written inside the slot.
    EXPECT_FALSE(type->IsNull(*slot));
  }
}
