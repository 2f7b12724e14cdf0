// Relations: handles and the relation list, standard, index and link file
// names, index kinds and system names, index definitions and their errors, the
// order of built keys against the ORDER BY comparison of the types, key
// searches, the listener protocol, and field access with its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <random>
#include <thread>

#include "TdbRelation.h"

#include "RelationTestUtil.h"
#include "../../types/tests/TypesTestUtil.h"

using namespace tdb;
using namespace tdb::test;

namespace {

// Exercises TTdbRelation through TMemoryRelation. The tests cover relation handle arithmetic,
// file-name and index-kind helpers, parsing and checking of index definitions, and the order of
// built index keys. They also cover key searches and bounds, listener notifications, and field
// conversions. TTestCalculation evaluates index expressions by upper-casing a column; TTable
// installs it through its services' callback so CalcIndexDefinition can build calculated keys.
// OrderByLess derives the expected order from the values through the types, and later tests
// compare the direct byte comparison of keys with the comparison through the types.
TEST(RelationList, HandlesAndRegistration) {
  // The cases for indexes 1 to 254 fit handle = (session - 1) * 256 + index: session 3, index 5
  // gives 2 * 256 + 5 = 517. Index 255 in session 100 gives MaxRltnHdl, and indexes 0 and -1 pass
  // through unchanged.
  struct {
    int32_t session, index, handle;
  } cases[] = {{1, 5, 5}, {3, 5, 517}, {1, 254, 254}, {100, 255, TRelationList::MaxRltnHdl}, {7, 0, 0}, {7, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(TRelationList::CalcRltnHdl(c.session, c.index), c.handle);
    // Only positive indexes are split back into session and index.
    if (c.index > 0) {
      EXPECT_EQ(TRelationList::GetSessionHandle(c.handle), c.session);
      EXPECT_EQ(TRelationList::GetRltnIdx(c.handle), c.index);
    }
  }
  // Session 2's temporary handle is 256 plus TemporaryRltnIdx, the same scheme with
  // TemporaryRltnIdx as the index.
  EXPECT_EQ(TRelationList::GetTemporaryHandle(2), 256 + TemporaryRltnIdx);

  TTdbServices services(3);
  TMemoryRelation relation(services, 6);
  relation.AddColumn(u"A", T(ctLongInt));
  // 517 is session 3, index 5, so the session lookup below finds the same relation.
  TRelationList::SetRelation(517, &relation);
  EXPECT_EQ(TRelationList::GetSessionRelation(3, 5), &relation);
  EXPECT_FALSE(TRelationList::IsValidRltnHdl(517));  // registered but not open
  // Only after Open does the registered handle count as valid.
  ASSERT_EQ(relation.Open(false), 0);
  EXPECT_TRUE(TRelationList::IsValidRltnHdl(517));
  EXPECT_TRUE(TRelationList::IsValidRelation(3, 5));
  for (int32_t bad : {0, -1, TRelationList::MaxRltnHdl + 1}) EXPECT_FALSE(TRelationList::IsValidRltnHdl(bad));
  // A handle above the maximum raises a precondition failure instead of returning an error code.
  EXPECT_THROW(TRelationList::SetRelation(TRelationList::MaxRltnHdl + 1, &relation), EdwPreconditionFailed);

  // Another session's thread reads the slot while this one takes it away.
  relation.SetRltnIdx(5);
  // The reader runs while the main thread removes and re-registers slot 517 a thousand times. Any
  // relation it sees must show the index 5 that was set before the thread started.
  std::thread reader([] {
    for (int i = 0; i < 100000; ++i) {
      TTdbRelation* seen = TRelationList::GetRelation(517);
      if (seen && seen->GetRltnIdx() != 5) ADD_FAILURE() << "torn read";
    }
  });
  for (int i = 0; i < 1000; ++i) {
    TRelationList::RemoveRelation(517);
    TRelationList::SetRelation(517, &relation);
  }
  reader.join();
  // With the reader joined, the slot is left empty and reads as null.
  TRelationList::RemoveRelation(517);
  EXPECT_EQ(TRelationList::GetRelation(517), nullptr);
}

TEST(RelationNames, StandardIndexAndLinkFileNames) {
  struct {
    std::u16string_view path, std;
  } stdNames[] = {{u"/data/Datas.tdbt", u"Datas"}, {u"C:\\data\\Datas.tdbt", u"Datas"}, {u"Datas.DAT", u"Datas"},
                  {u"Datas.txt", u"Datas.txt"},      {u"Datas", u"Datas"}};
  // The directory is dropped under either separator, as are the table extensions .tdbt and .DAT;
  // an extension such as .txt stays.
  for (const auto& c : stdNames) EXPECT_EQ(TTdbRelation::CalcStdTableName(c.path), c.std) << U8(std::u16string(c.path));

  TTdbServices services(1);
  struct {
    int16_t level;
    std::u16string table, index, file;
  } files[] = {{6, u"Datas.tdbt", u"NEV", u"Datas!NEV.tdbi"}, {5, u"Datas.dat", u"NEV", u"Datas!NEV.ind"},
               {4, u"Datas.dat", u"NEV", u"Datas!NEV.ind"},   {3, u"Datas.dat", u"NEV", u"NEV.ind"},
               {3, u"~x.dat", u"NEV", u"NEV.$$i"},            {3, u"Datas.dat", u"NEV.abc", u"NEV.abc"}};
  // Level 6 gives table!index.tdbi, levels 4 and 5 give table!index.ind, and level 3 gives only
  // index.ind. At level 3 a table whose name starts with '~' gets .$$i, and an index name that
  // already has an extension is used as it is.
  for (const auto& c : files) {
    TMemoryRelation relation(services, c.level, c.table);
    ASSERT_EQ(relation.Open(false), 0);
    EXPECT_EQ(relation.CalcIndexFileName(c.index), c.file);
  }
  // A relation table's file is table!rel_name.tdbt at level 6 and just name.rel at level 5.
  EXPECT_EQ(TTdbRelation::CalcRelTableFileName(u"Datas", u"R", 6), u"Datas!rel_R.tdbt");
  EXPECT_EQ(TTdbRelation::CalcRelTableFileName(u"Datas", u"R", 5), u"R.rel");
  TMemoryRelation relation(services, 6, u"/data/Datas.tdbt");
  ASSERT_EQ(relation.Open(false), 0);
  // The standard name comes from the path the relation was made with.
  EXPECT_EQ(relation.GetStdName(), u"Datas");
  EXPECT_EQ(relation.CalcRelTableFileName(u"R"), u"Datas!rel_R.tdbt");
  // The comparison ignores the directory and letter case, but not a different extension.
  EXPECT_TRUE(relation.IsSameTableName(u"c:\\x\\DATAS.TDBT"));
  EXPECT_FALSE(relation.IsSameTableName(u"Datas.txt"));
}

TEST(RelationNames, IndexKindsAndSystemNames) {
  struct {
    int16_t level;
    std::u16string_view name;
    TTdbIndexKind kind;
  } kinds[] = {
      {6, u"sys_In0", tikConstraint}, {6, u"sys_In3", tikAdl},       {6, u"sys_Inr", tikAdl},
      {6, u"SYS_ID", tikAdl},         {6, u"sys_Primary", tikConstraint}, {6, u"tmp007", tikTemporary},
      {6, u"tmpPrice", tikUser},      {6, u"a.b", tikUser},          {6, u"NEV", tikUser},
      {3, u"x.$01", tikTemporary},    {3, u"x.in5", tikAdl},         {3, u"x.inr", tikAdl},
      {3, u"x.id", tikAdl},           {3, u"x.abc", tikUnknown},     {3, u"x.$$i", tikUser},
      {3, u"x", tikUser},             {3, u"x.in0", tikUnknown},
  };
  // Level 6 goes by prefix, with SYS_ID matching regardless of case: sys_In0 and sys_Primary are
  // constraints, other sys_ names are ADL, tmp007 is temporary, and tmpPrice or any other name is
  // a user index. Level 3 goes by extension: .$01 is temporary; .in5, .inr and .id are ADL; .in0
  // and .abc are unknown; .$$i or no extension is a user index.
  for (const auto& c : kinds)
    EXPECT_EQ(TTdbRelation::GetIndexKind(c.name, c.level), c.kind) << U8(std::u16string(c.name)) << " " << c.level;

  // At levels 5 and 6 system names are sys_ names whatever the table. At level 3 they are the
  // table name plus an extension, with the name cut to 40 characters: 50 'n' become 40 'n' plus
  // .in2.
  EXPECT_EQ(TTdbRelation::GetSysIndexName(sitPrimary, 6, u"Datas"), u"sys_Primary");
  EXPECT_EQ(TTdbRelation::GetSysIndexName(sitInr, 5, u"Datas"), u"sys_Inr");
  EXPECT_EQ(TTdbRelation::GetSysIndexName(4, 6, u"Datas"), u"sys_In4");
  EXPECT_EQ(TTdbRelation::GetSysIndexName(sitId, 3, u"Datas"), u"Datas.id");
  EXPECT_EQ(TTdbRelation::GetSysIndexName(2, 3, std::u16string(50, u'n')), std::u16string(40, u'n') + u".in2");
}

// A stand-in for the expression evaluator: "UPPER(c)" upper-cases column c,
// "LEN(c)" gives its length; the result type is chosen by the test.
class TTestCalculation : public TTdbCalculation {
 public:
  // The result type is fixed when the calculation is made; neither Prepare nor Calculate changes
  // it.
  TTestCalculation(std::u16string source, TTdbRelation* relation, const TTdbDataType* result)
      : TTdbCalculation(std::move(source)), FRelation(relation) {
    FResultType = result;
  }
  TTdbExpressionSyntax GetKind() const override { return tesViruzIZA; }
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TTestCalculation>(*this); }
  void Prepare(uint8_t, TTdbPrepareOptions) override {
    // A source containing BAD fails to prepare with engine error 7, which CalcIndexDefinition
    // reports as -7.
    if (FSource.find(u"BAD") != std::u16string::npos) throw ETdbEngine(7, {u"BAD"});
  }
  void Unprepare() override {}
  // Two calculations count as the same when their source texts are equal.
  bool IsSame(const TTdbCalculation& other) const override { return other.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  // The column name is the text after the first '(' without its last character, e.g. UPPER(NEV)
  // gives NEV. Every source upper-cases its column this way, whatever the function name.
  void Calculate(uint8_t, const uint8_t* recBuffer, TTdbDataValue& result) override {
    std::u16string column = FSource.substr(FSource.find(u'(') + 1);
    column.pop_back();
    std::u16string text;
    // When GetWideString reports no value, the result is set NULL.
    bool present = FRelation->GetWideString(recBuffer, FRelation->FindColumn(column, false), text);
    // The value is always written as a nullable 300-character level 6 string, whatever result type
    // was given.
    const TTdbDataType* type = TTdbDataType::GetStringType(ctString, true, 300, u"", 6);
    if (!present) return type->SetNull(result);
    std::u16string upper = text;
    // Upper-casing goes through towupper one UTF-16 unit at a time.
    for (char16_t& c : upper) c = char16_t(std::towupper(c));
    // "STRICT(c)" fails on the value "x", as an evaluation that cannot convert does.
    if (FSource.find(u"STRICT") != std::u16string::npos && upper == u"X") throw ETdbEngine(135, {text});
    type->SetWideString(result, upper);
  }

 private:
  // Used to read the column out of the record buffer that Calculate is given.
  TTdbRelation* FRelation;
};

struct TTable {
  // Declared before Relation so it is constructed first, since Relation is built with it.
  TTdbServices Services{1};
  TMemoryRelation Relation;
  explicit TTable(int16_t level, const TTdbDataType* resultType = nullptr) : Relation(Services, level) {
    // Every expression the relation asks for becomes a TTestCalculation reading this Relation. Its
    // result type is the one given, or a nullable 300-character string by default.
    Services.SetOnCreateCalculation([this, resultType](TTdbExpressionSyntax, std::u16string_view source) {
      return std::make_unique<TTestCalculation>(std::u16string(source), &Relation,
                                                resultType ? resultType : Str(300, true, 6));
    });
  }
};

TEST(IndexDefinitions, ParsedCheckedAndRefused) {
  struct {
    int16_t level;
    std::u16string spec;
    int16_t parsed;   // result of CalcIndexDefinition
    int16_t checked;  // result of CheckIndexDefinition when parsed
    int16_t levels;
  } cases[] = {
      {6, u"NEV,-LATINNEV", 0, 0, 2},
      {6, u"nev", 0, 0, 1},
      {6, u"2, 1", 0, 0, 2},
      {6, u"(NEV", -98, 0, 0},
      {6, u"NOSUCH", -98, 0, 0},
      {6, u"NEV,,LATINNEV", -98, 0, 0},
      {6, u"", -98, 0, 0},
      {6, u"MEMO", 0, -98, 1},
      {6, u"(BAD(NEV))", -7, 0, 0},
      {6, u"(UPPER(NEV))", 0, 0, 1},
      {5, u"(UPPER(NEV))", 0, 0, 1},
      {6, u"NEV:5, NUM", 0, 0, 2},
  };
  for (const auto& c : cases) {
    TTable t(c.level);
    // Columns are NEV 1, LATINNEV 2, NUM 3 and MEMO 4; the strings are nullable only from level 4
    // on.
    t.Relation.AddColumn(u"NEV", Str(20, c.level >= 4, c.level));
    t.Relation.AddColumn(u"LATINNEV", Str(30, c.level >= 4, c.level));
    t.Relation.AddColumn(u"NUM", T(ctInt16, true, c.level));
    t.Relation.AddColumn(u"MEMO", T(ctMemo, true, c.level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    std::unique_ptr<TTdbSortDef> def;
    // A refused spec returns the negated error code, which the services also keep. -98 covers an
    // unbalanced parenthesis, an unknown column, an empty part and an empty spec; -7 comes from
    // the expression's Prepare.
    ASSERT_EQ(t.Relation.CalcIndexDefinition(c.spec, false, def), c.parsed) << U8(c.spec);
    if (c.parsed < 0) {
      EXPECT_EQ(t.Services.GetLastErrorCode(), -c.parsed);
      continue;
    }
    EXPECT_EQ(def->LevelCount, c.levels) << U8(c.spec);
    // MEMO parses as one level but cannot be a key, so only the check refuses it, with -98. The
    // spec "2, 1" names columns by number.
    EXPECT_EQ(t.Relation.CheckIndexDefinition(*def), c.checked) << U8(c.spec);
  }
  TTable t(6);
  t.Relation.AddColumn(u"NEV", Str(20));
  t.Relation.AddColumn(u"LATINNEV", Str(30));
  ASSERT_EQ(t.Relation.Open(false), 0);
  std::unique_ptr<TTdbSortDef> def;
  // true asks for a unique index; the '-' prefix marks a descending level.
  ASSERT_EQ(t.Relation.CalcIndexDefinition(u"NEV,-LATINNEV", true, def), 0);
  EXPECT_FALSE(def->Items[0].Descending);
  EXPECT_TRUE(def->Items[1].Descending);
  EXPECT_TRUE(def->IsUnique);
  EXPECT_EQ(t.Services.GetLastErrorCode(), 0);
  // A ':5' suffix on a plain column is accepted without error.
  ASSERT_EQ(t.Relation.CalcIndexDefinition(u"NEV:5, LATINNEV", false, def), 0);
  EXPECT_EQ(def->Items[0].Size, t.Relation.GetFieldSize(1));  // the size suffix is not used
  ASSERT_EQ(t.Relation.CalcIndexDefinition(u"NOSUCH", true, def), -98);
  // The message quotes the refused spec.
  EXPECT_EQ(U8(t.Services.GetLastErrorMsg()), "Invalid index specification \"NOSUCH\"");
  // With case sensitivity on, column names must match exactly.
  t.Services.SetCaseSensitive(true);
  EXPECT_EQ(t.Relation.CalcIndexDefinition(u"nev", false, def), -98);
  EXPECT_EQ(t.Relation.CalcIndexDefinition(u"NEV", false, def), 0);
}

TEST(IndexDefinitions, ExpressionResultsAreNormalised) {
  struct {
    int16_t level;
    const TTdbDataType* result;
    int16_t code, size;
    bool nullable;
  } cases[] = {
      {5, Str(300, true, 6), ctString, 256, false},        // String 255, no flag below level 6
      {6, Str(300, true, 6), ctString, 257, true},         // String 255: flag, 1-byte prefix, characters
      {6, Str(20, true, 6), ctString, 22, true},           // short strings stay
      {6, T(ctLongInt, true, 6), ctLongInt, 0, true},
      {5, T(ctLongInt, true, 5), ctInt64, 8, false},
      {6, T(ctFloat, false, 6), ctFloat, 0, true},
  };
  // Every key's data size must equal its level's item size, and the definition must pass its
  // check. A level 6 short string keeps 22 bytes for 20 characters, and a level 5 LongInt becomes
  // an 8-byte Int64.
  for (const auto& c : cases) {
    TTable t(c.level, c.result);
    t.Relation.AddColumn(u"NEV", Str(20, true, c.level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    std::unique_ptr<TTdbSortDef> def;
    ASSERT_EQ(t.Relation.CalcIndexDefinition(u"(UPPER(NEV))", false, def), 0);
    const TTdbDataType* key = def->GetCalculation()->GetResultType();
    EXPECT_EQ(key->GetColumnType(), c.code);
    EXPECT_EQ(key->GetNullable(), c.nullable);
    // A size of 0 in the table means only the match with the key type's size is checked.
    if (c.size) {
      EXPECT_EQ(def->Items[0].Size, c.size);
    }
    EXPECT_EQ(def->Items[0].Size, key->GetDataSize());
    EXPECT_EQ(t.Relation.CheckIndexDefinition(*def), 0);
  }
  // A Date result cannot key an expression index, so parsing refuses it with -98.
  TTable bad(6, T(ctDate, true, 6));
  bad.Relation.AddColumn(u"NEV", Str(20));
  ASSERT_EQ(bad.Relation.Open(false), 0);
  std::unique_ptr<TTdbSortDef> def;
  EXPECT_EQ(bad.Relation.CalcIndexDefinition(u"(UPPER(NEV))", false, def), -98);
}

TEST(IndexDefinitions, LevelAndKeySizeLimits) {
  // Joins n copies of the column name with commas, e.g. 3 and NUM give NUM,NUM,NUM.
  auto list = [](int n, std::u16string_view column) {
    std::u16string spec;
    for (int i = 0; i < n; ++i) spec += (i ? u"," : u"") + std::u16string(column);
    return spec;
  };
  struct {
    int16_t level;
    int n;
    std::u16string_view column;
    int16_t parsed, checked;
  } cases[] = {
      {6, 256, u"NUM", 0, 0},  {6, 257, u"NUM", -61, 0}, {4, 256, u"NUM", 0, 0},  {4, 257, u"NUM", -61, 0},
      {3, 10, u"NUM", 0, 0},   {3, 11, u"NUM", -61, 0},  {3, 2, u"WIDE", 0, -11}, {6, 200, u"WIDE", 0, -11},
  };
  // Levels 4 and up take at most 256 key levels and level 3 at most 10; one more is refused with
  // -61 at parsing. Two 300-character strings at level 3, or 200 at level 6, parse but the check
  // refuses them as too large with -11.
  for (const auto& c : cases) {
    TTable t(c.level);
    t.Relation.AddColumn(u"NUM", T(ctInt16, false, c.level));
    t.Relation.AddColumn(u"WIDE", Str(300, false, c.level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    std::unique_ptr<TTdbSortDef> def;
    ASSERT_EQ(t.Relation.CalcIndexDefinition(list(c.n, c.column), false, def), c.parsed) << c.n;
    if (c.parsed != 0) continue;
    EXPECT_EQ(t.Relation.CheckIndexDefinition(*def), c.checked) << c.n;
    // The message starts with a fixed 22-character text, followed by the size.
    if (c.checked == -11) {
      EXPECT_EQ(U8(t.Services.GetLastErrorMsg().substr(0, 22)), "Index data too large: ");
    }
  }
  // A variable-size definition read from a file of a lower level.
  TTable t(5);
  t.Relation.AddColumn(u"NEV", Str(20, true, 5));
  ASSERT_EQ(t.Relation.Open(false), 0);
  std::unique_ptr<TTdbSortDef> def;
  ASSERT_EQ(t.Relation.CalcIndexDefinition(u"NEV", false, def), 0);
  // Marking a level 5 definition variable-size makes the check refuse it with -117.
  def->IsVarSize = true;
  EXPECT_EQ(t.Relation.CheckIndexDefinition(*def), -117);
}

// ---------------------------------------------------------------------------
// Key order.

struct TKeyColumn {
  std::u16string name;
  const TTdbDataType* type;
};

// Random values from small domains, so that ties, NULLs and collation matter.
void FillRandom(TMemoryRelation& relation, std::mt19937& rng, int32_t rows) {
  static const std::u16string words[] = {u"alma", u"Alma", u"álom", u"cukor", u"csiga", u"dzsungel", u"ő",
                                         u"öböl", u"Őz",   u"zab",  u"",      u"ab",    u"abc",      u"abd",
                                         u"ABC",  u"abcdefgh", u"abcdefgi", u"Ügy", u"ügyes", u"zsák"};
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<uint8_t> record = relation.NewRecord();
    for (int16_t f = 1; f <= relation.GetColumnCount(); ++f) {
      const TTdbDataType* type = relation.GetColumnDef(f)->GetDataType();
      TTdbValue ref;
      relation.GetFieldRef(record.data(), f, *ref);
      if (type->GetNullable() && rng() % 8 == 0) {
        type->SetNull(*ref);
        continue;
      }
      switch (type->GetColumnType()) {
        case ctString:
        case ctWideString: type->SetWideString(*ref, words[rng() % std::size(words)]); break;
        // One value in four gets 0 to 0.006 added, giving close but distinct values next to exact
        // ties.
        case ctFloat: type->SetDouble(*ref, (int(rng() % 41) - 20) * 0.25 + (rng() % 4 == 0 ? 1e-3 * (rng() % 7) : 0)); break;
        case ctDate: type->SetDate(*ref, PackDate(1990 + int(rng() % 40), 1 + int(rng() % 12), 1 + int(rng() % 28))); break;
        default: type->SetInteger(*ref, int64_t(rng() % 19) - 9); break;
      }
    }
    // A positive result is the new record's number; OrderByLess relies on numbers running from 1
    // in append order.
    ASSERT_GT(relation.AppendRecord(record.data(), nullptr), 0);
  }
}

// The ORDER BY comparison: the types' own comparison of the values (a
// shortened string level compares its first characters), NULL first,
// descending levels inverted, ties by record number.
bool OrderByLess(TMemoryRelation& relation, const TTdbSortDef& def, int32_t a, int32_t b) {
  for (int i = 0; i < def.LevelCount; ++i) {
    const TTdbSortLevel& item = def.Items[i];
    const TTdbColumnDef* column = relation.GetColumnDef(item.ColumnNo);
    const TTdbDataType* type = column->GetDataType();
    TTdbValue x, y;
    // Records is indexed by record number minus 1.
    relation.GetFieldRef(relation.Records[size_t(a - 1)].data(), item.ColumnNo, *x);
    relation.GetFieldRef(relation.Records[size_t(b - 1)].data(), item.ColumnNo, *y);
    bool nullX = type->IsNull(*x), nullY = type->IsNull(*y);
    int r;
    if (nullX || nullY) {
      r = nullX == nullY ? cmpEqual : nullX ? cmpLess : cmpGreater;
    } else if (item.Size != column->GetSize()) {
      auto stringType = static_cast<const TTdbStringType*>(type);
      int flag = column->GetHasNullByte() ? 1 : 0;
      size_t chars = size_t((item.Size - flag - stringType->GetSizeByteCount()) / stringType->CharSize());
      TTdbValue cutX, cutY;
      type->SetWideString(*cutX, type->GetWideString(*x).substr(0, chars));
      type->SetWideString(*cutY, type->GetWideString(*y).substr(0, chars));
      r = TTdbDataType::Compare(*cutX, *cutY, type, type);
    } else {
      r = TTdbDataType::Compare(*x, *y, type, type);
    }
    // Descending swaps less and greater and keeps equal, so NULLs come last on a descending level.
    if (item.Descending) r = r == cmpLess ? cmpGreater : r == cmpGreater ? cmpLess : r;
    if (r != cmpEqual) return r == cmpLess;
  }
  // A full tie falls back to rising record number, on descending levels too.
  return a < b;
}

// For each case, 10000 random records are indexed, and the index's record order must equal a sort
// by OrderByLess, covering shortened, descending and nullable levels at levels 3, 5 and 6.
TEST(IndexKeys, BuiltKeysSortAsOrderByAtLevels3To6) {
  const std::u16string hu = u"Hungarian";
  struct {
    int16_t level;
    std::vector<TKeyColumn> columns;
    std::u16string spec;
  } cases[] = {
      {6, {{u"NEV", Str(20, true, 6, hu)}, {u"NUM", T(ctInt16, true, 6)}, {u"VAL", T(ctFloat, true, 6)}},
       u"NEV, -NUM, VAL"},
      {6, {{u"NEV", Str(20, true, 6, hu)}, {u"W", TTdbDataType::GetStringType(ctWideString, true, 10, hu, 6)},
           {u"D", T(ctDate, true, 6)}},
       u"-W:4, NEV:3, D"},
      {6, {{u"NEV", Str(300, true, 6, hu)}, {u"ID", T(ctLongInt, false, 6)}}, u"NEV:6, -ID"},
      {5, {{u"NEV", Str(20, true, 5, hu)}, {u"NUM", T(ctInt16, true, 5)}}, u"NEV, -NUM"},
      {5, {{u"NEV", Str(20, true, 5, hu)}, {u"VAL", T(ctFloat, true, 5)}}, u"-NEV:3, VAL"},
      {3, {{u"NEV", Str(20, false, 3, hu)}, {u"NUM", T(ctInt16, true, 3)}}, u"NEV, NUM"},
      {3, {{u"NEV", Str(20, false, 3, hu)}, {u"NUM", T(ctLongInt, false, 3)}}, u"NEV:3, -NUM"},
  };
  // A fixed seed makes the records, and so any failure, the same on every run.
  std::mt19937 rng(4242);
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.spec) + " at level " + std::to_string(c.level));
    TTable t(c.level);
    for (const TKeyColumn& column : c.columns) t.Relation.AddColumn(column.name, column.type);
    ASSERT_EQ(t.Relation.Open(false), 0);
    FillRandom(t.Relation, rng, 10000);
    TTdbIndexNo no = t.Relation.AddIndex(u"K", c.spec);
    ASSERT_NE(no, NoIndexNo);
    const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
    ASSERT_EQ(t.Relation.CheckIndexDefinition(def), 0);
    std::vector<int32_t> byKeys, byValues;
    // DateiVerweis is each entry's record number, taken in the index's own order.
    for (const TTdbLongIndexInfo& entry : t.Relation.Indexes[no]->Entries) byKeys.push_back(entry.DateiVerweis);
    for (int32_t r = 1; r <= 10000; ++r) byValues.push_back(r);
    std::sort(byValues.begin(), byValues.end(),
              [&](int32_t a, int32_t b) { return OrderByLess(t.Relation, def, a, b); });
    ASSERT_EQ(byKeys.size(), byValues.size());
    // The first position where the two orders differ, or the full size when they never do.
    size_t first = std::mismatch(byKeys.begin(), byKeys.end(), byValues.begin()).first - byKeys.begin();
    EXPECT_EQ(first, byKeys.size()) << "orders part at position " << first;
  }
}

TEST(IndexKeys, NullsFirstAndTiesByRecordNumber) {
  struct {
    int16_t level;
    std::u16string spec;
    std::vector<int32_t> order;
  } cases[] = {
      {6, u"NEV", {2, 5, 3, 4, 1}}, {5, u"NEV", {2, 5, 3, 4, 1}},
      {6, u"-NEV", {1, 3, 4, 2, 5}}, {5, u"-NEV:2", {1, 3, 4, 2, 5}},
  };
  for (const auto& c : cases) {
    TTable t(c.level);
    t.Relation.AddColumn(u"NEV", Str(20, true, c.level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    // Records 1 to 5 hold b, NULL, a, a, NULL. Ascending gives the NULLs 2 and 5 first, then a in
    // 3 and 4, then b in 1. Descending gives 1, 3, 4, 2, 5, with ties still by rising record
    // number; ':2' changes nothing because no value is longer.
    const char16_t* values[] = {u"b", nullptr, u"a", u"a", nullptr};
    for (const char16_t* value : values) {
      std::vector<uint8_t> record = t.Relation.NewRecord();
      TTdbValue text;
      if (value)
        Str(20)->SetWideString(*text, value);
      else
        Str(20)->SetNull(*text);
      // The text value is converted from a 20-character string type into field 1.
      ASSERT_EQ(t.Relation.PutValue(record.data(), 1, *text, Str(20)), 0);
      t.Relation.AppendRecord(record.data(), nullptr);
    }
    TTdbIndexNo no = t.Relation.AddIndex(u"K", c.spec);
    std::vector<int32_t> walked;
    for (const auto& entry : t.Relation.Indexes[no]->Entries) walked.push_back(entry.DateiVerweis);
    EXPECT_EQ(walked, c.order) << U8(c.spec) << " at level " << c.level;
  }
}

TEST(IndexKeys, SearchLocateAndTextBounds) {
  TTable t(6);
  t.Relation.AddColumn(u"NEV", Str(20));
  t.Relation.AddColumn(u"NUM", T(ctLongInt, true, 6));
  ASSERT_EQ(t.Relation.Open(false), 0);
  // Records 1 to 4 are abc/5, abc/1, abd/3 and b/2, so the index on NEV, NUM orders them 2, 1, 3,
  // 4.
  const std::pair<const char16_t*, int> rows[] = {{u"abc", 5}, {u"abc", 1}, {u"abd", 3}, {u"b", 2}};
  for (const auto& [text, number] : rows) {
    std::vector<uint8_t> record = t.Relation.NewRecord();
    ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 1, text), 0);
    ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 2, std::u16string(1, char16_t(u'0' + number))), 0);
    t.Relation.AppendRecord(record.data(), nullptr);
  }
  TTdbIndexNo no = t.Relation.AddIndex(u"K", u"NEV, NUM");
  TTdbLongIndexInfo search, found;
  // Key parts are split at ';', so abd;3 names record 3's key exactly.
  ASSERT_EQ(t.Relation.StringToIndex(no, u"abd;3", 0, u';', search), 0);
  EXPECT_EQ(t.Relation.FindSortInfo(no, search, found), FindSortInfoSame);
  EXPECT_EQ(found.DateiVerweis, 3);
  // abcc lies between the abc keys and abd, so the search reports the next greater entry, record
  // 3.
  ASSERT_EQ(t.Relation.StringToIndex(no, u"abcc", 0, u';', search), 0);
  EXPECT_EQ(t.Relation.FindSortInfo(no, search, found), FindSortInfoGreater);
  EXPECT_EQ(found.DateiVerweis, 3);
  // c lies above every key, so nothing is found.
  ASSERT_EQ(t.Relation.StringToIndex(no, u"c", 0, u';', search), 0);
  EXPECT_EQ(t.Relation.FindSortInfo(no, search, found), FindSortInfoNone);
  // The native sort order is no index, so the search fails with -6 and the message names it
  // Index#100.
  EXPECT_EQ(t.Relation.FindSortInfo(NativeSortNo, search, found), -6);
  EXPECT_EQ(U8(t.Services.GetLastErrorMsg()), "No suitable index found for \"Index#100\"");
  // A part that is no value of its level is refused and leaves the entry as it was.
  TTdbLongIndexInfo kept = search;
  // x3 is not a number for the NUM level, giving -55.
  EXPECT_EQ(t.Relation.StringToIndex(no, u"abd;x3", 7, u';', search), -55);
  EXPECT_EQ(search.DateiVerweis, kept.DateiVerweis);
  EXPECT_EQ(search.Key, kept.Key);

  // A missing second part is the lowest value for a lower bound and the
  // highest for an upper one: the bounds enclose both "abc" rows.
  TTdbLongIndexInfo lower, upper;
  ASSERT_EQ(t.Relation.StringToIndex(no, u"abc", 1, u';', lower), 0);
  ASSERT_EQ(t.Relation.StringToIndex(no, u"abc", INT32_MAX, u';', upper), 0);
  const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
  int inside = 0;
  for (const TTdbLongIndexInfo& entry : t.Relation.Indexes[no]->Entries) {
    bool unique = false;
    // An entry is inside when lower < entry < upper; the unique flag that IndexLess sets is not
    // used.
    bool above = t.Relation.IndexLess(lower, entry, def, 0, unique);
    bool below = t.Relation.IndexLess(entry, upper, def, 0, unique);
    inside += above && below;
  }
  EXPECT_EQ(inside, 2);

  // The same bounds made from a one-level search entry, and a range test.
  TTdbLongIndexInfo low = lower, high = lower;
  // Completing after one level, with false and with true, fills the missing NUM level with its
  // lowest and highest value. This gives the same keys as the text bounds.
  ASSERT_EQ(t.Relation.CompleteIndexInfo(low, no, 1, false), 0);
  ASSERT_EQ(t.Relation.CompleteIndexInfo(high, no, 1, true), 0);
  EXPECT_TRUE(t.Relation.IsSameIndexKey(def, low, lower));
  EXPECT_TRUE(t.Relation.IsSameIndexKey(def, high, upper));
  std::vector<int32_t> inRange;
  for (const TTdbLongIndexInfo& entry : t.Relation.Indexes[no]->Entries)
    if (t.Relation.TestFilterRange(no, &low, &high, entry, 0)) inRange.push_back(entry.DateiVerweis);
  EXPECT_EQ(inRange, (std::vector<int32_t>{2, 1}));  // "abc" 1 (record 2), then "abc" 5
  // With no lower bound, the first entry, abc/1, lies within the upper bound.
  EXPECT_TRUE(t.Relation.TestFilterRange(no, nullptr, &high, t.Relation.Indexes[no]->Entries[0], 0));
  // The last entry, b/2, lies above low, so the second test fails and the whole expression is
  // false.
  EXPECT_FALSE(t.Relation.TestFilterRange(no, &low, nullptr, t.Relation.Indexes[no]->Entries[0], 0) &&
               t.Relation.TestFilterRange(no, nullptr, &low, t.Relation.Indexes[no]->Entries.back(), 0));

  // Values read back from keys, and a record's key as text.
  TTdbValue fromKey;
  // Level 1 of the last entry, record 4, reads back as b; level 3 lies beyond the two levels and
  // gives -14.
  ASSERT_EQ(t.Relation.GetValueFromIndex(no, t.Relation.Indexes[no]->Entries.back(), 1, *fromKey), 0);
  EXPECT_EQ(Str(20)->GetWideString(*fromKey), u"b");
  EXPECT_EQ(t.Relation.GetValueFromIndex(no, t.Relation.Indexes[no]->Entries.back(), 3, *fromKey), -14);
  std::u16string text;
  // Records[2] is record 3; IndString joins its key levels with ", ".
  ASSERT_EQ(t.Relation.IndString(t.Relation.Records[2].data(), no, text), 0);
  EXPECT_EQ(text, u"abd, 3");

  std::vector<uint8_t> probe = t.Relation.Records[2];
  // A record with the same key is found at its number. After NUM changes to 9, no entry matches
  // and the result is 0.
  EXPECT_EQ(t.Relation.LocateRecord(probe.data(), no), 3);
  ASSERT_EQ(t.Relation.SetAsStringW(probe.data(), 2, u"9"), 0);
  EXPECT_EQ(t.Relation.LocateRecord(probe.data(), no), 0);

  // A closed index refuses key conversion with -28. Index names are found regardless of case, and
  // an unknown name gives -36.
  t.Relation.Indexes[no]->SetOpen(false);
  EXPECT_EQ(t.Relation.StringToIndex(no, u"abc", 1, u';', lower), -28);
  EXPECT_EQ(t.Relation.GetIndexNo(u"k"), no);
  EXPECT_EQ(t.Relation.GetIndexNo(u"nosuch"), -36);
}

// Keys as a damaged index file might hand them over: arbitrary bytes of any
// length. They compare within their own bytes (the sanitizer build would
// report a read past them) and still in an antisymmetric way.
TEST(IndexKeys, DamagedKeysAreReadWithinTheirBytes) {
  std::mt19937 rng(99);
  for (int16_t level : {6, 5}) {
    TTable t(level);
    t.Relation.AddColumn(u"NEV", Str(20, true, level, u"Hungarian"));
    t.Relation.AddColumn(u"W", TTdbDataType::GetStringType(ctWideString, true, 300, u"", level));
    t.Relation.AddColumn(u"NUM", T(ctLongInt, true, level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    for (std::u16string_view spec : {u"NEV, -NUM", u"W:3, NEV:2", u"-W, NUM"}) {
      TTdbIndexNo no = t.Relation.AddIndex(std::u16string(spec), spec);
      ASSERT_NE(no, NoIndexNo);
      const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
      for (int n = 0; n < 3000; ++n) {
        TTdbLongIndexInfo x, y;
        for (TTdbLongIndexInfo* key : {&x, &y}) {
          // Keys are 0 to 69 bytes long, with a quarter of the bytes 0xFF, and record numbers from
          // 0 to 2 so that ties on record number occur.
          key->Key.resize(rng() % 70);
          for (uint8_t& b : key->Key) b = uint8_t(rng() % 4 == 0 ? 0xFF : rng());
          key->DateiVerweis = int32_t(rng() % 3);
        }
        bool unique = false;
        // At most one of the two orders may hold, and a key must equal itself.
        bool less = t.Relation.IndexLess(x, y, def, 0, unique), greater = t.Relation.IndexLess(y, x, def, 0, unique);
        ASSERT_FALSE(less && greater);
        ASSERT_EQ(t.Relation.CompareKeys(def, x, x, 0), cmpEqual);
        TTdbValue value;
        // The results are not checked: reading a value from a damaged key and completing a bound
        // from it must only stay within the key's bytes.
        t.Relation.GetValueFromIndex(no, x, 1, *value);
        TTdbLongIndexInfo bound = x;
        t.Relation.CompleteIndexInfo(bound, no, int16_t(rng() % 3), rng() % 2 == 0);
      }
    }
  }
}

// The direct comparison of key bytes against the comparison through the
// types, pair by pair: keys of random records with every kind of level
// (integers of each width, Booleans, record ids whose 0 is NULL, floats,
// 8-bit and wide Hungarian texts, shortened and descending levels, NULLs),
// search bounds (texts ending in the fill character) and damaged keys. Where
// every level is an integer, the order a tree search pins for its comparisons
// must order the items as the general comparison does (or leave them to it).
TEST(IndexKeys, DirectComparisonEqualsTheTypes) {
  const std::u16string hu = u"Hungarian";
  static const std::u16string words[] = {u"alma", u"Alma", u"álom", u"cukor", u"csiga", u"dzsungel", u"ő",
                                         u"öböl", u"Őz", u"zab", u"", u"ab", u"abc", u"ABC", u"abcdefgh",
                                         u"abcdefgi", u"Ügy", u"ügyes", u"zsák", u"cs", u"c"};
  struct {
    int16_t level;
    std::vector<TKeyColumn> columns;
    std::vector<std::u16string> specs;
  } cases[] = {
      {6,
       {{u"NEV", Str(20, true, 6, hu)}, {u"W", TTdbDataType::GetStringType(ctWideString, true, 12, hu, 6)},
        {u"I16", T(ctInt16, true, 6)}, {u"I32", T(ctLongInt, false, 6)}, {u"I64", T(ctInt64, true, 6)},
        {u"B", T(ctByte, true, 6)}, {u"BOOL", T(ctBoolean, true, 6)}, {u"RID", T(ctRecordId, true, 6)},
        {u"F", T(ctFloat, true, 6)}, {u"D", T(ctDate, true, 6)}},
       {u"NEV, -I16", u"-W, I64, B", u"NEV:4, -W:3, F", u"BOOL, -RID, I32", u"-F, D, NEV", u"W:2, -NEV:2",
        u"I32", u"-I16, I64, B", u"-I32", u"I16", u"-I64", u"B", u"-BOOL", u"RID"}},
      {5,
       {{u"NEV", Str(20, true, 5, hu)}, {u"W", TTdbDataType::GetStringType(ctWideString, true, 12, hu, 5)},
        {u"I16", T(ctInt16, true, 5)}, {u"I64", T(ctInt64, false, 5)}, {u"F", T(ctFloat, true, 5)},
        {u"RID", T(ctRecordId, false, 5)}},
       {u"NEV, -I16", u"-NEV:3, W, F", u"W:4, I64, -RID", u"-F, NEV:1", u"I16, -I64", u"-I16", u"I64", u"-RID"}},
      {3,
       {{u"NEV", Str(20, false, 3, hu)}, {u"I16", T(ctInt16, true, 3)}, {u"I32", T(ctLongInt, false, 3)}},
       {u"NEV, I16", u"NEV:3, -I32", u"-I16, -NEV", u"I32", u"-I16"}},
  };
  std::mt19937 rng(7);
  auto fill = [&](TMemoryRelation& relation) {
    std::vector<uint8_t> record = relation.NewRecord();
    for (int16_t f = 1; f <= relation.GetColumnCount(); ++f) {
      const TTdbDataType* type = relation.GetColumnDef(f)->GetDataType();
      TTdbValue ref;
      relation.GetFieldRef(record.data(), f, *ref);
      int16_t code = type->GetColumnType();
      // Record ids are never set NULL explicitly, because an id of 0 already is NULL and ids are
      // drawn from 0 to 3.
      if (type->GetNullable() && code != ctRecordId && rng() % 6 == 0) {
        type->SetNull(*ref);
        continue;
      }
      switch (code) {
        case ctString:
        case ctWideString: type->SetWideString(*ref, words[rng() % std::size(words)]); break;
        case ctFloat: type->SetDouble(*ref, (int(rng() % 41) - 20) * 0.5); break;
        case ctDate: type->SetDate(*ref, PackDate(2000 + int(rng() % 3), 1 + int(rng() % 2), 1 + int(rng() % 3))); break;
        case ctBoolean: type->SetInteger(*ref, rng() % 2); break;
        // 255, the top of the range, appears in a quarter of the bytes.
        case ctByte: type->SetInteger(*ref, rng() % 4 == 0 ? 255 : rng() % 3); break;
        case ctRecordId: type->SetInteger(*ref, rng() % 4); break;  // 0 is NULL
        // INT64_MIN + 1 and INT64_MAX test the ends of the range next to small values from -3 to
        // 3.
        case ctInt64: type->SetInteger(*ref, rng() % 5 == 0 ? INT64_MIN + 1 : rng() % 9 == 0 ? INT64_MAX : int64_t(rng() % 7) - 3); break;
        case ctInt16: type->SetInteger(*ref, rng() % 6 == 0 ? (rng() % 2 ? INT16_MAX : INT16_MIN) : int64_t(rng() % 7) - 3); break;
        case ctLongInt: type->SetInteger(*ref, rng() % 6 == 0 ? (rng() % 2 ? INT32_MAX : INT32_MIN) : int64_t(rng() % 7) - 3); break;
        default: type->SetInteger(*ref, int64_t(rng() % 7) - 3); break;
      }
    }
    relation.AppendRecord(record.data(), nullptr);
  };
  // A comparison's outcome, or 99 when it raised (damaged keys may).
  auto outcome = [](TMemoryRelation& relation, bool direct, const TTdbSortDef& def, const TTdbLongIndexInfo& x,
                    const TTdbLongIndexInfo& y) {
    relation.SetDirectKeyCompare(direct);
    try {
      return relation.CompareKeys(def, x, y, 0);
    } catch (const ETdbEngine&) {
      return 99;
    }
  };
  for (const auto& c : cases) {
    TTable t(c.level);
    for (const TKeyColumn& column : c.columns) t.Relation.AddColumn(column.name, column.type);
    ASSERT_EQ(t.Relation.Open(false), 0);
    for (int r = 0; r < 300; ++r) fill(t.Relation);
    for (const std::u16string& spec : c.specs) {
      SCOPED_TRACE(U8(spec) + " at level " + std::to_string(c.level));
      TTdbIndexNo no = t.Relation.AddIndex(spec, spec);
      ASSERT_NE(no, NoIndexNo);
      const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
      std::vector<TTdbLongIndexInfo> keys;
      for (const TTdbLongIndexInfo& entry : t.Relation.Indexes[no]->Entries) keys.push_back(entry);
      for (int n = 0; n < 40; ++n) {
        // Forty times: a bound completed after a random number of levels, low or high, joins the
        // keys. So does a copy of a random key with up to three bytes changed, then cut to a
        // random length, possibly empty.
        TTdbLongIndexInfo bound = keys[rng() % keys.size()];
        ASSERT_EQ(t.Relation.CompleteIndexInfo(bound, no, int16_t(rng() % def.LevelCount), rng() % 2 == 0), 0);
        keys.push_back(bound);
        TTdbLongIndexInfo damaged = keys[rng() % keys.size()];
        for (int k = 0; k < 3 && !damaged.Key.empty(); ++k) damaged.Key[rng() % damaged.Key.size()] = uint8_t(rng());
        damaged.Key.resize(rng() % (damaged.Key.size() + 1));
        keys.push_back(damaged);
      }
      // The same order over index-file items (record number, then key), as
      // the index files ask for it.
      auto item = [](const TTdbLongIndexInfo& info) {
        std::vector<uint8_t> bytes(4 + info.Key.size());
        std::memcpy(bytes.data(), &info.DateiVerweis, 4);
        std::copy(info.Key.begin(), info.Key.end(), bytes.begin() + 4);
        return bytes;
      };
      TTdbKeyCompareParam order{&t.Relation, &def};
      t.Relation.SetDirectKeyCompare(true);
      TTdbRelation::TIntegerKeyOrder integerOrder;
      // True when every level is an integer, as the final check shows; integerOrder then holds the
      // order for those items.
      const bool integerKeys = t.Relation.IntegerKeyOrderOf(def, integerOrder);
      int64_t differences = 0, itemDifferences = 0, integerDecided = 0;
      for (const TTdbLongIndexInfo& x : keys)
        for (const TTdbLongIndexInfo& y : keys) {
          // Every ordered pair is compared in both modes; all differences are counted, but only
          // the first three are reported.
          int direct = outcome(t.Relation, true, def, x, y), typed = outcome(t.Relation, false, def, x, y);
          if (direct != typed && differences++ < 3)
            ADD_FAILURE() << Hex(x.Key.data(), x.Key.size()) << " vs " << Hex(y.Key.data(), y.Key.size())
                          << ": direct " << direct << ", through the types " << typed;
          // Pairs that raised are left out, and only about one pair in sixteen goes on to the item
          // comparisons.
          if (direct == 99 || (rng() % 16 != 0)) continue;
          std::vector<uint8_t> itemX = item(x), itemY = item(y);
          bool uniqueInfos = false, uniqueItems = false;
          // The entry comparison and the item comparison of the index files must agree on both
          // less and the unique flag.
          bool lessInfos = t.Relation.IndexLess(x, y, def, 0, uniqueInfos);
          bool lessItems = TTdbRelation::DataFileOnCompareKeys(itemX.data(), int32_t(itemX.size()), itemY.data(),
                                                               int32_t(itemY.size()), uniqueItems, &order);
          if (lessInfos != lessItems || uniqueInfos != uniqueItems) ++itemDifferences;
          bool uniqueInteger = false;
          // A negative result means ItemLess leaves the pair undecided; 1 means less.
          const int lessInteger = integerOrder.ItemLess(itemX.data(), int32_t(itemX.size()), itemY.data(),
                                                        int32_t(itemY.size()), uniqueInteger);
          if (integerKeys) {
            // The index files' own comparison: the same order, undecided pairs included.
            bool uniqueLess = false;
            const bool less = integerOrder.Less(itemX.data(), int32_t(itemX.size()), itemY.data(),
                                                int32_t(itemY.size()), uniqueLess, &integerOrder);
            if (less != lessItems || uniqueLess != uniqueItems) ++itemDifferences;
          }
          // Undecided pairs are left to the general comparison, and decided ones must agree with
          // it.
          if (lessInteger < 0) continue;
          ++integerDecided;
          if ((lessInteger == 1) != lessItems || uniqueInteger != uniqueItems) ++itemDifferences;
        }
      EXPECT_EQ(differences, 0);
      EXPECT_EQ(itemDifferences, 0);
      // Integer-only definitions decide all but cut-short keys themselves.
      EXPECT_EQ(integerKeys, integerDecided > 0);
    }
  }
}

// More definitions than the relation keeps plans for, compared in random turn
// as a table's indexes are during an insert: each comparison must use its own
// definition's plan. Names are random Hungarian words (accents, two- and
// three-letter letters, doubled ones, any case) in an 8-bit and a wide column
// and under the engine's own collation; the direct result must equal the one
// through the types for every pair.
TEST(IndexKeys, InterleavedDefinitionsEachKeepTheirOrder) {
  const std::u16string hu = u"Hungarian";
  // Single, doubled and three-letter Hungarian letters, plus a few capitals, make names whose
  // order depends on letter boundaries and doubling.
  static const char16_t* letters[] = {u"a", u"á", u"b", u"c", u"cs", u"ccs", u"d", u"dz", u"dzs", u"e", u"é",
                                      u"g", u"gy", u"ggy", u"i", u"í", u"l", u"ly", u"lly", u"n", u"ny", u"o",
                                      u"ó", u"ö", u"ő", u"s", u"sz", u"ssz", u"t", u"ty", u"u", u"ú", u"ü", u"ű",
                                      u"z", u"zs", u"Cs", u"SZ", u"Ő", u"Ü", u"A"};
  std::mt19937 rng(1214);
  auto name = [&] {
    std::u16string text;
    // One to seven letters, cut to the 16 characters the columns take, since seven three-character
    // letters would exceed it.
    for (int n = int(rng() % 7); n >= 0; --n) text += letters[rng() % std::size(letters)];
    return text.substr(0, 16);
  };
  TTable t(6);
  t.Relation.AddColumn(u"NEV", Str(16, true, 6, hu));
  t.Relation.AddColumn(u"W", TTdbDataType::GetStringType(ctWideString, true, 16, hu, 6));
  // E has an empty collation name, unlike the Hungarian NEV and W.
  t.Relation.AddColumn(u"E", Str(16, true, 6, u""));
  t.Relation.AddColumn(u"N", T(ctLongInt, true, 6));
  t.Relation.AddColumn(u"F", T(ctFloat, true, 6));
  t.Relation.AddColumn(u"D", T(ctDate, true, 6));
  ASSERT_EQ(t.Relation.Open(false), 0);
  // The indexes first: each append then inserts into all of them in turn.
  const std::u16string specs[] = {u"NEV, -N", u"-W, D", u"E, F", u"-NEV:3, W", u"-D, -F, NEV", u"N, E, -W"};
  std::vector<TTdbIndexNo> indexes;
  for (const std::u16string& spec : specs) {
    indexes.push_back(t.Relation.AddIndex(spec, spec));
    ASSERT_NE(indexes.back(), NoIndexNo) << U8(spec);
  }
  for (int r = 0; r < 400; ++r) {
    std::vector<uint8_t> record = t.Relation.NewRecord();
    for (int16_t f = 1; f <= t.Relation.GetColumnCount(); ++f) {
      const TTdbDataType* type = t.Relation.GetColumnDef(f)->GetDataType();
      TTdbValue ref;
      t.Relation.GetFieldRef(record.data(), f, *ref);
      // Every column is nullable here, so any of them may be NULL, with a chance of 1 in 8.
      if (rng() % 8 == 0) {
        type->SetNull(*ref);
        continue;
      }
      switch (type->GetColumnType()) {
        case ctFloat: type->SetDouble(*ref, (int(rng() % 11) - 5) * 0.25); break;
        case ctDate: type->SetDate(*ref, PackDate(1990 + int(rng() % 40), 1 + int(rng() % 12), 1 + int(rng() % 28))); break;
        case ctLongInt: type->SetInteger(*ref, int64_t(rng() % 9) - 4); break;
        default: type->SetWideString(*ref, name()); break;
      }
    }
    t.Relation.AppendRecord(record.data(), nullptr);
  }
  int64_t differences = 0;
  // Each of the 30000 pairs comes from a randomly chosen index, so consecutive comparisons switch
  // between definitions.
  for (int n = 0; n < 30000; ++n) {
    TTdbIndexNo no = indexes[rng() % indexes.size()];
    const auto& entries = t.Relation.Indexes[no]->Entries;
    const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
    const TTdbLongIndexInfo& x = entries[rng() % entries.size()];
    const TTdbLongIndexInfo& y = entries[rng() % entries.size()];
    // The same pair is compared directly, then through the types.
    t.Relation.SetDirectKeyCompare(true);
    int direct = t.Relation.CompareKeys(def, x, y, 0);
    t.Relation.SetDirectKeyCompare(false);
    int typed = t.Relation.CompareKeys(def, x, y, 0);
    if (direct != typed && differences++ < 3)
      ADD_FAILURE() << U8(def.GetName()) << ": " << Hex(x.Key.data(), x.Key.size()) << " vs "
                    << Hex(y.Key.data(), y.Key.size()) << ": direct " << direct << ", through the types " << typed;
  }
  EXPECT_EQ(differences, 0);
  // Each index, kept sorted by the direct comparison while the others were
  // used, is still in the order the types give.
  t.Relation.SetDirectKeyCompare(false);
  for (TTdbIndexNo no : indexes) {
    const auto& entries = t.Relation.Indexes[no]->Entries;
    const TTdbSortDef& def = t.Relation.Indexes[no]->GetIndexDef();
    // Neighbouring entries must never compare greater, i.e. each index is sorted by the types'
    // order.
    for (size_t i = 1; i < entries.size(); ++i)
      ASSERT_NE(t.Relation.CompareKeys(def, entries[i - 1], entries[i], 0), cmpGreater) << U8(def.GetName()) << " at " << i;
  }
}

TEST(IndexKeys, RecordIdsAndLinkMarkerLevels) {
  TTable t(6);
  t.Relation.AddColumn(u"ID", T(ctRecordId, false, 6));
  ASSERT_EQ(t.Relation.Open(false), 0);
  // Ids 30, 10 and 20 go to records 1, 2 and 3.
  for (int id : {30, 10, 20}) {
    std::vector<uint8_t> record = t.Relation.NewRecord();
    ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 1, TTdbRelation::Number(id)), 0);
    t.Relation.AppendRecord(record.data(), nullptr);
  }
  // The id index is the first index, number 0; FindRecordId searches it and gives 0 for an id that
  // is absent.
  t.Relation.SetIdIndexNo(t.Relation.AddIndex(u"sys_Id", u"ID", true));
  EXPECT_EQ(t.Relation.FindRecordId(20), 3);
  EXPECT_EQ(t.Relation.FindRecordId(30), 1);
  EXPECT_EQ(t.Relation.FindRecordId(25), 0);
  EXPECT_EQ(t.Relation.GetIndexNo(u"SYS_ID"), 0);
  EXPECT_EQ(t.Relation.GetSysIndexNo(sitId), 0);
  EXPECT_EQ(t.Relation.GetSysIndexNo(2), 2);
}

// A relation whose records can be walked in native order and whose link
// text of a record id is its NEV column, under a write lock that is counted.
class TWalkableRelation : public TMemoryRelation {
 public:
  using TMemoryRelation::TMemoryRelation;
  // Record numbers run from 1 to the record count; 0 after the last one ends a walk.
  int32_t GetNextRecordNo(int32_t recNo) override { return recNo < int32_t(Records.size()) ? recNo + 1 : 0; }
  // Each Begin raises the count and each End lowers it, so 0 afterwards means the locks were
  // balanced.
  int16_t BeginWrite(bool) override { return ++WriteLocks, 0; }
  int16_t EndWrite() override { return --WriteLocks, 0; }
  // Finds the record by id through the id index. An unknown id gives -19; otherwise the link text
  // is column 2, NEV.
  int16_t DoGetLinkString(int32_t recordId, std::u16string& str) override {
    int32_t recNo = FindRecordId(recordId);
    if (recNo <= 0) return -19;
    str = GetAsStringW(Records[size_t(recNo - 1)].data(), 2);
    return 0;
  }
  int32_t WriteLocks = 0;
};

struct TWalkableTable {
  TTdbServices Services{1};
  TWalkableRelation Relation{Services, 6};
  // Records (id, name, id mod 7) and an id index.
  explicit TWalkableTable(std::vector<std::pair<int, std::u16string>> rows) {
    Relation.AddColumn(u"ID", T(ctRecordId, false, 6));
    Relation.AddColumn(u"NEV", Str(20, true, 6, u"Hungarian"));
    Relation.AddColumn(u"NUM", T(ctLongInt, true, 6));
    EXPECT_EQ(Relation.Open(false), 0);
    for (const auto& [id, name] : rows) {
      std::vector<uint8_t> record = Relation.NewRecord();
      EXPECT_EQ(Relation.SetAsStringW(record.data(), 1, TTdbRelation::Number(id)), 0);
      EXPECT_EQ(Relation.SetAsStringW(record.data(), 2, name), 0);
      EXPECT_EQ(Relation.SetAsStringW(record.data(), 3, TTdbRelation::Number(id % 7)), 0);
      Relation.AppendRecord(record.data(), nullptr);
    }
    Relation.SetIdIndexNo(Relation.AddIndex(u"sys_Id", u"ID", true));
  }
};

TEST(IndexKeys, RebuildingRangesKeyDifferencesAndValuesFromKeys) {
  // Records 1 to 4 are zsálya/30, csalán/10, cukor/20 and csalán/40. In Hungarian order cukor
  // precedes csalán, and descending NUM puts record 4 (5) before record 2 (3), so NEV, -NUM orders
  // them 3, 4, 2, 1.
  TWalkableTable t({{30, u"zsálya"}, {10, u"csalán"}, {20, u"cukor"}, {40, u"csalán"}});
  TWalkableRelation& r = t.Relation;
  TTdbIndexNo byName = r.AddIndex(u"K", u"NEV, -NUM");
  ASSERT_NE(byName, NoIndexNo);
  TMemoryIndex& index = *r.Indexes[byName];
  // A copy of the built entries, for comparing with the rebuild.
  std::vector<TTdbLongIndexInfo> built = index.Entries;

  // A rebuild from the records gives the index as it was, under a write lock;
  // a failed read stops it unless repairing, which leaves the record out.
  index.Entries.clear();
  std::vector<int32_t> progress;
  // The callback returns true to go on, and the last progress value reported is 100.
  ASSERT_EQ(r.ErzeugeIndexFile(byName, 0, false, [&](int32_t p) { return progress.push_back(p), true; }), 0);
  EXPECT_EQ(index.Entries.size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) EXPECT_EQ(index.Entries[i].DateiVerweis, built[i].DateiVerweis);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(r.WriteLocks, 0);
  // With record 2 unreadable, the rebuild fails with record-not-found unless repairing; repairing
  // leaves that record out.
  r.SetUnreadable(2);
  EXPECT_EQ(r.ErzeugeIndexFile(byName, 0, false, {}), -int16_t(TdbErrRecordNotFound));
  ASSERT_EQ(r.ErzeugeIndexFile(byName, 0, true, {}), 0);
  EXPECT_EQ(index.Entries.size(), built.size() - 1);
  r.SetUnreadable(0);
  // A callback returning false cancels with -114, and the write lock is still released.
  EXPECT_EQ(r.ErzeugeIndexFile(byName, 0, false, [](int32_t) { return false; }), -114);
  EXPECT_EQ(r.WriteLocks, 0);
  // A final rebuild restores all four entries for the range checks.
  ASSERT_EQ(r.ErzeugeIndexFile(byName, 0, false, {}), 0);

  // Range bounds from text, for both directions of a walk: what lies between
  // them is what the text names.
  struct {
    std::u16string text;
    std::vector<int32_t> inRange;
  } ranges[] = {{u"csalán", {4, 2}}, {u"cukor", {3}}, {u"", {3, 4, 2, 1}}, {u"csalán|3", {2}}, {u"nincs", {}}};
  for (const auto& range : ranges) {
    for (TTdbRangeDirection access : {tatForward, tatBackward}) {
      TTdbLongIndexInfo first, last;
      // The last argument picks the first or the last bound; walking backwards swaps which of the
      // two is the lower one.
      ASSERT_EQ(r.CalcRangeInfo(access, byName, range.text, first, u'|', true), 0);
      ASSERT_EQ(r.CalcRangeInfo(access, byName, range.text, last, u'|', false), 0);
      const TTdbLongIndexInfo& lower = access == tatForward ? first : last;
      const TTdbLongIndexInfo& upper = access == tatForward ? last : first;
      std::vector<int32_t> inRange;
      for (const TTdbLongIndexInfo& entry : index.Entries) {
        bool unique = false;
        if (r.IndexLess(lower, entry, index.GetIndexDef(), 0, unique) &&
            r.IndexLess(entry, upper, index.GetIndexDef(), 0, unique))
          inRange.push_back(entry.DateiVerweis);
      }
      EXPECT_EQ(inRange, range.inRange) << U8(range.text) << (access == tatForward ? " forwards" : " backwards");
    }
  }
  TTdbLongIndexInfo unused;
  // Index 9 does not exist, which gives -28.
  EXPECT_EQ(r.CalcRangeInfo(tatForward, 9, u"x", unused, u'|', true), -28);

  // The level at which two keys part.
  const TTdbSortDef& def = index.GetIndexDef();
  auto key = [&](int32_t recNo) { return r.KeyOf(index, recNo); };
  // The result is the 1-based level where two keys first differ, or 0 when they are equal. Records
  // 2 and 4 share csalán and differ at NUM; records 1 and 3 already differ at NEV.
  EXPECT_EQ(r.FindSortKeyDiff(key(2), key(2), def), 0);
  EXPECT_EQ(r.FindSortKeyDiff(key(2), key(4), def), 2);  // same name, other number
  EXPECT_EQ(r.FindSortKeyDiff(key(1), key(3), def), 1);
  // An empty info counts as null; a built key does not.
  EXPECT_TRUE(TTdbRelation::IsSortInfoNull(TTdbLongIndexInfo{}));
  EXPECT_FALSE(TTdbRelation::IsSortInfoNull(key(1)));

  // The values of an entry written back into a record, a shortened level
  // giving its first characters.
  TTdbIndexNo shortened = r.AddIndex(u"S", u"NEV:3, NUM");
  std::vector<uint8_t> record = r.NewRecord();
  // Each key level's value is written back into its column: record 1's key gives zsálya and 30 % 7
  // = 2. ID is not a level of the index and stays empty.
  ASSERT_EQ(r.WriteIndexInfo(byName, key(1), record.data()), 0);
  EXPECT_EQ(r.GetAsStringW(record.data(), 2), u"zsálya");
  EXPECT_EQ(r.GetAsStringW(record.data(), 3), TTdbRelation::Number(30 % 7));
  EXPECT_EQ(r.GetAsStringW(record.data(), 1), u"");  // not in the key
  // The shortened NEV:3 level gives back only zsá.
  ASSERT_EQ(r.WriteIndexInfo(shortened, r.KeyOf(*r.Indexes[shortened], 1), record.data()), 0);
  EXPECT_EQ(r.GetAsStringW(record.data(), 2), u"zsá");
  // An unknown index gives -36 here, not -28 as in CalcRangeInfo.
  EXPECT_EQ(r.WriteIndexInfo(9, key(1), record.data()), -36);
}

TEST(IndexDefinitions, DefinitionsFromFilesAndTheIndexOfAColumn) {
  TTable t(6);
  t.Relation.AddColumn(u"NEV", Str(20, true, 6));
  t.Relation.AddColumn(u"NUM", T(ctLongInt, true, 6));
  ASSERT_EQ(t.Relation.Open(false), 0);
  // A definition as a file hands it over: column numbers and sizes only.
  TTdbSortDef stored(u"K");
  stored.LevelCount = 2;
  stored.Items[0] = {0, 2, 0, true};
  stored.Items[1] = {0, 1, 22, false};
  // As the checks show, each level gets its column's type filled in, and the first level's size
  // becomes NUM's field size.
  ASSERT_EQ(t.Relation.CalcIndexDefinition(stored), 0);
  EXPECT_EQ(stored.Items[0].ColumnType, ctLongInt);
  EXPECT_EQ(stored.Items[0].Size, t.Relation.GetFieldSize(2));
  EXPECT_EQ(stored.Items[1].ColumnType, ctString);
  EXPECT_EQ(t.Relation.CheckIndexDefinition(stored), 0);
  // Column number 7 does not exist, which makes the definition invalid with -98.
  stored.Items[1].ColumnNo = 7;
  EXPECT_EQ(t.Relation.CalcIndexDefinition(stored), -98);
  TTdbSortDef expression(u"E", u"UPPER(NEV)", false, true);
  // An expression definition gets its calculation prepared and keeps its source.
  ASSERT_EQ(t.Relation.CalcIndexDefinition(expression), 0);
  EXPECT_TRUE(expression.IsCalculated);
  EXPECT_NE(expression.GetCalculation(), nullptr);
  EXPECT_EQ(expression.GetSource(), u"UPPER(NEV)");

  // Expression sources too long to be kept whole with the index.
  for (int16_t level : {4, 6}) {
    TTable u(level);
    u.Relation.AddColumn(u"NEV", Str(20, true, level));
    ASSERT_EQ(u.Relation.Open(false), 0);
    std::unique_ptr<TTdbSortDef> def;
    // A source exactly at the level's maximum length is not refused with -98, though it may fail
    // otherwise; one more character gives -98.
    std::u16string source(size_t(TTdbRelation::GetMaxIndexExpressionLength(level)), u'N');
    EXPECT_NE(u.Relation.CalcIndexDefinition(u"(" + source + u")", false, def), -98) << level;
    EXPECT_EQ(u.Relation.CalcIndexDefinition(u"(" + source + u"N)", false, def), -98) << level;
  }

  // The index to search a column by: ascending before descending.
  EXPECT_EQ(t.Relation.FindIndexField(1), NoSortNo);
  TTdbIndexNo descending = t.Relation.AddIndex(u"D", u"-NEV");
  TTdbIndexNo second = t.Relation.AddIndex(u"N", u"NUM, NEV");
  EXPECT_EQ(t.Relation.FindIndexField(1), descending);
  TTdbIndexNo ascending = t.Relation.AddIndex(u"A", u"NEV, NUM");
  EXPECT_EQ(t.Relation.FindIndexField(1), ascending);
  EXPECT_EQ(t.Relation.FindIndexField(2), second);
  t.Relation.Indexes[ascending]->SetOpen(false);
  EXPECT_EQ(t.Relation.FindIndexField(1), descending);
}

TEST(RelationFields, LinkColumnsTakeIdsNumbersAndLinkTexts) {
  TWalkableTable linked({{5, u"kamilla"}, {9, u"zsálya"}});
  // The linked table sits at session 1, index 3. The services turn a relation index into a session
  // 1 handle, which is how the link column with LinkedRltnIdx 3 reaches it.
  TRelationList::SetRelation(TRelationList::CalcRltnHdl(1, 3), &linked.Relation);
  TTdbServices services(1);
  services.SetOnCalcRltnHdl([](int16_t rltnIdx) { return TRelationList::CalcRltnHdl(1, rltnIdx); });
  TMemoryRelation relation(services, 6);
  relation.AddColumn(u"L", T(ctLink, true, 6));
  auto link = dynamic_cast<TTdbAdlColumnDef*>(relation.GetColumnDef(1));
  ASSERT_NE(link, nullptr);
  link->SetLinkedTable(u"Herbs");
  link->LinkedRltnIdx = 3;
  ASSERT_EQ(relation.Open(false), 0);
  std::vector<uint8_t> record = relation.NewRecord();
  struct {
    std::u16string text;
    int16_t result;
    std::u16string stored;
  } cases[] = {
      {u"zsálya", 0, u"9"}, {u"kamilla", 0, u"5"}, {u"(12)", 0, u"12"}, {u"7", 0, u"7"},
      {u"menta", -int16_t(TdbErrRecordNotFound), u"7"},
  };
  // A name is looked up in the linked table and stored as its id, so zsálya gives 9. (12) and a
  // plain 7 are taken as ids. An unknown name fails with record-not-found and leaves the stored 7.
  const TTdbDataType* text = Str(40);
  for (const auto& c : cases) {
    TTdbValue value;
    text->SetWideString(*value, c.text);
    EXPECT_EQ(relation.PutValue(record.data(), 1, *value, text), c.result) << U8(c.text);
    EXPECT_EQ(relation.GetAsStringW(record.data(), 1), c.stored) << U8(c.text);
  }
  // The lookups leave no read lock behind in the linked relation.
  EXPECT_EQ(linked.Relation.ReadLocks, 0);
  TRelationList::RemoveRelation(TRelationList::CalcRltnHdl(1, 3));
  TTdbValue value;
  text->SetWideString(*value, u"kamilla");
  // With the linked relation removed, the lookup fails with -88.
  EXPECT_EQ(relation.PutValue(record.data(), 1, *value, text), -88);
}

TEST(IndexKeys, CreatingIndexesAndTemporaryNames) {
  for (int16_t level : {6, 3}) {
    TTable t(level);
    t.Relation.AddColumn(u"NEV", Str(20, false, level));
    t.Relation.AddColumn(u"MEMO", T(ctMemo, true, level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    t.Relation.Calls.clear();
    // MEMO cannot key an index, so -98 is returned before any call reaches the table.
    EXPECT_EQ(t.Relation.CreateIndex(u"byMemo", u"MEMO", false, 0, {}), -98);
    EXPECT_TRUE(t.Relation.Calls.empty());  // refused before the table is asked
    EXPECT_EQ(t.Relation.CreateIndex(u"byNev", u"NEV", true, 10, {}), 0);
    std::unique_ptr<TTdbSortDef> def;
    ASSERT_EQ(t.Relation.CalcIndexDefinition(u"-NEV", false, def), 0);
    // Temporary indexes take the next free number and name: 1 and 2, named tmp001 and tmp002 at
    // level 6, or the table name with .$01 and .$02 at level 3.
    EXPECT_EQ(t.Relation.CreateTempIndex(*def), 1);
    EXPECT_EQ(t.Relation.CreateTempIndex(*def), 2);  // the first name is taken
    std::vector<std::u16string> names;
    for (const auto& index : t.Relation.Indexes) names.push_back(index->GetName());
    std::vector<std::u16string> expected =
        level >= 4 ? std::vector<std::u16string>{u"byNev", u"tmp001", u"tmp002"}
                   : std::vector<std::u16string>{u"byNev", u"Datas.$01", u"Datas.$02"};
    EXPECT_EQ(names, expected);
    // The generated name is recognised as temporary at its level.
    EXPECT_EQ(TTdbRelation::GetIndexKind(names[2], level), tikTemporary);
  }
}

// A key that cannot be computed for one entry (its expression fails) costs the
// list nothing: every entry is still there afterwards, the failing one after
// the ordered ones, and the failure is reported.
TEST(IndexKeys, SortingBookmarksKeepsEveryEntryWhenAKeyFails) {
  // Level 6 keys are short (they travel inside the sort's entries); level 5
  // keys are a fixed String 255 (the sort reaches them in its key buffer).
  for (int16_t level : {6, 5}) {
    TTable t(level);
    t.Relation.AddColumn(u"NEV", Str(20, true, level));
    ASSERT_EQ(t.Relation.Open(false), 0);
    // Records 1 to 5 hold b, x, a, c, a.
    for (std::u16string_view nev : {u"b", u"x", u"a", u"c", u"a"}) {
      std::vector<uint8_t> record = t.Relation.NewRecord();
      ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 1, nev), 0);
      t.Relation.AppendRecord(record.data(), nullptr);
    }
    struct {
      std::u16string expression;
      int16_t result;
      std::vector<int32_t> order;
    } cases[] = {
        {u"(UPPER(NEV))", 0, {3, 5, 1, 4, 2}},
        {u"(STRICT(NEV))", -135, {3, 5, 1, 4, 2}},
    };
    for (const auto& c : cases) {
      TTdbBookmarkList list;
      // The list starts as 2, 5, 4, 1, 3. Upper-cased it sorts to A (3, 5), B (1), C (4), X (2),
      // with ties by record number. STRICT fails on x, record 2, with -135 and places it after the
      // ordered entries, which gives the same order.
      for (int32_t r : {2, 5, 4, 1, 3}) list.Append(r);
      EXPECT_EQ(t.Relation.SortBookmarks(c.expression, list), c.result) << U8(c.expression) << level;
      std::vector<int32_t> order(size_t(list.GetCount()));
      list.WriteTo(order);
      EXPECT_EQ(order, c.order) << U8(c.expression) << level;
    }
  }
}

TEST(RelationFields, RecordIdsAndMemoReferencesReachTheTable) {
  TTable t(6);
  t.Relation.AddColumn(u"ID", T(ctRecordId, false, 6));
  t.Relation.AddColumn(u"MEMO", T(ctMemo, true, 6));
  t.Relation.AddColumn(u"NEV", Str(10));
  ASSERT_EQ(t.Relation.Open(false), 0);
  std::vector<uint8_t> record = t.Relation.NewRecord();
  t.Relation.SetRecordId(record.data(), 4711);
  t.Relation.SetBlockIdx(record.data(), 2, 0x01020304);
  t.Relation.SetBlockIdx(record.data(), 3, 99);  // not a memo: nothing written
  // A non-memo column reads back block -1 and its text stays empty.
  EXPECT_EQ(t.Relation.GetBlockIdx(record.data(), 2), 0x01020304);
  EXPECT_EQ(t.Relation.GetBlockIdx(record.data(), 3), -1);
  EXPECT_EQ(t.Relation.GetAsStringW(record.data(), 3), u"");
  t.Relation.AppendRecord(record.data(), nullptr);
  EXPECT_EQ(t.Relation.ReadRecordId(1), 4711);
  // Record 2 does not exist, which gives the negated record-not-found code.
  EXPECT_EQ(t.Relation.ReadRecordId(2), -TdbErrRecordNotFound);

  t.Relation.Calls.clear();
  std::u16string memo;
  EXPECT_EQ(t.Relation.GetRecordMemoLength(record.data(), 2), 34);
  EXPECT_EQ(t.Relation.ReadRecordMemoString(record.data(), 2, 80, true, memo), 35);
  EXPECT_EQ(memo, u"memo");
  // The recorded call shows the block index 0x01020304 in decimal, 16909060.
  EXPECT_EQ(t.Relation.Calls[0], "GetMemoLength(2,16909060,)");
}

// ---------------------------------------------------------------------------
// Listeners.

// Listeners are declared before the relation: a listener must outlive its
// registration.
TEST(RelationListeners, NestedDisablingSendsOneChangeAtTheLastEnable) {
  TRecordingListener a("a"), b("b");
  TTable t(6);
  t.Relation.AddColumn(u"A", T(ctLongInt));
  ASSERT_EQ(t.Relation.Open(false), 0);
  t.Relation.AddAccessor(&a);
  t.Relation.AddAccessor(&b);
  std::vector<uint8_t> record = t.Relation.NewRecord();
  // One append with notifications on sends one RelationChanged.
  t.Relation.AppendRecord(record.data(), nullptr);
  EXPECT_EQ(a.Calls, std::vector<std::string>{"RelationChanged()"});
  a.Calls.clear();
  b.Calls.clear();

  // Disabling nests: two falses need two trues before the held-back changes are reported, as a
  // single RelationChanged to each listener.
  t.Relation.EnableNotifications(false);
  t.Relation.EnableNotifications(false);
  t.Relation.ReplaceRecord(record.data(), record.data(), nullptr, 1);
  t.Relation.AppendRecord(record.data(), nullptr);
  t.Relation.DeleteRecord(record.data(), 1);
  t.Relation.EnableNotifications(true);
  EXPECT_TRUE(a.Calls.empty());
  // The ones not held back still arrive.
  EXPECT_TRUE(t.Relation.AskCanDeleteIndex(0));
  t.Relation.NotifyIndexDeleted(0);
  EXPECT_EQ(a.Calls, (std::vector<std::string>{"CanDeleteIndex(0,true)", "IndexDeleted(0)"}));
  a.Calls.clear();
  b.Calls.clear();
  // The second enable balances the two disables and sends the one change.
  t.Relation.EnableNotifications(true);
  EXPECT_EQ(a.Calls, std::vector<std::string>{"RelationChanged()"});
  EXPECT_EQ(b.Calls, std::vector<std::string>{"RelationChanged()"});
  t.Relation.EnableNotifications(true);  // unmatched: nothing more
  EXPECT_EQ(a.Calls.size(), 1u);

  t.Relation.RemoveAccessor(&b);
  // Only listeners still registered hear of the emptied table.
  t.Relation.ClearDat();
  EXPECT_EQ(a.Calls.back(), "RelationEmptied()");
  EXPECT_EQ(b.Calls.size(), 1u);
  EXPECT_EQ(t.Relation.GetCountAccessors(), 1);
}

TEST(RelationListeners, DeletingAnIndexAsksEveryListenerAndChecksRights) {
  // b is made with true, which makes it refuse the deletion of an index.
  TRecordingListener a("a"), b("b", true), c("c");
  TTable t(6);
  t.Relation.AddColumn(u"A", T(ctLongInt));
  ASSERT_EQ(t.Relation.Open(false), 0);
  TTdbIndexNo user = t.Relation.AddIndex(u"byA", u"A");
  TTdbIndexNo temp = t.Relation.AddIndex(u"tmp001", u"A");
  TTdbIndexNo automatic = t.Relation.AddIndex(u"sys_Id", u"A", true);
  for (auto* l : {&a, &b, &c}) t.Relation.AddAccessor(l);

  struct {
    TTdbIndexNo index;
    uint16_t rights;
    int16_t result;
  } cases[] = {
      {user, 0, -34},  // a user index needs the right
      {temp, 0, -116},  // a temporary one does not, but b walks it
      {user, RightDropIndex, -116},
      {automatic, RightsOfCreator, -34},
  };
  // A user index needs RightDropIndex (-34 without it), and the automatic sys_Id index is refused
  // with -34 even with the creator's rights. Where rights are not the obstacle, b's refusal gives
  // -116.
  for (const auto& k : cases) {
    for (auto* l : {&a, &b, &c}) l->Calls.clear();
    t.Relation.SetRights(k.rights);
    EXPECT_EQ(t.Relation.CheckDeleteIndex(k.index), k.result);
    if (k.result == -116) {
      // Every listener is asked, also after the refusal.
      EXPECT_EQ(a.Calls.size(), 1u);
      // c is still asked after b has refused, and its call records false.
      EXPECT_EQ(c.Calls, std::vector<std::string>{"CanDeleteIndex(" + std::to_string(k.index) + ",false)"});
      EXPECT_EQ(U8(t.Services.GetLastErrorMsg()), "Index is in use");
    }
  }
  t.Relation.RemoveAccessor(&b);
  t.Relation.SetRights(0);
  // Without b and with no rights, the temporary index may be deleted.
  EXPECT_EQ(t.Relation.CheckDeleteIndex(temp), 0);
}

// A listener whose report closes another one (an accessor freeing a cursor,
// say): the closed listener is not reached again within the same report, the
// ones after it still are. The sanitizer build reports any call that reaches it.
class TClosingListener : public TRecordingListener {
 public:
  // Holds the caller's owning pointer by reference. Its first RelationChanged removes the victim
  // from the relation and destroys it; later calls find the pointer null and do nothing more.
  TClosingListener(TTdbRelation& relation, std::unique_ptr<TRecordingListener>& victim)
      : TRecordingListener("closer"), FRelation(relation), FVictim(victim) {}
  void RelationChanged() override {
    TRecordingListener::RelationChanged();
    if (!FVictim) return;
    FRelation.RemoveAccessor(FVictim.get());
    FVictim.reset();
  }

 private:
  TTdbRelation& FRelation;
  std::unique_ptr<TRecordingListener>& FVictim;
};

TEST(RelationListeners, AListenerClosedDuringAReportIsNotReached) {
  // Listeners outlive their registration: made before the relation.
  auto victim = std::make_unique<TRecordingListener>("victim");
  TRecordingListener last("last");
  TTable t(6);
  // closer is registered before victim, so the victim is freed before its turn in the same report.
  TClosingListener closer(t.Relation, victim);
  t.Relation.AddColumn(u"A", T(ctLongInt));
  ASSERT_EQ(t.Relation.Open(false), 0);
  t.Relation.AddAccessor(&closer);
  t.Relation.AddAccessor(victim.get());
  t.Relation.AddAccessor(&last);
  t.Relation.EnableNotifications(false);
  t.Relation.EnableNotifications(true);  // the one report at the last enable
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(last.Calls, std::vector<std::string>{"RelationChanged()"});
  // Only closer and last remain registered.
  EXPECT_EQ(t.Relation.GetCountAccessors(), 2);
  // closer is declared after t and destroyed before it, so it leaves the relation's list here.
  t.Relation.RemoveAccessor(&closer);
}

TEST(RelationListeners, EditQueriesSkipTheExcludedAccessor) {
  // a is made with 7; as the checks show, only a answers that 7 is being edited.
  TRecordingListener a("a", false, 7), b("b");
  TTable t(6);
  t.Relation.AddColumn(u"A", T(ctLongInt));
  ASSERT_EQ(t.Relation.Open(false), 0);
  t.Relation.AddAccessor(&a);
  t.Relation.AddAccessor(&b);
  // With b excluded, a still answers for 7; with a excluded, no one does, and no listener edits 8.
  EXPECT_TRUE(t.Relation.IsEditedByListener(7, &b));
  EXPECT_FALSE(t.Relation.IsEditedByListener(7, &a));
  EXPECT_FALSE(t.Relation.IsEditedByListener(8, nullptr));
}

// ---------------------------------------------------------------------------
// Fields.

TEST(RelationFields, ConversionsNullsAndGenericForms) {
  TTable t(6);
  t.Relation.AddColumn(u"NUM", T(ctLongInt, false, 6));
  t.Relation.AddColumn(u"NEV", Str(10));
  t.Relation.AddColumn(u"VAL", T(ctFloat, true, 6));
  ASSERT_EQ(t.Relation.Open(false), 0);
  std::vector<uint8_t> record = t.Relation.NewRecord();

  // Text with trailing characters that are not a number is refused with -55 and a message.
  EXPECT_EQ(t.Relation.SetAsStringW(record.data(), 1, u"12x"), -55);
  EXPECT_EQ(U8(t.Services.GetLastErrorMsg()), "Number expected");
  ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 1, u"-42"), 0);
  EXPECT_EQ(t.Relation.GetAsStringW(record.data(), 1), u"-42");

