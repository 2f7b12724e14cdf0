// Heap data files at levels 5 and 6 through the real page manager: the header bytes,
// the structure block round trip with every column kind (written by one process and
// read by another, enciphered), the open and create error codes against crafted
// files, record numbers with their bounds, per-record cipher units, index names and
// the record-id counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "../../types/tests/TypesTestUtil.h"
#include "TdbHeapDataFile.h"

namespace tdb {
namespace {

using compoundtest::Le32;
using compoundtest::PutLe32;
using compoundtest::ReadAll;
using proctest::RunInChild;
using compoundtest::ScratchDir;
using compoundtest::WriteAll;

// Stand-ins for the expression evaluator: they keep their source.
class TSourceCalculation : public TTdbCalculation {
 public:
  // The kind is kept here and the source goes to the base class, where GetSource reads it back.
  // Nothing is parsed, so the structure round trip can compare only the kind and the source text.
  TSourceCalculation(TTdbExpressionSyntax Kind, std::u16string_view Source)
      : TTdbCalculation(std::u16string(Source)), FKind(Kind) {}
  TTdbExpressionSyntax GetKind() const override { return FKind; }
  // Clone copies FKind along with the source, so a cloned column definition keeps its syntax kind.
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TSourceCalculation>(*this); }
  // Preparing and calculating do nothing because no test evaluates a calculated column. Only the
  // stored kind and source take part in the checks.
  void Prepare(uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  // Two calculations count as the same when their source texts match, whatever their kinds.
  bool IsSame(const TTdbCalculation& Other) const override { return Other.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(uint8_t, const uint8_t*, TTdbDataValue&) override {}

 private:
  TTdbExpressionSyntax FKind;
};

// Check conditions follow the same pattern as TSourceCalculation: the source and syntax kind are
// kept, and every evaluation answers true.
class TSourceCondition : public TTdbCondition {
 public:
  TSourceCondition(TTdbExpressionSyntax Kind, std::u16string_view Source)
      : TTdbCondition(std::u16string(Source)), FKind(Kind) {}
  TTdbExpressionSyntax GetSyntax() const override { return FKind; }
  std::unique_ptr<TTdbCondition> Clone() const override { return std::make_unique<TSourceCondition>(*this); }
  void Prepare(const TTdbRltnIdxSet&, uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate() override { return true; }
  bool Evaluate(const TTdbRltnIdxSet&) override { return true; }
  // It answers 255 and leaves both bound vectors untouched.
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override { return 255; }
  bool Evaluate(uint8_t, const uint8_t*) override { return true; }

 private:
  TTdbExpressionSyntax FKind;
};

// The second argument to GetStringType is fixed to true and Level defaults to 6. EveryKind passes
// its Level explicitly so that level 5 tables get level 5 string types.
const TTdbDataType* StrType(int16_t Code, int32_t Length, const std::u16string& Collation = u"", int16_t Level = 6) {
  return TTdbDataType::GetStringType(Code, true, Length, Collation, Level);
}

// A table with every column kind, two keys, a check, a foreign key and a user type.
TTdbTableStructure EveryKind(int16_t Level) {
  TTdbTableStructure S;
  // A non-default capacity, so the round trip shows the value really was stored and read back.
  S.Capacity = 250000;
  S.CollationName = u"Hungarian";
  auto& C = S.ColumnDefs;
  auto Id = TTdbColumnDef::CreateColumnDef(u"ID", test::T(ctRecordId, false, Level), 0);
  // The static_cast depends on CreateColumnDef returning the record-id subclass for ctRecordId.
  // The same holds for the link-column casts below.
  static_cast<TTdbRecordIdColumnDef&>(*Id).SetIndexSpec(u"ID");
  // OR-ing keeps whatever options CreateColumnDef already set and adds the unique-id flag.
  Id->SetOptions(Id->GetOptions() | tcoUniqueIdInfo);
  C.Add(std::move(Id));
  C.Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", StrType(ctString, 40, u"Hungarian", Level), tcoNullable,
                                             u"Hungarian"));
  // Columns without a collation of their own take the table's.
  C.Add(TTdbColumnDef::CreateStringColumnDef(u"LATINNEV", StrType(ctWideString, 30, u"Hungarian", Level), tcoNullable,
                                             u""));
  // JEL through BAJT and the columns after them each add one more type kind, so the round trip
  // checks every data type's encoding.
  C.Add(TTdbColumnDef::CreateColumnDef(u"JEL", test::T(ctChar, true, Level), tcoNullable));
  auto Db = TTdbColumnDef::CreateColumnDef(u"DB", test::T(ctInt16, true, Level), tcoNullable);
  // DB gets a calculation without the tcoCalculation option, while AR gets both.
  // ExpectSameStructure compares options and calculation sources, so both combinations must
  // survive a read.
  Db->SetCalculation(std::make_unique<TSourceCalculation>(tesViruzIZA, u"0"));
  C.Add(std::move(Db));
  auto Ar = TTdbColumnDef::CreateColumnDef(u"AR", TTdbDataType::GetFloatType(ctFloat, true, 3, Level),
                                           tcoNullable | tcoCalculation);
  // The source refers to DB only as text. No evaluation happens, so the order of the columns does
  // not matter to it.
  Ar->SetCalculation(std::make_unique<TSourceCalculation>(tesVevavOZ, u"DB * 2"));
  C.Add(std::move(Ar));
  C.Add(TTdbColumnDef::CreateColumnDef(u"BAJT", test::T(ctByte, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateColumnDef(u"OK", test::T(ctBoolean, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateColumnDef(u"NAP", test::T(ctDate, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateStringColumnDef(u"LEIRAS", StrType(ctMemo, 0, u"Hungarian", Level), tcoNullable,
                                             u"Hungarian"));
  // The second enum item's name holds a non-ASCII letter, so item names must be stored as UTF-16
  // without loss.
  C.Add(TTdbColumnDef::CreateColumnDef(
      u"SZIN", TTdbDataType::GetEnumType(true, false, std::vector<TTdbEnumItem>{{u"piros", 1}, {u"zöld", 2}}, Level),
      tcoNullable));
  auto Link = TTdbColumnDef::CreateColumnDef(u"SZULO", test::T(ctLink, true, Level), tcoNullable);
  // The linked table "@" is written as given. ExpectSameStructure then expects the read structure
  // to carry the table's own name in its place.
  static_cast<TTdbAdlColumnDef&>(*Link).SetLinkedTable(u"@");
  C.Add(std::move(Link));
  C.Add(TTdbColumnDef::CreateColumnDef(u"KEP", test::T(ctBlob, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateColumnDef(u"ORA", TTdbDataType::GetDateTimeType(ctTime, true, 3, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateColumnDef(u"NAGY", test::T(ctLongInt, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateColumnDef(u"MIKOR", test::T(ctDateTime, true, Level), tcoNullable));
  C.Add(TTdbColumnDef::CreateStringColumnDef(u"WMEMO", StrType(ctWideMemo, 0, u"Hungarian", Level), tcoNullable, u""));
  // Int64 and Guid columns exist only at level 6, so the level 5 structure is shorter and has a
  // smaller record size.
  if (Level >= 6) {
    C.Add(TTdbColumnDef::CreateColumnDef(u"I64", test::T(ctInt64, true, Level), tcoNullable));
    C.Add(TTdbColumnDef::CreateColumnDef(u"AZON", test::T(ctGuid, true, Level), tcoNullable));
  }
  // REL is created non-nullable with option 0, unlike the other optional columns.
  auto Rel = TTdbColumnDef::CreateColumnDef(u"REL", test::T(ctRelation, false, Level), 0);
  static_cast<TTdbAdlColumnDef&>(*Rel).SetLinkedTable(u"Other");
  C.Add(std::move(Rel));
  // One primary key on a single column and one non-primary key over two columns. The
  // comma-separated list is compared as text through ColumnNamesStr.
  S.KeyDefs.Add(std::make_unique<TTdbCandidateKeyDef>(u"PK", u"ID", true));
  S.KeyDefs.Add(std::make_unique<TTdbCandidateKeyDef>(u"NEVEK", u"NEV,LATINNEV", false));
  S.CheckDefs.Add(
      std::make_unique<TTdbCheckDef>(u"POZITIV", std::make_unique<TSourceCondition>(tesViruzIZA, u"DB >= 0")));
  // The update and delete actions differ, so a swap between them would show in the comparison.
  S.ForeignKeyDefs.Add(TTdbForeignKeyDef::CreateStr(u"FK1", u"SZULO", u"Other", u"ID", traCascade, traSetNull));
  // The user type is added only at level 6. At level 5 the Types list stays empty and the
  // comparison expects an empty list back.
  if (Level >= 6) S.Types.Add(std::make_unique<TTdbTypeDef>(u"Penz", int16_t(100), int16_t(ctFloat)));
  return S;
}

// One column of one Int16: the structure block's offsets are then fixed (see Craft).
TTdbTableStructure OneColumn() {
  // The only column is one Int16, so the record size is 2 and the tests write 2-byte records from
  // Record(2, ...).
  TTdbTableStructure S;
  S.Capacity = 10;
  S.ColumnDefs.Add(TTdbColumnDef::CreateColumnDef(u"A", test::T(ctInt16, false), 0));
  return S;
}

// A is the structure that was written and B the one read back. Self is the name expected in B
// wherever A links to "@".
void ExpectSameStructure(const TTdbTableStructure& A, const TTdbTableStructure& B, const std::u16string& Self) {
  EXPECT_EQ(A.Capacity, B.Capacity);
  EXPECT_EQ(A.CollationName, B.CollationName);
  ASSERT_EQ(A.ColumnDefs.Count(), B.ColumnDefs.Count());
  for (int32_t I = 0; I < A.ColumnDefs.Count(); ++I) {
    const auto& X = *A.ColumnDefs.GetColumnDef(I);
    const auto& Y = *B.ColumnDefs.GetColumnDef(I);
    SCOPED_TRACE(test::U8(X.GetName()));
    EXPECT_EQ(X.GetName(), Y.GetName());
    // Pointer equality works here only because equal data types are one shared object.
    EXPECT_EQ(X.GetDataType(), Y.GetDataType());  // interned: the same type object
    EXPECT_EQ(X.GetOptions(), Y.GetOptions());
    EXPECT_EQ(X.GetSize(), Y.GetSize());
    EXPECT_EQ(X.GetPosition(), Y.GetPosition());
    EXPECT_EQ(X.GetCalculationSource(), Y.GetCalculationSource());
    // The kind is compared only when A has a calculation. Columns without one are covered by the
    // source comparison above.
    if (X.GetCalculation()) {
      EXPECT_EQ(X.GetCalculation()->GetKind(), Y.GetCalculation()->GetKind());
    }
    if (auto Text = dynamic_cast<const TTdbTextColumnDef*>(&X)) {
      EXPECT_EQ(Text->GetCollationName(), static_cast<const TTdbTextColumnDef&>(Y).GetCollationName());
    }
    if (auto Link = dynamic_cast<const TTdbAdlColumnDef*>(&X)) {
      const auto& Other = static_cast<const TTdbAdlColumnDef&>(Y);
      // A link to "@" is expected back as the table's own name. Any other linked table must come
      // back unchanged.
      EXPECT_EQ(Link->GetLinkedTable() == u"@" ? Self : Link->GetLinkedTable(), Other.GetLinkedTable());
    }
    if (auto Id = dynamic_cast<const TTdbRecordIdColumnDef*>(&X)) {
      EXPECT_EQ(Id->GetIndexSpec(), static_cast<const TTdbRecordIdColumnDef&>(Y).GetIndexSpec());
    }
  }
  ASSERT_EQ(A.KeyDefs.Count(), B.KeyDefs.Count());
  for (int32_t I = 0; I < A.KeyDefs.Count(); ++I) {
    // The casts assume that every key definition is a candidate key, as EveryKind builds them.
    const auto& X = static_cast<const TTdbCandidateKeyDef&>(*A.KeyDefs.GetNamedDef(I));
    const auto& Y = static_cast<const TTdbCandidateKeyDef&>(*B.KeyDefs.GetNamedDef(I));
    EXPECT_EQ(X.GetName(), Y.GetName());
    EXPECT_EQ(X.IsPrimaryKey(), Y.IsPrimaryKey());
    EXPECT_EQ(X.ColumnNamesStr(), Y.ColumnNamesStr());
  }
  ASSERT_EQ(A.CheckDefs.Count(), B.CheckDefs.Count());
  for (int32_t I = 0; I < A.CheckDefs.Count(); ++I) {
    const auto& X = static_cast<const TTdbCheckDef&>(*A.CheckDefs.GetNamedDef(I));
    const auto& Y = static_cast<const TTdbCheckDef&>(*B.CheckDefs.GetNamedDef(I));
    EXPECT_EQ(X.GetName(), Y.GetName());
    ASSERT_TRUE(Y.GetCondition());
    EXPECT_EQ(X.GetCondition()->GetSource(), Y.GetCondition()->GetSource());
  }
  ASSERT_EQ(A.ForeignKeyDefs.Count(), B.ForeignKeyDefs.Count());
  for (int32_t I = 0; I < A.ForeignKeyDefs.Count(); ++I) {
    const auto& X = static_cast<const TTdbForeignKeyDef&>(*A.ForeignKeyDefs.GetNamedDef(I));
    const auto& Y = static_cast<const TTdbForeignKeyDef&>(*B.ForeignKeyDefs.GetNamedDef(I));
    EXPECT_EQ(X.GetName(), Y.GetName());
    // Only the first column of each foreign key is compared, which covers FK1 since it has one
    // column.
    EXPECT_EQ(X.GetColumnName(0), Y.GetColumnName(0));
    EXPECT_EQ(X.GetParentTableName(), Y.GetParentTableName());
    EXPECT_EQ(X.GetParentColumnName(0), Y.GetParentColumnName(0));
    EXPECT_EQ(X.GetUpdateAction(), Y.GetUpdateAction());
    EXPECT_EQ(X.GetDeleteAction(), Y.GetDeleteAction());
  }
  ASSERT_EQ(A.Types.Count(), B.Types.Count());
  for (int32_t I = 0; I < A.Types.Count(); ++I) {
    const auto& X = static_cast<const TTdbTypeDef&>(*A.Types.GetNamedDef(I));
    const auto& Y = static_cast<const TTdbTypeDef&>(*B.Types.GetNamedDef(I));
    EXPECT_EQ(X.GetName(), Y.GetName());
    EXPECT_EQ(X.TypeCode, Y.TypeCode);
    EXPECT_EQ(X.SuperTypeCode, Y.SuperTypeCode);
  }
}

std::vector<uint8_t> Record(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> R(Size);
  for (size_t I = 0; I < Size; ++I) R[I] = uint8_t(Seed * 31 + I * 7);
  return R;
}

class DataFileTest : public ::testing::Test {
 protected:
  // The factories let Open rebuild calculations and conditions from their stored source as the
  // classes above. ExpectSameStructure then reads their kinds through GetKind.
  DataFileTest() {
    Services.SetOnCreateCalculation([](TTdbExpressionSyntax Kind, std::u16string_view Source) {
      return std::unique_ptr<TTdbCalculation>(new TSourceCalculation(Kind, Source));
    });
    Services.SetOnCreateCondition([](TTdbExpressionSyntax Kind, std::u16string_view Source) {
      return std::unique_ptr<TTdbCondition>(new TSourceCondition(Kind, Source));
    });
  }
  // Each call makes its own client storage on the given page manager, named inside the scratch
  // directory. Two calls with different managers therefore see the file as two separate sessions
  // would.
  std::unique_ptr<TTdbHeapDataFile> Make(const std::string& File, TTdbPageManager& Pm) {
    auto Storage = std::make_unique<TTdbClientStorage>(Pm, Fs, 1, nullptr);
    Storage->SetName(Dir.File16(File));
    return std::make_unique<TTdbHeapDataFile>(Services, std::move(Storage));
  }
  // The cryptor is returned by value. Tests pass it by reference to NewFile and Open, which may
  // change it, as the protection test shows with the encryption method.
  static TdwCryptor Cipher(TdwEncryptionMethod Method, const std::u16string& Key) {
    TdwCryptor C;
    C.SetEncryptionMethod(Method);
    C.SetKey(Key);
    return C;
  }
  // Opens File in a fresh page manager (as another session would) and answers the result.
  int16_t OpenFresh(const std::string& File, TdwCryptor& Key, TTdbTableStructure& Into) {
    TTdbPageManager Fresh;
    auto F = Make(File, Fresh);
    return F->Open(true, false, Key, Into);
  }

  // Members are destroyed in reverse order, so the file system, manager and services go before the
  // scratch directory.
  ScratchDir Dir;
  TTdbPageManager Manager;
  TdwOSFileSystem Fs;
  TTdbServices Services{1};
};

// The fixture's helpers in a child process, on its parent's directory (argument "dir").
class ChildDataFiles : public DataFileTest {
 public:
  // The directory is replaced by the one the parent passed with Dir.Pass(), so the child's files
  // land where the parent reads them.
  ChildDataFiles() { Dir = ScratchDir::OfParent(); }
  using DataFileTest::Cipher;
  using DataFileTest::Make;
  // An empty body lets the fixture be built as a plain object inside the child, because
  // ::testing::Test declares TestBody pure virtual.
  void TestBody() override {}
};

TEST_F(DataFileTest, RecordAreaStartLeavesSpareRoomAtA8192Boundary) {
  // 4529 + Content + 8193 is rounded up to the next multiple of 8192. With 3662 that is exactly
  // 16384, while 3663 gives 16385 and so moves to 24576. 20000 gives 32722, which stays below
  // 32768, and 20100 gives 32822, which moves to 40960.
  const std::pair<int64_t, int64_t> Cases[] = {{0, 16384}, {100, 16384}, {3662, 16384}, {3663, 24576}, {20000, 32768}, {20100, 40960}};
  for (const auto& [Content, Start] : Cases) {
    EXPECT_EQ(TTdbHeapDataFile::CalcRecordAreaStart(Content), Start) << Content;
    // Whatever the content length, at least 8193 spare bytes remain between the end of the content
    // and the start of the record area.
    EXPECT_GE(Start - 4529 - Content, 8193);
  }
  // With 100 content bytes, 16384 - 4529 leaves 11855 bytes for the structure block.
  EXPECT_EQ(TTdbHeapDataFile::CalcRecordAreaStart(100) - 4529, 11855);
}

TEST_F(DataFileTest, NewFileHeaderBytes) {
  struct TCase {
    int16_t Level;
    TdwEncryptionMethod Method;
    uint8_t MethodByte;
  } Cases[] = {{6, emNone, 1}, {6, emRijndael, 6}, {5, emBlowfish, 5}, {6, emFast, 4}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(int(C.MethodByte));
    // Every case uses its own file name, so no case opens a file left by another.
    const std::string File = "h" + std::to_string(C.MethodByte) + std::to_string(C.Level) + ".tdbt";
    TdwCryptor Key = Cipher(C.Method, u"menta-12");
    auto F = Make(File, Manager);
    TTdbTableStructure S = OneColumn();
    ASSERT_EQ(F->NewFile(C.Level, Key, S), 0);
    ASSERT_EQ(F->Flush(), 0);
    const auto D = ReadAll(Dir.File(File));
    const std::vector<uint8_t> Head = {
        0x64, 0xAA, 0x57, 0xFF, uint8_t(C.Level), 0, C.MethodByte, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_GE(D.size(), 16384u);
    EXPECT_EQ(std::vector<uint8_t>(D.begin(), D.begin() + 23), Head);
    // Offset 23 holds the index-name count. OpenRefusesDamagedFiles writes 51 there to exceed the
    // limit.
    EXPECT_EQ(D[23], 0);  // no index names
    EXPECT_EQ(D[24], 0);
    // The 32-bit value at 4525 is the structure block's length N. The block starts at 4529 and
    // runs exactly up to the record area start.
    const int32_t N = Le32(D, 4525);
    EXPECT_EQ(4529 + N, 16384);
    EXPECT_EQ(F->GetRecordAreaStart(), 16384);
    EXPECT_EQ(F->GetStorageSize(), 16384);
    // The structure block deciphers, as one unit, to the signature and password.
    std::vector<uint8_t> Block(D.begin() + 4529, D.begin() + 4529 + N);
    // The whole block is deciphered in one call, which shows it was enciphered as one unit. emNone
    // has no encryption object, so that case skips this step.
    if (Key.GetEncryption()) Key.GetEncryption()->DecryptBlock(Block.data(), N);
    // The block starts with a 16-bit count of 40 UTF-16 units. 2 + 40*2 puts the password at
    // offset 82, as the damage test's offsets also use.
    EXPECT_EQ(Block[0], 40);
    EXPECT_EQ(Block[1], 0);
    EXPECT_EQ(Block[2 + 2 * 7], 't');
    EXPECT_EQ(Block[2 + 2 * 24], 'd');
    EXPECT_EQ(Block[2 + 2 * 37], 'b');
    // The block's last 8193 bytes are zero, which is the spare room CalcRecordAreaStart reserves.
    EXPECT_TRUE(std::all_of(Block.end() - 8193, Block.end(), [](uint8_t B) { return B == 0; }));
    // For any enciphered method, the stored first 82 bytes must differ from their deciphered form,
    // so no part of the block is left plain.
    if (C.Method != emNone) {
      std::vector<uint8_t> Raw(D.begin() + 4529, D.begin() + 4529 + 82);
      EXPECT_NE(Raw, std::vector<uint8_t>(Block.begin(), Block.begin() + 82));
    }
  }
}

// Written by one process, read by another: the structure comes back equal, the
// records too, and a wrong or missing key is refused with 38.
TEST_F(DataFileTest, EveryColumnKindCrossesProcessesEnciphered) {
  for (int16_t Level : {int16_t(6), int16_t(5)}) {
    SCOPED_TRACE(Level);
    const std::string File = "Gyogy" + std::to_string(Level) + ".tdbt";
    const TTdbTableStructure Expected = EveryKind(Level);
    const int32_t Size = Expected.ColumnDefs.RecordSize();
    // The lambda captures nothing and rebuilds everything from its arguments. Every failure inside
    // it throws, and the parent requires RunInChild to answer 0.
    ASSERT_EQ(RunInChild(
                  [] {
                    ChildDataFiles Here;
                    const auto Level = int16_t(proctest::ArgInt("level"));
                    // The size is recomputed in the child because nothing from the parent's locals
                    // can be used there.
                    const int32_t Size = EveryKind(Level).ColumnDefs.RecordSize();
                    TTdbPageManager Own;
                    TdwCryptor Key = Here.Cipher(emRijndael, u"Kamilla-2024");
                    auto F = Here.Make(proctest::Arg("file"), Own);
                    if (F->NewFile(Level, Key, EveryKind(Level)) != 0) throw std::runtime_error("new file");
                    // Inserts answer dense record numbers starting at 1. Any other answer aborts
                    // the child.
                    for (uint32_t R = 1; R <= 5; ++R)
                      if (F->InsertRecord(Record(size_t(Size), R).data()) != int32_t(R))
                        throw std::runtime_error("insert");
                    // Record 5 is deleted from the end, so the parent expects a count of 4 and
                    // reads records 1 to 4.
                    if (F->DeleteRecord(5) != 0 || F->Flush() != 0) throw std::runtime_error("flush");
                  },
                  {Dir.Pass(), {"level", std::to_string(Level)}, {"file", File}}),
              0);
    TdwCryptor Right = Cipher(emRijndael, u"Kamilla-2024");
    TTdbPageManager Fresh;
    auto F = Make(File, Fresh);
    TTdbTableStructure Read;
    ASSERT_EQ(F->Open(true, false, Right, Read), 0) << test::U8(Services.GetLastErrorMsg());
    // The table's own name is the file name without its extension, which is what a "@" link is
    // expected to turn into.
    ExpectSameStructure(Expected, Read, u"Gyogy" + TdbUtf8ToUtf16(std::to_string(Level)));
    EXPECT_EQ(F->GetRecordSize(), Size);
    EXPECT_EQ(F->GetRecordCount(), 4);
    // ID is the first column, so the record id sits at byte 0 of every record.
    EXPECT_EQ(F->GetRecordIdPosition(), 0);
    std::vector<uint8_t> Buffer(static_cast<size_t>(Size));
    for (uint32_t R = 1; R <= 4; ++R) {
      ASSERT_EQ(F->ReadRecord(int32_t(R), Buffer.data()), 0);
      EXPECT_EQ(Buffer, Record(size_t(Size), R));
    }
    // A near-miss key and an empty key are both refused. Open answers the negative code while the
    // services keep the positive one.
    for (const char16_t* WrongKey : {u"Kamilla-2025", u""}) {
      TdwCryptor Wrong = Cipher(emRijndael, WrongKey);
      TTdbTableStructure Ignored;
      EXPECT_EQ(OpenFresh(File, Wrong, Ignored), -38);
      EXPECT_EQ(Services.GetLastErrorCode(), 38);
    }
  }
}

// Methods without a cipher of their own (protection) rest on the stored password.
TEST_F(DataFileTest, ProtectedTablesCompareTheirPassword) {
  // Given always carries emNone. After Open it must hold the file's method, so Open copies the
  // stored method into the caller's cryptor.
  struct TCase {
    int16_t Level;
    TdwEncryptionMethod Method;
    const char16_t* Key;
    const char16_t* Given;
    int16_t Code;
  } Cases[] = {
      {6, emProtection, u"Titok", u"Titok", 0},   {6, emProtection, u"Titok", u"titok", -38},
      {5, emProtection, u"Titkos", u"Titkos", 0}, {5, emProtection, u"Titkos", u"Titkoss", -38},
      {6, emNone, u"", u"barmi", 0},             {6, emProtection, u"Őrző", u"Őrző", 0},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(N);
    const std::string File = "v" + std::to_string(N++) + ".tdbt";
    {
      TdwCryptor Key = Cipher(C.Method, C.Key);
      auto F = Make(File, Manager);
      ASSERT_EQ(F->NewFile(C.Level, Key, OneColumn()), 0);
      ASSERT_EQ(F->Flush(), 0);
    }
    TdwCryptor Given = Cipher(emNone, C.Given);
    TTdbTableStructure S;
    EXPECT_EQ(OpenFresh(File, Given, S), C.Code);
    EXPECT_EQ(Given.GetEncryptionMethod(), C.Method);
  }
}

// -19 is answered for first, last and reads on an empty file, and again for walks and reads past
// either end.
TEST_F(DataFileTest, RecordsAreDenseAndBounded) {
  TdwCryptor Key = Cipher(emBlowfish, u"zsalya");
  auto F = Make("r.tdbt", Manager);
  ASSERT_EQ(F->NewFile(6, Key, EveryKind(6)), 0);
  const int32_t Size = F->GetRecordSize();
  const int64_t Start = F->GetRecordAreaStart();
  std::vector<uint8_t> Buffer(static_cast<size_t>(Size));
  EXPECT_EQ(F->GetFirstRecordNo(), -19);
  EXPECT_EQ(F->GetLastRecordNo(), -19);
  EXPECT_EQ(F->ReadRecord(1, Buffer.data()), -19);
  EXPECT_EQ(F->InsertRecord(Record(size_t(Size), 1).data()), 1);
  // Each insert grows the storage by exactly one record size, with no slack.
  EXPECT_EQ(F->GetStorageSize(), Start + Size);
  const auto Second = Record(size_t(Size), 2);
  const auto Copy = Second;
  EXPECT_EQ(F->InsertRecord(Second.data()), 2);
  EXPECT_EQ(Second, Copy);  // enciphering never touches the caller's buffer
  // From 0 the walk starts at record 1, and from the last record it answers -19.
  const std::pair<int32_t, int32_t> Walks[] = {{0, 1}, {1, 2}, {2, -19}};
  for (const auto& [From, Next] : Walks) EXPECT_EQ(F->GetNextRecordNo(From), Next);
  EXPECT_EQ(F->GetPrevRecordNo(2), 1);
  EXPECT_EQ(F->GetPrevRecordNo(1), -19);
  EXPECT_EQ(F->GetLastRecordNo(), 2);
  // Record numbers below 1 give -3 on write but -19 on read. Numbers beyond the last record give
  // -19 on both.
  const std::pair<int32_t, int16_t> Bounds[] = {{0, -3}, {-1, -3}, {3, -19}, {1000, -19}};
  for (const auto& [RecNo, Code] : Bounds) {
    EXPECT_EQ(F->WriteRecord(RecNo, Buffer.data()), Code) << RecNo;
    EXPECT_EQ(F->ReadRecord(RecNo, Buffer.data()), RecNo < 1 ? -19 : Code) << RecNo;
  }
  EXPECT_EQ(F->GetStorageSize(), Start + 2 * Size);  // a refused write does not grow the file
  // Record 2 is its own cipher unit.
  ASSERT_EQ(F->Flush(), 0);
  auto D = ReadAll(Dir.File("r.tdbt"));
  // Enciphering a copy of record 2 by itself, with the record size as the unit, must reproduce the
  // bytes stored at its offset. Each record is therefore enciphered independently of its
  // neighbours.
  std::vector<uint8_t> Unit = Second;
  Key.GetEncryption()->EncryptBlock(Unit.data(), Size);
  EXPECT_EQ(std::vector<uint8_t>(D.begin() + Start + Size, D.begin() + Start + 2 * Size), Unit);
  EXPECT_EQ(F->DeleteRecord(2), 0);
  // A second delete of the same record answers -19, because it is no longer inside the file.
  EXPECT_EQ(F->DeleteRecord(2), -19);
  // Records are deleted from the end. After both are gone, the storage shrinks back to the record
  // area start.
  EXPECT_EQ(F->DeleteRecord(1), 0);
  EXPECT_EQ(F->GetRecordCount(), 0);
  EXPECT_EQ(F->GetStorageSize(), Start);
  ASSERT_EQ(F->Flush(), 0);
  // After the flush, the file on disk may keep at most one extra 8192-byte stretch past the record
  // area start.
  EXPECT_LE(int64_t(ReadAll(Dir.File("r.tdbt")).size()), Start + 8192);
}

// Record 1 is flushed first. The unflushed insert of record 2 and the overwrite of record 1 are
// then both dropped by Undo.
TEST_F(DataFileTest, UndoForgetsUnflushedRecordsAndClearEmpties) {
  TdwCryptor Key = Cipher(emRijndael, u"levendula");
  auto F = Make("u.tdbt", Manager);
  ASSERT_EQ(F->NewFile(6, Key, OneColumn()), 0);
  ASSERT_EQ(F->InsertRecord(Record(2, 1).data()), 1);
  ASSERT_EQ(F->Flush(), 0);
  ASSERT_EQ(F->InsertRecord(Record(2, 2).data()), 2);
  ASSERT_EQ(F->WriteRecord(1, Record(2, 9).data()), 0);
  ASSERT_EQ(F->Undo(), 0);
  EXPECT_EQ(F->GetRecordCount(), 1);
  std::vector<uint8_t> Buffer(2);
  ASSERT_EQ(F->ReadRecord(1, Buffer.data()), 0);
  EXPECT_EQ(Buffer, Record(2, 1));
  // Clear empties the file down to the record area start, and numbering restarts, so the next
  // insert answers 1.
  ASSERT_EQ(F->Clear(), 0);
  EXPECT_EQ(F->GetRecordCount(), 0);
  EXPECT_EQ(F->GetStorageSize(), F->GetRecordAreaStart());
  EXPECT_EQ(F->InsertRecord(Record(2, 3).data()), 1);
}

// Another process appends; this one sees the new count after an invalidation.
TEST_F(DataFileTest, InvalidateSeesAnotherProcessesRecords) {
  TdwCryptor Key = Cipher(emNone, u"");
  auto F = Make("p.tdbt", Manager);
  ASSERT_EQ(F->NewFile(6, Key, OneColumn()), 0);
  ASSERT_EQ(F->InsertRecord(Record(2, 1).data()), 1);
  ASSERT_EQ(F->Flush(), 0);
  // The child opens the same file in its own page manager, appends record 2 and flushes it.
  ASSERT_EQ(RunInChild(
                [] {
                  ChildDataFiles Here;
                  TTdbPageManager Own;
                  TdwCryptor K = Here.Cipher(emNone, u"");
                  TTdbTableStructure S;
                  auto G = Here.Make("p.tdbt", Own);
                  if (G->Open(false, false, K, S) != 0) throw std::runtime_error("open");
                  if (G->InsertRecord(Record(2, 7).data()) != 2 || G->Flush() != 0) throw std::runtime_error("insert");
                },
                {Dir.Pass()}),
            0);
  // Until Invalidate runs, this session keeps its old count of 1 even though the file now holds
  // two records.
  EXPECT_EQ(F->GetRecordCount(), 1);
  ASSERT_EQ(F->Invalidate(), 0);
  EXPECT_EQ(F->GetRecordCount(), 2);
  std::vector<uint8_t> Buffer(2);
  EXPECT_EQ(F->ReadRecord(2, Buffer.data()), 0);
  EXPECT_EQ(Buffer, Record(2, 7));
}

// Crafted damage to a plain one-column file. Structure block offsets for OneColumn:
// signature 0, password 82, collation 164, capacity 166, record size 174, id spec
// 178, types 180, column count 182, then the column: type 184, name 185, options 189,
// size 193.
TEST_F(DataFileTest, OpenRefusesDamagedFiles) {
  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;
    int16_t Code;
  } Cases[] = {
      {"intact", [](auto&) {}, 0},
      {"magic", [](auto& D) { D[0] ^= 1; }, -124},
      {"b+ organisation", [](auto& D) { PutLe32(D, 0, 20012002); }, -134},
      {"level 7", [](auto& D) { D[4] = 7; }, -134},
      {"level 4", [](auto& D) { D[4] = 4; }, -117},
      {"level 1", [](auto& D) { D[4] = 1; }, -117},
      {"level 0", [](auto& D) { D[4] = 0; }, -134},
      {"level 5 in the high byte", [](auto& D) { D[5] = 5; }, -134},
      {"too short for a header", [](auto& D) { D.resize(3000); }, -134},
      {"too short for a magic", [](auto& D) { D.resize(3); }, -124},
      {"structure past the end", [](auto& D) { PutLe32(D, 4525, 30000); }, -134},
      {"structure length negative", [](auto& D) { PutLe32(D, 4525, -8); }, -134},
      {"count past the end", [](auto& D) { PutLe32(D, 7, 5000); }, -134},
      {"count negative", [](auto& D) { PutLe32(D, 7, -1); }, -134},
      {"51 index names", [](auto& D) { D[23] = 51; }, -134},
      {"index name over its slot", [](auto& D) { D[23] = 1, D[25] = 45; }, -134},
      {"signature", [](auto& D) { D[4529 + 2 + 14] = 'x'; }, -38},
      {"password", [](auto& D) { D[4529 + 82] = 3; }, -38},
      {"capacity 0", [](auto& D) { PutLe32(D, 4529 + 166, 0); }, -134},
      {"record size", [](auto& D) { D[4529 + 174] = 3; }, -134},
      {"no columns", [](auto& D) { D[4529 + 182] = 0; }, -134},
      {"1001 columns", [](auto& D) { D[4529 + 182] = 0xE9, D[4529 + 183] = 3; }, -134},
      {"column size off by one", [](auto& D) { D[4529 + 193] = 3; }, -134},
      {"unknown column type", [](auto& D) { D[4529 + 184] = 14; }, -134},
      {"text past the block", [](auto& D) { D[4529 + 185] = 0xFF, D[4529 + 186] = 0xFF; }, -134},
  };
  {
    TdwCryptor Key = Cipher(emNone, u"");
    auto F = Make("o.tdbt", Manager);
    ASSERT_EQ(F->NewFile(6, Key, OneColumn()), 0);
    ASSERT_EQ(F->InsertRecord(Record(2, 1).data()), 1);
    ASSERT_EQ(F->Flush(), 0);
  }
  const auto Good = ReadAll(Dir.File("o.tdbt"));
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case damages a fresh copy of the good file and reopens it in a new page manager, so no
    // cached page from an earlier case is used.
    auto D = Good;
    C.Damage(D);
    WriteAll(Dir.File("o.tdbt"), D);
    TdwCryptor Key = Cipher(emNone, u"");
    TTdbTableStructure S;
    TTdbPageManager Fresh;
    auto F = Make("o.tdbt", Fresh);
    EXPECT_EQ(F->Open(false, false, Key, S), C.Code);
    // The file counts as open only when Open answers 0.
    EXPECT_EQ(F->IsOpen(), C.Code == 0);
    // An older table is named with its level, not called damaged.
    if (C.Code == -117) {
      EXPECT_NE(test::U8(Services.GetLastErrorMsg()).find("Table level " + std::to_string(D[4])), std::string::npos)
          << test::U8(Services.GetLastErrorMsg());
    }
  }
}

TEST_F(DataFileTest, CreateRulesAndCleanUp) {
  auto Exists = [&](const std::string& File) { return std::filesystem::exists(Dir.File(File)); };
  {
    TdwCryptor Key = Cipher(emNone, u"");
    auto F = Make("a.tdbt", Manager);
    ASSERT_EQ(F->NewFile(6, Key, OneColumn()), 0);
  }
  TTdbTableStructure Unwritable = OneColumn();
  // A column name of 70001 UTF-16 units makes NewFile fail with -134.
  Unwritable.ColumnDefs.Add(u"X" + std::u16string(70000, u'x'), test::T(ctInt16), 0);
  TTdbTableStructure NoColumns;
  NoColumns.Capacity = 1;
  struct TCase {
    const char* Name;
    std::string File;
    int16_t Level;
    TdwEncryptionMethod Method;
    std::u16string Key;
    const TTdbTableStructure* Structure;
    int16_t Code;
  } Cases[] = {
      {"exists", "a.tdbt", 6, emNone, u"", nullptr, -72},
      {"classic", "b.tdbt", 6, emClassic1, u"ab;12", nullptr, -117},
      {"classic 5", "b.tdbt", 5, emClassic5, u"ab;12", nullptr, -117},
      {"level 4", "b.tdbt", 4, emNone, u"", nullptr, -117},
      {"no key", "b.tdbt", 6, emRijndael, u"", nullptr, -186},
      {"no columns", "b.tdbt", 6, emNone, u"", &NoColumns, -134},
      {"structure cannot be written", "c.tdbt", 6, emNone, u"", &Unwritable, -134},
  };
  const TTdbTableStructure Plain = OneColumn();
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TdwCryptor Key = Cipher(C.Method, C.Key);
    auto F = Make(C.File, Manager);
    // A null Structure in a case means the plain one-column table.
    EXPECT_EQ(F->NewFile(C.Level, Key, C.Structure ? *C.Structure : Plain), C.Code);
    EXPECT_FALSE(F->IsOpen());
    EXPECT_EQ(Exists(C.File), C.File == "a.tdbt");
  }
}

TEST_F(DataFileTest, IndexNamesAndTheRecordIdCounter) {
  TdwCryptor Key = Cipher(emFast, u"borsmenta");
  {
    auto F = Make("i.tdbt", Manager);
    ASSERT_EQ(F->NewFile(6, Key, EveryKind(6)), 0);
    // GetIndexNames returns a modifiable reference. Changes reach the file only through
    // WriteIndexNames.
    F->GetIndexNames() = {u"A", u"B", u"C"};
    ASSERT_EQ(F->WriteIndexNames(), 0);
    ASSERT_EQ(F->DeleteIndexName(2), 0);
    // With one name deleted, index 3 answers -36.
    EXPECT_EQ(F->DeleteIndexName(3), -36);
    ASSERT_EQ(F->WriteIndexNames(), 0);
    std::vector<std::u16string> Names = F->GetIndexNames();
    Names.push_back(std::u16string(45, u'n'));
    F->GetIndexNames() = Names;
    // A 45-unit name answers -58 and 51 names answer -67. The limits are 44 units per name and 50
    // names.
    EXPECT_EQ(F->WriteIndexNames(), -58);
    F->GetIndexNames() = std::vector<std::u16string>(51, u"I");
    EXPECT_EQ(F->WriteIndexNames(), -67);
    // 44 non-ASCII units are accepted, so the name limit is counted in UTF-16 units.
    F->GetIndexNames() = {u"A", u"C", std::u16string(44, u'ő')};
    ASSERT_EQ(F->WriteIndexNames(), 0);
    // ObtainNewRecordId hands out the current value and advances it: it answers 1, then 2.
    EXPECT_EQ(F->ObtainNewRecordId(), 1);
    EXPECT_EQ(F->GetNextRecordId(), 2);
    EXPECT_EQ(F->ObtainNewRecordId(), 2);
    // Revoking any id but the last one handed out leaves the stored counter at 3. Revoking 2, the
    // last one, rolls it back to 2.
    F->RevokeRecordId(1);  // not the last one handed out
    EXPECT_EQ(F->ReadNextRecordId(), 3);
    F->RevokeRecordId(2);
    EXPECT_EQ(F->ReadNextRecordId(), 2);
    // ReadNextRecordId reads the stored counter, which still holds 2, so the in-memory 50 is not
    // what it answers.
    F->SetNextRecordId(50);  // memory only
    EXPECT_EQ(F->ReadNextRecordId(), 2);
    ASSERT_EQ(F->Flush(), 0);
  }
  TTdbPageManager Fresh;
  auto F = Make("i.tdbt", Fresh);
  TTdbTableStructure S;
  ASSERT_EQ(F->Open(true, false, Key, S), 0);
  EXPECT_EQ(F->GetIndexNames(), (std::vector<std::u16string>{u"A", u"C", std::u16string(44, u'ő')}));
  // The reopened file reports 2, so the in-memory 50 was not written by Flush either.
  EXPECT_EQ(F->GetNextRecordId(), 2);
}

}  // namespace
}  // namespace tdb