  // Typed forms: a value too wide for the asked width is an error, not a cut.
  int16_t narrow = 0;
  uint8_t byte = 0;
  // -42 fits 16 bits, but as an unsigned 8-bit value it throws, as does 70000 in 16 bits.
  ASSERT_TRUE(t.Relation.GetInt16(record.data(), 1, narrow));
  EXPECT_EQ(narrow, -42);
  EXPECT_THROW(t.Relation.GetUInt8(record.data(), 1, byte), ETdbEngine);
  t.Relation.SetInt64(record.data(), 1, 70000);
  EXPECT_THROW(t.Relation.GetInt16(record.data(), 1, narrow), ETdbEngine);
  t.Relation.SetInt64(record.data(), 1, -42);
  t.Relation.SetDouble(record.data(), 3, 2.5);
  double real = 0;
  ASSERT_TRUE(t.Relation.GetDouble(record.data(), 3, real));
  EXPECT_EQ(real, 2.5);
  t.Relation.SetNull(record.data(), 3);
  // A NULL field gives false instead of a value.
  EXPECT_FALSE(t.Relation.GetDouble(record.data(), 3, real));
  t.Relation.SetWideString(record.data(), 2, u"ös");
  std::string ansi;
  ASSERT_TRUE(t.Relation.GetAnsiString(record.data(), 2, ansi));
  EXPECT_EQ(ansi, "\xF6s");  // stored in the default collation's code page 1252

  TTdbValue null;
  T(ctLongInt)->SetNull(*null);
  // NULL into the non-nullable NUM is refused with -47 naming the column; the nullable VAL takes
  // it and then reads as empty text.
  EXPECT_EQ(t.Relation.PutValue(record.data(), 1, *null, T(ctLongInt)), -47);
  EXPECT_EQ(U8(t.Services.GetLastErrorMsg()), "\"NUM\" does not accept NULL values");
  EXPECT_EQ(t.Relation.PutValue(record.data(), 3, *null, T(ctLongInt)), 0);
  EXPECT_EQ(t.Relation.GetAsStringW(record.data(), 3), u"");
  ASSERT_EQ(t.Relation.SetAsStringW(record.data(), 2, u"árvíz"), 0);

  uint8_t buffer[16];
  int32_t indicator = 0;
  struct {
    int16_t field;
    TTdbGenericType form;
    size_t room;
    int16_t result;
    int32_t indicator;
  } cases[] = {
      {1, tgtInt32, 16, 0, 4},     {1, tgtDouble, 16, 0, 8},   {1, tgtInt32, 3, -14, 0},
      {1, tgtAnsiZ, 16, -14, 0},   {2, tgtAnsiZ, 16, 0, 6},    {2, tgtAnsiZ, 5, -14, 0},
      {2, tgtAnsiCounted, 16, 0, 7}, {2, tgtWideZ, 16, 0, 12}, {2, tgtInt32, 16, -14, 0},
      {3, tgtDouble, 16, 0, -1},   {1, tgtStored, 16, 0, t.Relation.GetFieldSize(1)},
  };
  // The fields are 1 (NUM, -42), 2 (NEV, árvíz) and 3 (VAL, NULL). The indicator is 4 for Int32, 8
  // for Double, 6 for árvíz with its terminator, 12 for the wide form, the field size for the
  // stored form and -1 for NULL. Too little room, a number asked as AnsiZ and text asked as Int32
  // all give -14.
  for (const auto& c : cases) {
    indicator = 0;
    EXPECT_EQ(t.Relation.GetRecordField(record.data(), c.field, c.form, std::span(buffer, c.room), indicator),
              c.result)
        << c.field << " " << int(c.form);
    if (c.result == 0) {
      EXPECT_EQ(indicator, c.indicator) << c.field << " " << int(c.form);
    }
  }
  int32_t n = 0;
  // The whole 16-byte buffer is passed, and its first four bytes hold -42.
  ASSERT_EQ(t.Relation.GetRecordField(record.data(), 1, tgtInt32, buffer, indicator), 0);
  std::memcpy(&n, buffer, 4);
  EXPECT_EQ(n, -42);

  // Equal records whatever lies after a string's characters; a changed
  // character or NULL makes them differ.
  std::vector<uint8_t> copy = record;
  // Writing a longer text and then a shorter one may leave bytes after the characters.
  ASSERT_EQ(t.Relation.SetAsStringW(copy.data(), 2, u"árvízxyz"), 0);
  ASSERT_EQ(t.Relation.SetAsStringW(copy.data(), 2, u"árvíz"), 0);
  // clean is rebuilt field by field through GetValue and SetValue, with NULL wherever GetValue
  // gives false.
  std::vector<uint8_t> clean = t.Relation.NewRecord();
  for (int16_t f = 1; f <= 3; ++f) {
    TTdbValue value;
    if (t.Relation.GetValue(record.data(), f, *value, nullptr)) {
      ASSERT_EQ(t.Relation.SetValue(clean.data(), f, *value, nullptr), 0);
    } else {
      t.Relation.SetNull(clean.data(), f);
    }
  }
  // Records compare by field values, not by the bytes after a string's characters.
  EXPECT_TRUE(t.Relation.RecordFieldsEqual(record.data(), copy.data()));
  EXPECT_TRUE(t.Relation.RecordFieldsEqual(record.data(), clean.data()));
  // A change of case in one letter is a difference, as is 0 against NULL in VAL.
  ASSERT_EQ(t.Relation.SetAsStringW(copy.data(), 2, u"árvÍz"), 0);
  EXPECT_FALSE(t.Relation.RecordFieldsEqual(record.data(), copy.data()));
  ASSERT_EQ(t.Relation.SetAsStringW(copy.data(), 2, u"árvíz"), 0);
  ASSERT_EQ(t.Relation.SetAsStringW(copy.data(), 3, u"0"), 0);
  EXPECT_FALSE(t.Relation.RecordFieldsEqual(record.data(), copy.data()));
}

// Builds the same three columns at levels 5 and 6, to compare field specs, enumeration values and
// copies across the levels.
TEST(RelationFields, FieldSpecsEnumerationsAndCopiesAcrossLevels) {
  TTable old(5), now(6);
  for (TTable* t : {&old, &now}) {
    int16_t level = t->Relation.GetLevel();
    t->Relation.AddColumn(u"NEV", Str(25, true, level));
    t->Relation.AddColumn(u"AR", TTdbDataType::GetFloatType(ctFloat, true, 2, level));
    t->Relation.AddColumn(u"SZIN", TTdbDataType::GetEnumType(true, false, u"piros,zöld,kék", u',', u'"', level));
    ASSERT_EQ(t->Relation.Open(false), 0);
  }
  TTdbFieldSpec spec;
  // Param is the string length (25) or the float's decimals (2); the spec also gives the field's
  // size and position and the enumeration's list. Field 4 does not exist.
  ASSERT_TRUE(now.Relation.GetFieldSpec(1, spec));
  EXPECT_EQ(spec.Name, u"NEV");
  EXPECT_EQ(spec.FldType, ctString);
  EXPECT_EQ(spec.Param, 25);
  EXPECT_EQ(spec.InternalSize, now.Relation.GetFieldSize(1));
  ASSERT_TRUE(now.Relation.GetFieldSpec(2, spec));
  EXPECT_EQ(spec.Param, 2);
  EXPECT_EQ(spec.InternalPosition, now.Relation.GetFieldPos(2));
  ASSERT_TRUE(now.Relation.GetFieldSpec(3, spec));
  EXPECT_EQ(spec.SelectOrLink, u"piros,zöld,kék");
  EXPECT_FALSE(now.Relation.GetFieldSpec(4, spec));

  int32_t value = -1;
  // An enumeration stores a number: setting zöld as text stores the number GetEnumValue gives. An
  // unknown name gives a negative result, and a column that is not an enumeration gives -14.
  ASSERT_EQ(now.Relation.GetEnumValue(3, u"zöld", value), 0);
  std::vector<uint8_t> row = now.Relation.NewRecord();
  ASSERT_EQ(now.Relation.SetAsStringW(row.data(), 3, u"zöld"), 0);
  int64_t stored = -1;
  ASSERT_TRUE(now.Relation.GetInt64(row.data(), 3, stored));
  EXPECT_EQ(stored, value);
  EXPECT_EQ(now.Relation.GetEnumString(row.data(), 3), u"zöld");
  EXPECT_LT(now.Relation.GetEnumValue(3, u"lila", value), 0);
  EXPECT_EQ(now.Relation.GetEnumValue(1, u"zöld", value), -14);

  // A level-6 row copied field by field into a level-5 one reads the same.
  ASSERT_EQ(now.Relation.SetAsStringW(row.data(), 1, u"Ökörfarkkóró"), 0);
  ASSERT_EQ(now.Relation.SetAsStringW(row.data(), 2, u"12.5"), 0);
  std::vector<uint8_t> older = old.Relation.NewRecord();
  // CopyField takes the level 6 column definition and its level, converting each value into the
  // level 5 layout.
  for (int16_t f = 1; f <= 3; ++f)
    ASSERT_EQ(old.Relation.CopyField(row.data(), *now.Relation.GetColumnDef(f), 6, older.data(), f), 0);
  for (int16_t f = 1; f <= 3; ++f)
    EXPECT_EQ(old.Relation.GetAsStringW(older.data(), f), now.Relation.GetAsStringW(row.data(), f)) << f;
  // The images differ: the null flag leads at level 6 and trails below.
  EXPECT_NE(std::vector<uint8_t>(older.begin(), older.begin() + 27), std::vector<uint8_t>(row.begin(), row.begin() + 27));

  TTdbIndexNo no = now.Relation.AddIndex(u"K", u"-NEV:10, AR");
  std::u16string text;
  // The specification text rebuilt from the index equals the text it was made from.
  ASSERT_EQ(now.Relation.GetIndexSpecification(no, true, false, 1, false, text), 0);
  EXPECT_EQ(text, u"-NEV:10, AR");
  EXPECT_EQ(now.Relation.CheckIndexOpen(no), 0);
  // Index 7 does not exist, which gives -28.
  EXPECT_EQ(now.Relation.CheckIndexOpen(7), -28);
}

}  // namespace
