// Stored tables over real files, each test run once in a directory database and
// once inside a single-file database: the example record's layout, the files a
// table makes, deletion by moving the last record with its index entries and
// listener reports, unique and NOT NULL refusals that leave the table unchanged,
// lock nesting, a missing memo file with and without Force, and a random sequence
// of appends, replaces and deletes compared with a model and read back by a fresh
// open in a fresh page manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "RelationTestUtil.h"
#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "dwCompoundFile.h"

namespace tdb {
namespace {

using compoundtest::ScratchDir;

constexpr const char16_t* KPassword = u"Kamilla-Zsálya-7";
const char16_t* const KMemos[] = {u"LEIRAS", u"HATAS", u"FELHASZNALAS", u"MEGJEGYZES"};
const char16_t* const KPictures[] = {u"KEP1", u"KEP2"};
const char16_t* const KHerbNames[] = {u"Bazsalikom", u"Citromfu", u"Kamilla"};  // in key order

std::string U8(const std::u16string& S) { return TdbUtf16ToUtf8(S); }

// The files of one database: a directory, or a container in it.
class Database {
 public:
  explicit Database(bool Container) {
    if (Container) {
      FContainer = std::make_unique<TdwCompoundFileIntf>(Dir.File16("Gyogy.tdbd"));
      FContainer->NewFile();
      FContainer->Open();
    }
  }
  ~Database() {
    if (FContainer) FContainer->Close();
  }
  TdwFileSystem& FileSystem() { return FContainer ? static_cast<TdwFileSystem&>(*FContainer) : Os; }
  std::u16string Name(const std::string& File) { return FContainer ? TdbUtf8ToUtf16(File) : Dir.File16(File); }

  ScratchDir Dir;
  TdwOSFileSystem Os;

 private:
  std::unique_ptr<TdwCompoundFileIntf> FContainer;
};

class BaseTableTest : public ::testing::TestWithParam<bool> {
 protected:
  BaseTableTest() : Db(GetParam()) {}

  static const TTdbDataType* Text(int16_t Code, int32_t Length) {
    return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
  }
  // The catalogue's example: two names, four memos, two pictures, all nullable.
  std::unique_ptr<TTdbBaseTable> Define(TTdbServices& S, TTdbPageManager& Pm) {
    auto T = std::make_unique<TTdbBaseTable>(S, Pm, Db.FileSystem());
    T->SetFileName(Db.Name("Gyogynoveny.tdbt"));
    T->SetLevel(6);
    T->SetCollationName(u"Hungarian");
    T->GetCryptor().SetEncryptionMethod(emRijndael);
    T->GetCryptor().SetKey(KPassword);
    return T;
  }
  // A table of one record-id column named ID.
  std::unique_ptr<TTdbBaseTable> DefineIdTable(TTdbServices& S, TTdbPageManager& Pm, const std::string& File) {
    auto T = Define(S, Pm);
    T->SetFileName(Db.Name(File));
    T->ColumnDefs().Add(u"ID", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
    return T;
  }
  std::unique_ptr<TTdbBaseTable> CreateExample() {
    auto T = Define(Services, Manager);
    auto& Columns = T->ColumnDefs();
    Columns.Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
    Columns.Add(TTdbColumnDef::CreateStringColumnDef(u"LATINNEV", Text(ctString, 20), tcoNullable, u""));
    for (auto Name : KMemos) Columns.Add(TTdbColumnDef::CreateStringColumnDef(Name, Text(ctMemo, 0), tcoNullable, u""));
    for (auto Name : KPictures) Columns.Add(Name, TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
    EXPECT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
    return T;
  }
  std::unique_ptr<TTdbBaseTable> Reopen(TTdbServices& S, TTdbPageManager& Pm, bool Force = false) {
    auto T = Define(S, Pm);
    int16_t Result = T->Open(Force);
    EXPECT_EQ(Result, 0) << U8(S.GetLastErrorMsg());
    if (Result == 0) {
      EXPECT_EQ(T->Setup(Force), 0);
    }
    return T;
  }

  static std::string Memo(const std::u16string& Text) { return TTdbCodePage::Get(1250).FromUnicode(Text); }

  // Appends a herb; the name decides the memo text and the picture's bytes.
  int32_t Append(TTdbBaseTable& T, const std::u16string& Name, const std::u16string& Latin) {
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    T.InitRecord(R.data(), false);
    T.SetAsStringW(R.data(), 1, Name);
    T.SetAsStringW(R.data(), 2, Latin);
    TTdbBlobDataList Values{{3, Memo(u"Leírás: " + Name), {}}, {7, PictureOf(Name), {}}};
    return T.AppendRecord(R.data(), &Values);
  }
  static std::string PictureOf(const std::u16string& Name) {
    std::string P(300 + Name.size() * 97, '\0');
    for (size_t I = 0; I < P.size(); ++I) P[I] = char(I * 7 + Name[0]);
    return P;
  }
  // The names in index order, and the record numbers beside them.
  static std::vector<std::pair<std::u16string, int32_t>> Walk(TTdbBaseTable& T, TTdbIndexNo No) {
    std::vector<std::pair<std::u16string, int32_t>> Out;
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    TTdbLongIndexInfo Info;
    for (bool Ok = T.FindFirstIndexInfo(No, Info); Ok; Ok = T.FindNextIndexInfo(No, Info)) {
      EXPECT_EQ(T.ReadRecord(Info.DateiVerweis, R.data()), 0);
      Out.emplace_back(T.GetAsStringW(R.data(), 1), Info.DateiVerweis);
    }
    return Out;
  }
  static std::vector<std::u16string> Names(TTdbBaseTable& T) {
    std::vector<std::u16string> Out;
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    for (int32_t N = 1; N <= T.GetRecordCount(); ++N) {
      EXPECT_EQ(T.ReadRecord(N, R.data()), 0);
      Out.push_back(T.GetAsStringW(R.data(), 1));
    }
    return Out;
  }
  static void ExpectClean(TTdbBaseTable& T) {
    for (const std::u16string& Defect : T.CheckTable()) ADD_FAILURE() << U8(Defect);
  }

  Database Db;
  TTdbPageManager Manager;
  TTdbServices Services{1};
};

TEST_P(BaseTableTest, ExampleRecordLayoutFilesAndRights) {
  auto T = CreateExample();
  EXPECT_EQ(T->GetRecordSize(), 68);
  const int32_t Offsets[] = {0, 22, 44, 48, 52, 56, 60, 64};
  for (int16_t I = 0; I < 8; ++I) EXPECT_EQ(T->ColumnDefs().GetColumnDef(I)->GetPosition(), Offsets[I]) << I;
  EXPECT_EQ(T->GetRights(), RightsOfCreator);
  for (const char* File : {"Gyogynoveny.tdbt", "Gyogynoveny.tdbm", "Gyogynoveny.tdbb"})
    EXPECT_TRUE(Db.FileSystem().FileExists(Db.Name(File))) << File;

  ASSERT_EQ(Append(*T, u"Orvosi zsálya", u"Salvia officinalis"), 1);
  std::vector<uint8_t> R(68);
  ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
  int32_t Ref[6];
  std::memcpy(Ref, R.data() + 44, sizeof Ref);
  EXPECT_GT(Ref[0], 0);   // the description
  EXPECT_EQ(Ref[1], 0);   // empty memos are block 0
  EXPECT_EQ(Ref[2], 0);
  EXPECT_EQ(Ref[3], 0);
  EXPECT_GT(Ref[4], 0);   // the first picture
  EXPECT_EQ(Ref[5], 0);
  EXPECT_EQ(R[0], 1);     // NEV's null flag: present
  EXPECT_EQ(R[1], 13);    // its length
  ASSERT_EQ(T->Close(), 0);

  // A fresh page manager reads what the first one wrote.
  TTdbPageManager Fresh;
  TTdbServices Other{2};
  auto Back = Reopen(Other, Fresh);
  ASSERT_EQ(Back->GetRecordCount(), 1);
  ASSERT_EQ(Back->ReadRecord(1, R.data()), 0);
  std::u16string Text;
  ASSERT_EQ(Back->ReadRecordMemoString(R.data(), 3, -1, false, Text), 0);
  EXPECT_EQ(Text, u"Leírás: Orvosi zsálya");
  std::string Picture;
  ASSERT_EQ(Back->ReadRecordBlobData(R.data(), 7, Picture), 0);
  EXPECT_EQ(Picture, PictureOf(u"Orvosi zsálya"));
  ExpectClean(*Back);
}

TEST_P(BaseTableTest, DeleteMovesTheLastRecordWithItsIndexEntries) {
  auto T = CreateExample();
  ASSERT_GE(T->CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0) << U8(Services.GetLastErrorMsg());
  const std::u16string Herbs[] = {u"Kamilla", u"Bazsalikom", u"Citromfű", u"Zsálya", u"Ánizs"};
  for (const auto& H : Herbs) ASSERT_GT(Append(*T, H, u"-"), 0);
  test::TRecordingListener Listener("cursor");
  T->AddAccessor(&Listener);

  std::vector<uint8_t> Deleted(68);
  ASSERT_EQ(T->DeleteRecord(Deleted.data(), 3), 0);
  EXPECT_EQ(T->GetRecordCount(), 4);
  EXPECT_EQ(Names(*T), (std::vector<std::u16string>{u"Kamilla", u"Bazsalikom", u"Ánizs", u"Zsálya"}));
  EXPECT_EQ(Listener.Calls.back(), "RecordDeleted(3,5)");
  auto Order = Walk(*T, 0);
  ASSERT_EQ(Order.size(), 4u);
  EXPECT_EQ(Order[0], std::make_pair(std::u16string(u"Ánizs"), 3));  // Hungarian order, at its new number

  ASSERT_EQ(T->DeleteRecord(nullptr, 4), 0);
  EXPECT_EQ(Listener.Calls.back(), "RecordDeleted(4,0)");
  EXPECT_EQ(T->DeleteRecord(nullptr, 4), -19);
  ExpectClean(*T);
  T->RemoveAccessor(&Listener);
  T->Close();

  TTdbPageManager Fresh;
  TTdbServices Other{2};
  auto Back = Reopen(Other, Fresh);
  EXPECT_EQ(Walk(*Back, 0), Walk(*Back, 0));
  EXPECT_EQ(Walk(*Back, 0).size(), 3u);
  ExpectClean(*Back);
}

// A listener told of a removed index may unregister another one (a cursor closing
// its sibling): the one removed is not told any more.
TEST_P(BaseTableTest, IndexRemovalReachesOnlyListenersStillRegistered) {
  auto T = CreateExample();
  int16_t No = T->CreateIndex(u"IxNev", u"NEV", false, 0, {});
  ASSERT_GE(No, 0) << U8(Services.GetLastErrorMsg());
  test::TRecordingListener Second("second");
  struct Closing : test::TRecordingListener {
    Closing(TTdbBaseTable& Table, IRelationListener& Other) : TRecordingListener("first"), T(Table), O(Other) {}
    void IndexDeleted(TTdbIndexNo N) override {
      TRecordingListener::IndexDeleted(N);
      T.RemoveAccessor(&O);
    }
    TTdbBaseTable& T;
    IRelationListener& O;
  } First(*T, Second);
  T->AddAccessor(&First);
  T->AddAccessor(&Second);
  ASSERT_EQ(T->RemoveInd(TTdbIndexNo(No)), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(First.Calls, std::vector<std::string>{"IndexDeleted(" + std::to_string(No) + ")"});
  EXPECT_TRUE(Second.Calls.empty()) << Second.Calls.front();
  T->RemoveAccessor(&First);
}

// An index that lost an entry is rebuilt from the records.
TEST_P(BaseTableTest, RebuildingAnIndexRestoresEveryEntry) {
  auto T = CreateExample();
  int16_t No = T->CreateIndex(u"IxNev", u"NEV", false, 0, {});
  ASSERT_GE(No, 0) << U8(Services.GetLastErrorMsg());
  for (auto Herb : {u"Kamilla", u"Zsálya", u"Ánizs", u"Menta"}) ASSERT_GT(Append(*T, Herb, u"-"), 0);
  const auto Before = Walk(*T, TTdbIndexNo(No));
  auto* Index = dynamic_cast<TTdbTableIndex*>(T->GetIndexFile(TTdbIndexNo(No)));
  ASSERT_NE(Index, nullptr);
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  ASSERT_EQ(T->ReadRecord(2, R.data()), 0);
  ASSERT_EQ(Index->File().Loesche_Index(Index->ItemOfRecord(R.data(), 2)), 0);
  EXPECT_FALSE(T->CheckTable().empty());

  ASSERT_EQ(T->ErzeugeIndexFile(TTdbIndexNo(No), 0, false, {}), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(Walk(*T, TTdbIndexNo(No)), Before);
  ExpectClean(*T);
}

TEST_P(BaseTableTest, RefusedWritesLeaveTheTableUnchanged) {
  auto T = CreateExample();
  ASSERT_GE(T->CreateIndex(u"IxLatin", u"LATINNEV", true, 0, {}), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(Append(*T, u"Kamilla", u"Matricaria"), 1);
  ASSERT_EQ(Append(*T, u"Zsálya", u"Salvia"), 2);
  int64_t MemoSize = T->GetMemoFile()->GetFileSize();
  int32_t LastBlock = T->GetMemoFile()->GetLastBlock();

  EXPECT_EQ(Append(*T, u"Muskotályzsálya", u"Salvia"), -30);
  EXPECT_EQ(U8(Services.GetLastErrorMsg()), "Records must be unique with respect to \"LATINNEV\"");
  EXPECT_EQ(T->GetRecordCount(), 2);
  EXPECT_EQ(Walk(*T, 0).size(), 2u);
  EXPECT_EQ(T->GetMemoFile()->GetFileSize(), MemoSize);
  EXPECT_EQ(T->GetMemoFile()->GetLastBlock(), LastBlock);

  // Replacing a record by its own key is no duplicate; taking another's is.
  std::vector<uint8_t> R(68);
  ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
  T->SetAsStringW(R.data(), 1, u"Orvosi kamilla");
  EXPECT_EQ(T->ReplaceRecord(R.data(), nullptr, nullptr, 1), 0);
  T->SetAsStringW(R.data(), 2, u"Salvia");
  EXPECT_EQ(T->ReplaceRecord(R.data(), nullptr, nullptr, 1), -30);
  T->SetRights(uint16_t(RightsOfCreator & ~TTdbBaseTable::RightReplace));
  EXPECT_EQ(T->ReplaceRecord(R.data(), nullptr, nullptr, 1), -160);
  T->SetRights(0);  // read only: no appends or deletions either
  EXPECT_EQ(Append(*T, u"Menta", u"Mentha"), -160);
  EXPECT_EQ(T->DeleteRecord(nullptr, 1), -160);
  T->SetRights(RightsOfCreator);
  EXPECT_EQ(Names(*T), (std::vector<std::u16string>{u"Orvosi kamilla", u"Zsálya"}));
  ExpectClean(*T);
}

TEST_P(BaseTableTest, LocksNestAndRefuseAnUpgradeInsideAPlainRead) {
  auto T = CreateExample();
  const struct {
    const char* Sequence;
    int16_t Last;
  } Cases[] = {{"RU", -104}, {"UW", 0}, {"RW", -104}, {"UR", 0}, {"WW", 0}, {"URU", 0}};
  for (const auto& Case : Cases) {
    int16_t Result = 0;
    for (const char* P = Case.Sequence; *P; ++P)
      Result = *P == 'R' ? T->BeginRead(true) : *P == 'U' ? T->BeginUpgrade(true) : T->BeginWrite(true);
    EXPECT_EQ(Result, Case.Last) << Case.Sequence;
    while (T->GetReadLocks() > 0) T->EndRead();
    while (T->GetUpgradeLocks() > 0) T->EndUpgrade();
    while (T->GetWriteLocks() > 0) T->EndWrite();
  }
  // Records cannot be appended inside a plain read lock either, and nothing is written.
  ASSERT_EQ(T->BeginRead(true), 0);
  EXPECT_EQ(Append(*T, u"Kakukkfű", u"Thymus"), -104);
  T->EndRead();
  EXPECT_EQ(T->GetRecordCount(), 0);
}

// A statement or transaction holds the write count over many appends: each append
// then takes its counts in one step, and a duplicate is still refused before
// anything is written, with the counts as they were.
TEST_P(BaseTableTest, AppendsUnderAHeldWriteCountRefuseDuplicatesAndGiveTheirCountsBack) {
  auto T = CreateExample();
  ASSERT_GE(T->CreateIndex(u"IxLatin", u"LATINNEV", true, 0, {}), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(T->BeginWrite(true), 0);
  EXPECT_EQ(Append(*T, u"Kamilla", u"Matricaria"), 1);
  const int64_t MemoSize = T->GetMemoFile()->GetFileSize();
  EXPECT_EQ(Append(*T, u"Muskotályzsálya", u"Matricaria"), -30);
  EXPECT_EQ(T->GetMemoFile()->GetFileSize(), MemoSize);
  EXPECT_EQ(Append(*T, u"Zsálya", u"Salvia"), 2);
  EXPECT_EQ(T->GetWriteLocks(), 1);
  EXPECT_EQ(T->GetUpgradeLocks(), 0);
  T->EndWrite();
  EXPECT_EQ(T->GetWriteLocks(), 0);
  T.reset();
  TTdbPageManager Fresh;
  TTdbServices Other{2};
  auto Again = Reopen(Other, Fresh);
  EXPECT_EQ(Names(*Again), (std::vector<std::u16string>{u"Kamilla", u"Zsálya"}));
  EXPECT_EQ(Walk(*Again, 0).size(), 2u);
  ExpectClean(*Again);
}

TEST_P(BaseTableTest, MissingMemoFileIsError31UnlessForced) {
  auto T = CreateExample();
  ASSERT_EQ(Append(*T, u"Kamilla", u"Matricaria"), 1);
  T->Close();
  ASSERT_TRUE(Db.FileSystem().DeleteFile(Db.Name("Gyogynoveny.tdbm")));
  {
    auto Failed = Define(Services, Manager);
    EXPECT_EQ(Failed->Open(false), -31);
    EXPECT_NE(U8(Services.GetLastErrorMsg()).find("Gyogynoveny.tdbm"), std::string::npos);
    EXPECT_FALSE(Failed->GetActive());
  }
  auto Forced = Reopen(Services, Manager, true);
  ASSERT_TRUE(Forced->GetActive());
  std::vector<uint8_t> R(68);
  ASSERT_EQ(Forced->ReadRecord(1, R.data()), 0);
  EXPECT_EQ(Forced->GetAsStringW(R.data(), 1), u"Kamilla");
  std::u16string Text;
  EXPECT_EQ(Forced->ReadRecordMemoString(R.data(), 3, -1, false, Text), -31);
  std::string Picture;
  EXPECT_EQ(Forced->ReadRecordBlobData(R.data(), 7, Picture), 0);  // the blob file is still there
}

TEST_P(BaseTableTest, WrongPasswordAndMissingTableAreRefused) {
  CreateExample()->Close();
  auto Wrong = Define(Services, Manager);
  Wrong->GetCryptor().SetKey(u"más jelszó");
  EXPECT_EQ(Wrong->Open(false), -38);
  auto Missing = Define(Services, Manager);
  Missing->SetFileName(Db.Name("Nincs.tdbt"));
  EXPECT_EQ(Missing->Open(false), -37);
}

// A disk that lets files be opened for reading only.
class ReadOnlyDisk : public TdwOSFileSystem {
 public:
  int32_t OpenFile(const std::u16string& FilePath, uint32_t Mode) override {
    if ((Mode & fmAccessMask) != fmOpenRead) return -1;
    return TdwOSFileSystem::OpenFile(FilePath, Mode);
  }
};

// A table whose files cannot be written is refused with 115 when opened for
// writing, and opens with every file read-only when its rights are 0.
TEST_P(BaseTableTest, UnwritableFilesAreRefusedFor115AndOpenReadOnly) {
  if (GetParam()) GTEST_SKIP() << "the disk is the directory database's";
  auto T = CreateExample();
  ASSERT_GE(T->CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
  ASSERT_EQ(Append(*T, u"Kamilla", u"Matricaria"), 1);
  T->Close();
  ReadOnlyDisk Disk;
  TTdbPageManager Fresh;
  auto OpenOn = [&](uint16_t Rights) {
    auto Table = std::make_unique<TTdbBaseTable>(Services, Fresh, Disk);
    Table->SetFileName(Db.Name("Gyogynoveny.tdbt"));
    Table->GetCryptor().SetKey(KPassword);
    Table->SetRights(Rights);
    return Table;
  };
  auto Writer = OpenOn(15);
  EXPECT_EQ(Writer->Open(false), -115);
  EXPECT_NE(U8(Services.GetLastErrorMsg()).find("Gyogynoveny.tdbt"), std::string::npos) << U8(Services.GetLastErrorMsg());
  EXPECT_FALSE(Writer->GetActive());

  auto Reader = OpenOn(0);
  ASSERT_EQ(Reader->Open(false), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(Reader->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_TRUE(Reader->GetReadOnly());
  std::vector<uint8_t> R(static_cast<size_t>(Reader->GetRecordSize()));
  ASSERT_EQ(Reader->ReadRecord(1, R.data()), 0);
  EXPECT_EQ(Reader->GetAsStringW(R.data(), 1), u"Kamilla");
  std::u16string Text;
  EXPECT_EQ(Reader->ReadRecordMemoString(R.data(), 3, -1, false, Text), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(Append(*Reader, u"Menta", u"Mentha"), -160);
  ExpectClean(*Reader);
}

// A table another session holds cannot be opened exclusively: 103 names the table,
// and the open leaves nothing behind.
TEST_P(BaseTableTest, ExclusiveOpenOfATableInUseIs103) {
  CreateExample()->Close();
  TTdbPageManager OtherManager;
  TTdbServices Other{2};
  auto Holder = Reopen(Other, OtherManager);
  auto Wanting = Define(Services, Manager);
  Wanting->SetRights(RightsOfCreator);
  EXPECT_EQ(Wanting->Open(false), -103);
  EXPECT_NE(U8(Services.GetLastErrorMsg()).find("Gyogynoveny"), std::string::npos) << U8(Services.GetLastErrorMsg());
  EXPECT_FALSE(Wanting->GetActive());
  Holder->Close();
  EXPECT_EQ(Wanting->Open(false), 0) << U8(Services.GetLastErrorMsg());
}

// Memo texts of every length around the converter's chunks and the memo blocks
// read back whole, with their Hungarian letters, through a fresh open.
TEST_P(BaseTableTest, MemoTextsOfAnyLengthReadBackWhole) {
  const size_t Lengths[] = {1, 3, 511, 512, 513, 1025, 5003};
  auto TextOf = [](size_t Length) {
    const std::u16string Letters = u"árvíztűrő tükörfúrógép ŐŰ";
    std::u16string Text;
    for (size_t I = 0; I < Length; ++I) Text += Letters[(I * 7) % Letters.size()];
    return Text;
  };
  auto T = CreateExample();
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  for (size_t Length : Lengths) {
    T->InitRecord(R.data(), false);
    TTdbBlobDataList Values{{3, Memo(TextOf(Length)), {}}};
    ASSERT_GT(T->AppendRecord(R.data(), &Values), 0) << U8(Services.GetLastErrorMsg());
  }
  T->Close();
  TTdbPageManager Fresh;
  auto Back = Reopen(Services, Fresh);
  for (size_t I = 0; I < std::size(Lengths); ++I) {
    ASSERT_EQ(Back->ReadRecord(int32_t(I + 1), R.data()), 0);
    std::u16string Text;
    ASSERT_EQ(Back->ReadRecordMemoString(R.data(), 3, -1, false, Text), 0) << U8(Services.GetLastErrorMsg());
    EXPECT_EQ(Text, TextOf(Lengths[I])) << "length " << Lengths[I];
  }
}

// Random appends, replaces and deletes against a model; memos change with the
// records; afterwards the index walk equals the sorted model and a fresh open in a
// fresh page manager reads the same.
TEST_P(BaseTableTest, RandomWritesAgreeWithAModelAcrossReopen) {
  auto T = CreateExample();
  ASSERT_GE(T->CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
  std::vector<std::u16string> Model;  // names by record number
  std::mt19937 Random(14);
  auto NameOf = [&](int N) { return u"Gyógyfű " + TTdbRelation::Number(N % 500); };
  std::vector<uint8_t> R(68);
  for (int Step = 0; Step < 1500; ++Step) {
    int Kind = Model.empty() ? 0 : int(Random() % 3);
    if (Kind == 0) {
      std::u16string Name = NameOf(int(Random()));
      ASSERT_EQ(Append(*T, Name, u"L"), int32_t(Model.size() + 1)) << U8(Services.GetLastErrorMsg()) << " " << U8(Name);
      Model.push_back(Name);
    } else if (Kind == 1) {
      int32_t N = int32_t(Random() % Model.size()) + 1;
      ASSERT_EQ(T->ReadRecord(N, R.data()), 0);
      std::u16string Name = NameOf(int(Random()));
      T->SetAsStringW(R.data(), 1, Name);
      TTdbBlobDataList Values{{3, Memo(u"Leírás: " + Name), {}}};
      ASSERT_EQ(T->ReplaceRecord(R.data(), nullptr, &Values, N), 0) << U8(Services.GetLastErrorMsg());
      Model[size_t(N - 1)] = Name;
    } else {
      int32_t N = int32_t(Random() % Model.size()) + 1;
      ASSERT_EQ(T->DeleteRecord(nullptr, N), 0);
      Model[size_t(N - 1)] = Model.back();
      Model.pop_back();
    }
  }
  EXPECT_EQ(Names(*T), Model);
  ExpectClean(*T);
  T->Close();

  TTdbPageManager Fresh;
  TTdbServices Other{2};
  auto Back = Reopen(Other, Fresh);
  EXPECT_EQ(Names(*Back), Model);
  auto Order = Walk(*Back, 0);
  ASSERT_EQ(Order.size(), Model.size());
  for (const auto& [Name, RecNo] : Order) {
    EXPECT_EQ(Model[size_t(RecNo - 1)], Name);
    ASSERT_EQ(Back->ReadRecord(RecNo, R.data()), 0);
    std::u16string Text;
    ASSERT_EQ(Back->ReadRecordMemoString(R.data(), 3, -1, false, Text), 0);
    EXPECT_EQ(Text, u"Leírás: " + Name);
  }
  ExpectClean(*Back);
}

// Expressions as the evaluator would give them, computed by a function of the record.
using TRecordFunction = std::function<std::optional<int32_t>(const uint8_t*)>;

class TFunctionCalculation : public TTdbCalculation {
 public:
  TFunctionCalculation(std::u16string Source, TRecordFunction Function)
      : TTdbCalculation(std::move(Source)), FFunction(std::move(Function)) {
    ForceResultType(TTdbDataType::GetDataType(ctLongInt, true, 6));
  }
  TTdbExpressionSyntax GetKind() const override { return TTdbExpressionSyntax(0); }
  std::unique_ptr<TTdbCalculation> Clone() const override { return std::make_unique<TFunctionCalculation>(*this); }
  void Prepare(uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TTdbCalculation& Other) const override { return Other.GetSource() == FSource; }
  void Calculate(TTdbDataValue&) override {}
  void Calculate(uint8_t, const uint8_t* Record, TTdbDataValue& Result) override {
    std::optional<int32_t> Value = FFunction(Record);
    InitValue(Result);
    if (Value) GetResultType()->SetInteger(Result, *Value);
    else Result.Assigned = true, Result.Null = true, Result.ColumnType = ctLongInt;
  }

 private:
  TRecordFunction FFunction;
};

class TFunctionCondition : public TTdbCondition {
 public:
  TFunctionCondition(std::u16string Source, std::function<bool(const uint8_t*)> Function)
      : TTdbCondition(std::move(Source)), FFunction(std::move(Function)) {}
  TTdbExpressionSyntax GetSyntax() const override { return TTdbExpressionSyntax(0); }
  std::unique_ptr<TTdbCondition> Clone() const override { return std::make_unique<TFunctionCondition>(*this); }
  void Prepare(const TTdbRltnIdxSet&, uint8_t, TTdbPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate() override { return true; }
  bool Evaluate(const TTdbRltnIdxSet&) override { return true; }
  uint8_t FindBestIndexAndBounds(uint8_t, std::vector<uint8_t>&, std::vector<uint8_t>&) override { return 255; }
  bool Evaluate(uint8_t, const uint8_t* Record) override { return FFunction(Record); }

 private:
  std::function<bool(const uint8_t*)> FFunction;
};

// C = B + 1 declared before B = A + 1, D computed as NULL when A is 13 but not
// nullable, and the check "A > 0".
TEST_P(BaseTableTest, ComputedColumnsSettleAndChecksRefuse) {
  auto T = Define(Services, Manager);
  TTdbBaseTable& Table = *T;
  auto Field = [&Table](const uint8_t* Record, int16_t FieldNo) -> std::optional<int32_t> {
    int32_t V = 0;
    if (!Table.GetInt32(Record, FieldNo, V)) return std::nullopt;
    return V;
  };
  const TTdbDataType* Int = TTdbDataType::GetDataType(ctLongInt, true, 6);
  const TTdbDataType* IntNotNull = TTdbDataType::GetDataType(ctLongInt, false, 6);
  auto& Columns = T->ColumnDefs();
  auto Computed = [&](const char16_t* Name, const TTdbDataType* Type, uint32_t Options, std::u16string Source,
                      TRecordFunction F) {
    Columns.Add(Name, Type, Options | tcoCalculation);
    Columns.GetColumnDef(Columns.Count() - 1)->SetCalculation(std::make_unique<TFunctionCalculation>(Source, F));
  };
  Computed(u"C", Int, tcoNullable, u"B+1", [&](const uint8_t* R) { auto B = Field(R, 3); return B ? std::optional(*B + 1) : B; });
  Columns.Add(u"A", Int, tcoNullable);
  Computed(u"B", Int, tcoNullable, u"A+1", [&](const uint8_t* R) { auto A = Field(R, 2); return A ? std::optional(*A + 1) : A; });
  Computed(u"D", IntNotNull, 0, u"NULLIF(A,13)", [&](const uint8_t* R) { auto A = Field(R, 2); return A == 13 ? std::nullopt : A; });
  T->CheckDefs().Add(std::make_unique<TTdbCheckDef>(
      u"Positive", std::make_unique<TFunctionCondition>(u"A > 0", [&](const uint8_t* R) { return Field(R, 2) > 0; })));
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());

  const struct {
    int32_t A;
    int32_t Result;
    const char* Message;
  } Cases[] = {{1, 1, ""}, {0, -167, "A > 0"}, {13, -47, "D"}, {5, 2, ""}};
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  for (const auto& Case : Cases) {
    T->InitRecord(R.data(), false);
    T->SetAsStringW(R.data(), 2, TTdbRelation::Number(Case.A));
    EXPECT_EQ(T->AppendRecord(R.data(), nullptr), Case.Result) << Case.A;
    if (Case.Result < 0) {
      EXPECT_NE(U8(Services.GetLastErrorMsg()).find(Case.Message), std::string::npos) << U8(Services.GetLastErrorMsg());
      continue;
    }
    ASSERT_EQ(T->ReadRecord(Case.Result, R.data()), 0);
    EXPECT_EQ(Field(R.data(), 3), Case.A + 1);
    EXPECT_EQ(Field(R.data(), 1), Case.A + 2);
    EXPECT_EQ(Field(R.data(), 4), Case.A);
  }
  EXPECT_EQ(T->GetRecordCount(), 2);
}

// With every index slot taken, a new index takes the slot of a temporary index that
// no listener holds on to, whose file goes with it; user indexes stay. With a
// listener keeping the temporary indexes, or none left, the answer is 67.
TEST_P(BaseTableTest, FullIndexSlotsGiveUpTheirTemporaryIndexes) {
  auto T = CreateExample();
  ASSERT_GT(Append(*T, u"Kamilla", u"Matricaria"), 0);
  std::unique_ptr<TTdbSortDef> Latin;
  ASSERT_EQ(T->CalcIndexDefinition(u"LATINNEV", false, Latin), 0);
  const int32_t Users = TTdbBaseTable::KMaxIndexSlots - 3;
  for (int32_t I = 0; I < Users; ++I)
    ASSERT_GE(T->CreateIndex(u"Ix" + TTdbRelation::Number(I), u"NEV", false, 0, {}), 0) << I;
  for (int32_t I = 0; I < 3; ++I) ASSERT_GE(T->CreateTempIndex(*Latin), 0) << U8(Services.GetLastErrorMsg());
  const std::u16string TempFile = T->CalcIndexFileName(T->GetIndexFile(TTdbIndexNo(Users))->GetName());
  ASSERT_TRUE(Db.FileSystem().FileExists(TempFile));

  test::TRecordingListener Keeper("keeper", /*vetoes=*/true);
  T->AddAccessor(&Keeper);
  EXPECT_EQ(T->CreateIndex(u"IxFull", u"NEV", false, 0, {}), -67);
  T->RemoveAccessor(&Keeper);
  EXPECT_TRUE(Db.FileSystem().FileExists(TempFile));

  const int16_t Made = T->CreateIndex(u"IxLatin", u"LATINNEV", false, 0, {});
  EXPECT_EQ(Made, Users) << U8(Services.GetLastErrorMsg());  // the lowest slot freed
  EXPECT_FALSE(Db.FileSystem().FileExists(TempFile));
  for (int32_t No = Users + 1; No < TTdbBaseTable::KMaxIndexSlots; ++No) EXPECT_EQ(T->GetIndexFile(TTdbIndexNo(No)), nullptr);
  for (int32_t I = 0; I < 2; ++I) ASSERT_GE(T->CreateIndex(u"IxMore" + TTdbRelation::Number(I), u"NEV", false, 0, {}), 0);
  EXPECT_EQ(T->CreateIndex(u"IxNone", u"NEV", false, 0, {}), -67);  // only user indexes left
  T->Close();
  auto Fresh = Reopen(Services, Manager);
  EXPECT_EQ(Fresh->GetDataFile()->GetIndexNames().size(), size_t(TTdbBaseTable::KMaxIndexSlots));
  EXPECT_EQ(Walk(*Fresh, TTdbIndexNo(Users)).size(), 1u);
}

// A table of level 5 (no collations, the file names and limits of its time) is
// made, filled with records, memo texts and pictures, indexed, and read back
// through a fresh open at its level. The data file keeps no older layout: levels 3
// and 4 are refused with 117 naming the table level, and nothing is left behind.
TEST_P(BaseTableTest, OlderLevelsWriteAndReadBack) {
  for (int16_t Level : {3, 4}) {
    TTdbBaseTable T(Services, Manager, Db.FileSystem());
    const std::u16string File = Db.Name("Regi" + std::to_string(Level) + ".dat");
    T.SetFileName(File);
    T.SetLevel(Level);
    ASSERT_EQ(T.AddColumn(u"DB", ctLongInt, u"", u"", 0, 0), 0);
    EXPECT_EQ(T.NewFile(), -117) << Level;
    EXPECT_NE(U8(Services.GetLastErrorMsg()).find("Table level"), std::string::npos) << U8(Services.GetLastErrorMsg());
    EXPECT_FALSE(Db.FileSystem().FileExists(File));
  }
  for (int16_t Level : {5}) {
    SCOPED_TRACE("level " + std::to_string(Level));
    const std::u16string File = Db.Name("Regi" + std::to_string(Level) + ".dat");
    {
      TTdbBaseTable T(Services, Manager, Db.FileSystem());
      T.SetFileName(File);
      T.SetLevel(Level);
      auto Nullable = [&](int16_t Type) { return TTdbColumnDef::MayBeNullable(Type, Level) ? tcoNullable : 0u; };
      ASSERT_EQ(T.AddColumn(u"NEV", ctString, u"", u"", Nullable(ctString), 20), 0);
      ASSERT_EQ(T.AddColumn(u"DB", ctLongInt, u"", u"", 0, 0), 0);
      ASSERT_EQ(T.AddColumn(u"LEIRAS", ctMemo, u"", u"", Nullable(ctMemo), 0), 0);
      ASSERT_EQ(T.AddColumn(u"KEP", ctBlob, u"", u"", Nullable(ctBlob), 0), 0);
      ASSERT_EQ(T.NewFile(), 0) << U8(Services.GetLastErrorMsg());
      ASSERT_GE(T.CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0) << U8(Services.GetLastErrorMsg());
      std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
      for (int32_t I = 0; I < 3; ++I) {
        T.InitRecord(R.data(), false);
        T.SetAsStringW(R.data(), 1, std::u16string(KHerbNames[2 - I]));
        T.SetAsStringW(R.data(), 2, TTdbRelation::Number(I * 10));
        TTdbBlobDataList Values{{3, Memo(u"Leírás " + TTdbRelation::Number(I)), {}}, {4, std::string(size_t(100 + I), 'k'), {}}};
        ASSERT_EQ(T.AppendRecord(R.data(), &Values), I + 1) << U8(Services.GetLastErrorMsg());
      }
      T.Close();
    }
    TTdbBaseTable T(Services, Manager, Db.FileSystem());
    T.SetFileName(File);
    ASSERT_EQ(T.Open(false), 0) << U8(Services.GetLastErrorMsg());
    ASSERT_EQ(T.Setup(false), 0) << U8(Services.GetLastErrorMsg());
    EXPECT_EQ(T.GetLevel(), Level);
    ASSERT_EQ(T.GetRecordCount(), 3);
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    for (int32_t I = 0; I < 3; ++I) {
      ASSERT_EQ(T.ReadRecord(I + 1, R.data()), 0);
      EXPECT_EQ(U8(T.GetAsStringW(R.data(), 1)), U8(KHerbNames[2 - I]));
      EXPECT_EQ(T.GetAsStringW(R.data(), 2), TTdbRelation::Number(I * 10));
      std::u16string Text;
      ASSERT_EQ(T.ReadRecordMemoString(R.data(), 3, -1, false, Text), 0) << U8(Services.GetLastErrorMsg());
      EXPECT_EQ(U8(Text), U8(u"Leírás " + TTdbRelation::Number(I)));
      std::string Picture;
      ASSERT_GE(T.ReadRecordBlobData(R.data(), 4, Picture), 0);
      EXPECT_EQ(Picture.size(), size_t(100 + I));
    }
    const auto Order = Walk(T, 0);
    ASSERT_EQ(Order.size(), 3u);
    EXPECT_EQ(U8(Order[0].first), U8(KHerbNames[0]));
    EXPECT_TRUE(T.CheckTable().empty());
    T.Close();
  }
}

TEST_P(BaseTableTest, FindIndexCreatesATemporaryIndexOnce) {
  auto T = CreateExample();
  for (const auto& H : {u"Kamilla", u"Bazsalikom", u"Citromfű"}) ASSERT_GT(Append(*T, H, std::u16string(H) + u" L"), 0);
  bool Reverse = false;
  TTdbSortNo First = T->FindIndex(std::u16string_view(u"LATINNEV"), tifoCreate, Reverse);
  ASSERT_GE(First, 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(T->GetIndexFile(TTdbIndexNo(First))->GetName(), u"tmp001");
  EXPECT_EQ(T->GetDataFile()->GetIndexNames(), std::vector<std::u16string>{u"tmp001"});
  EXPECT_EQ(T->FindIndex(std::u16string_view(u"LATINNEV"), tifoCreate, Reverse), First);
  auto Order = Walk(*T, TTdbIndexNo(First));
  ASSERT_EQ(Order.size(), 3u);
  EXPECT_EQ(Order[0].first, u"Bazsalikom");
  EXPECT_EQ(Order[2].first, u"Kamilla");
  ExpectClean(*T);
}

// Wide memos travel as UTF-16 units in the blob file; a stored value of an odd
// byte count keeps its last byte, and a damaged reference is an error, not text.
TEST_P(BaseTableTest, WideValuesKeepEveryByteAndFailuresAreErrors) {
  auto T = Define(Services, Manager);
  T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 10), tcoNullable, u""));
  T->ColumnDefs().Add(u"JEGYZET", TTdbDataType::GetDataType(ctWideMemo, true, 6), tcoNullable);
  T->ColumnDefs().Add(u"KEP", TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  const std::u16string Wide = u"Őszirózsa \U0001F33C ű";
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  T->InitRecord(R.data(), false);
  TTdbBlobDataList Values{{2, {}, Wide}, {3, std::string("\x41\x00\x42", 3), {}}};
  ASSERT_EQ(T->AppendRecord(R.data(), &Values), 1);
  ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
  std::u16string Back;
  ASSERT_EQ(T->ReadRecordBlobDataWide(R.data(), 2, Back), 0);
  EXPECT_EQ(Back, Wide);
  ASSERT_EQ(T->ReadRecordBlobDataWide(R.data(), 3, Back), 0);
  EXPECT_EQ(Back, (std::u16string{u'A', u'B'}));  // three bytes: one unit and the odd byte

  T->SetBlockIdx(R.data(), 3, 999999);  // a reference beyond the file
  EXPECT_LT(T->ReadRecordBlobDataWide(R.data(), 3, Back), 0);
  EXPECT_TRUE(Back.empty());

  // A definition the table rejects gives the rejection's own code.
  TTdbSortDef Bad(u"IxBad");
  Bad.LevelCount = 1;
  Bad.Items[0].ColumnNo = 9;
  EXPECT_EQ(T->NewIndex(u"IxBad", Bad, 0, {}), -98);
  EXPECT_EQ(Services.GetLastErrorCode(), 98);
}

// Record numbers are 32 bits wide all the way from the data file up.
TEST_P(BaseTableTest, RecordNumbersPassSixteenBits) {
  auto T = Define(Services, Manager);
  T->SetCapacity(40000);
  T->ColumnDefs().Add(u"N", TTdbDataType::GetDataType(ctLongInt, false, 6), 0);
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  for (int32_t N = 1; N <= 32770; ++N) {
    T->InitRecord(R.data(), false);
    T->SetAsStringW(R.data(), 1, TTdbRelation::Number(N));
    ASSERT_EQ(T->AppendRecord(R.data(), nullptr), N);
  }
  ASSERT_EQ(T->ReadRecord(32770, R.data()), 0);
  EXPECT_EQ(T->GetAsStringW(R.data(), 1), u"32770");
  ASSERT_EQ(T->DeleteRecord(nullptr, 1), 0);
  ASSERT_EQ(T->ReadRecord(1, R.data()), 0);
  EXPECT_EQ(T->GetAsStringW(R.data(), 1), u"32770");
}

// A table with a record id, a link and a foreign key gets its system indexes at
// set-up, finds them again at the next open, and finds records by id through them;
// the foreign key's parent must be open with an index over the parent columns.
TEST_P(BaseTableTest, SystemIndexesForIdsLinksAndForeignKeys) {
  auto Parent = Define(Services, Manager);
  Parent->SetFileName(Db.Name("Csalad.tdbt"));
  Parent->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"KOD", Text(ctString, 10), tcoNullable, u""));
  ASSERT_EQ(Parent->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  Parent->SetRltnIdx(7);
  TRelationList::SetRelation(TRelationList::CalcRltnHdl(1, 7), Parent.get());
  bool ParentKnown = true;
  Services.SetOnFindRltnIdx([&](std::u16string_view Name) {
    return int16_t(ParentKnown && SameDefName(Name, u"Csalad") ? 7 : -1);
  });

  auto Define_ = [&](TTdbServices& S, TTdbPageManager& Pm) {
    auto T = Define(S, Pm);
    T->SetFileName(Db.Name("Faj.tdbt"));
    return T;
  };
  auto T = Define_(Services, Manager);
  T->ColumnDefs().Add(u"ID", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
  T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
  T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"CSALAD", Text(ctString, 10), tcoNullable, u""));
  auto Link = TTdbColumnDef::CreateColumnDef(u"ROKON", TTdbDataType::GetDataType(ctLink, true, 6), tcoNullable);
  dynamic_cast<TTdbAdlColumnDef&>(*Link).SetLinkedTable(u"@");
  T->ColumnDefs().Add(std::move(Link));
  T->ForeignKeyDefs().Add(TTdbForeignKeyDef::CreateStr(u"Csaladja", u"CSALAD", u"Csalad", u"KOD", traNone, traNone));
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  // The parent has no index over its key yet.
  EXPECT_EQ(T->Setup(false), -6);
  EXPECT_NE(U8(Services.GetLastErrorMsg()).find("Csalad.KOD"), std::string::npos) << U8(Services.GetLastErrorMsg());
  ASSERT_GE(Parent->CreateIndex(u"IxKod", u"KOD", true, 0, {}), 0);
  ASSERT_EQ(T->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  auto IndexNames = [](TTdbBaseTable& Table) {
    std::vector<std::string> Names;
    for (int16_t No = 0; No <= Table.GetLastIndexNo(); ++No)
      if (Table.GetIndexFile(TTdbIndexNo(No))) Names.push_back(U8(Table.GetIndexFile(TTdbIndexNo(No))->GetName()));
    return Names;
  };
  const std::vector<std::string> Expected{"sys_Inr", "sys_In1", "sys_FKCsaladja"};
  EXPECT_EQ(IndexNames(*T), Expected);
  EXPECT_EQ(T->GetIdIndexNo(), T->GetInrIndexNo());

  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  std::vector<int32_t> Ids;
  for (auto Name : {u"Kamilla", u"Zsálya", u"Menta"}) {
    ASSERT_EQ(T->InitRecord(R.data(), true), 0) << U8(Services.GetLastErrorMsg());
    T->SetAsStringW(R.data(), 2, Name);
    ASSERT_GT(T->AppendRecord(R.data(), nullptr), 0) << U8(Services.GetLastErrorMsg());
    int32_t Id = 0;
    ASSERT_TRUE(T->GetRecordId(R.data(), Id));
    Ids.push_back(Id);
  }
  EXPECT_EQ(T->FindRecordId(Ids[1]), 2);
  ASSERT_EQ(T->DeleteRecord(nullptr, 1), 0);
  EXPECT_EQ(T->FindRecordId(Ids[2]), 1);  // the moved record is found at its new number
  EXPECT_EQ(T->FindRecordId(Ids[0]), 0);
  ExpectClean(*T);
  T->Close();

  // A fresh open finds the indexes it made; a missing parent is refused unless forced.
  TTdbPageManager Fresh;
  auto Back = Define_(Services, Fresh);
  ASSERT_EQ(Back->Open(false), 0);
  ASSERT_EQ(Back->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(IndexNames(*Back), Expected);
  EXPECT_EQ(Back->FindRecordId(Ids[1]), 2);
  Back->Close();
  ParentKnown = false;
  auto Orphan = Define_(Services, Fresh);
  ASSERT_EQ(Orphan->Open(false), 0);
  EXPECT_EQ(Orphan->Setup(false), -184);
  EXPECT_EQ(Orphan->Setup(true), 0);
  TRelationList::RemoveRelation(TRelationList::CalcRltnHdl(1, 7));
}

// Column definitions: each limit of the table level refused with its own code and
// text, and nothing added by a refusal.
TEST(BaseTableColumns, EveryLimitHasItsCode) {
  TTdbServices S{1};
  TTdbPageManager Pm;
  TdwOSFileSystem Fs;
  const std::u16string Fifteen = u"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o", Sixteen = Fifteen + u",p";
  const std::u16string Long20 = u"Levél," + std::u16string(20, u'ő'), Long21 = Long20 + u"ő";
  const std::u16string Long40 = std::u16string(40, u'á'), Long41 = Long40 + u"á";
  const struct {
    int16_t Level;
    const char16_t* Name;
    int16_t Type;
    const char16_t* Source;
    const char16_t* Collation;
    uint32_t Options;
    int32_t Size;
    int16_t Result;
    const char* Text;  // part of the message
  } Cases[] = {
      {6, u"LATIN", ctString, u"", u"Hungarian", tcoNullable, 20, 0, ""},
      {6, u"Név két szó", ctString, u"", u"", 0, 20, 0, ""},
      {3, u"Név két szó", ctString, u"", u"", 0, 20, -173, "not a valid identifier"},
      {6, u"1ST", ctInt16, u"", u"", 0, 0, -173, ""},
      {6, u"nev", ctString, u"", u"", 0, 10, -71, "Duplicate identifier \"nev\""},
      {6, u"HOSSZ", ctString, u"", u"", 0, 0, -143, "is zero"},
      {6, u"HOSSZ", ctString, u"", u"", 0, 32765, -117, "String length"},
      {5, u"HOSSZ", ctString, u"", u"", 0, 32000, 0, ""},
      {5, u"HOSSZ", ctString, u"", u"", 0, 32764, -59, "total record size"},
      {3, u"HOSSZ", ctString, u"", u"", 0, 256, -117, "String length"},
      {6, u"SZELES", ctWideString, u"", u"", 0, 16383, -117, "String length"},
      {5, u"RENDEZ", ctString, u"", u"Hungarian", 0, 10, -117, "Collation"},
      {6, u"RENDEZ", ctString, u"", u"Klingon", 0, 10, -138, "Klingon"},
      {6, u"LEIRAS", ctMemo, u"'x'", u"", tcoNullable, 0, -117, "Default value"},
      {3, u"DB", ctInt16, u"1", u"", 0, 0, -117, "Default value"},
      {2, u"NAGY", ctLongInt, u"", u"", 0, 0, -117, "Data type"},
      {6, u"AZON", ctRecordId, u"", u"", 0, 0, -117, "Start value"},
      {6, u"AZON", ctRecordId, u"", u"", 0, 1, 0, ""},
      {6, u"ROKON", ctLink, u"", u"", 0, 0, -65, ""},
      {3, u"IDO", ctTime, u"", u"", 0, 3, -117, "Time precision"},
      {6, u"AR", ctFloat, u"", u"", 0, 255, 0, ""},
      {6, u"AR", ctFloat, u"", u"", 0, 256, -117, "Scale"},  // kept in one byte
      {5, u"RESZ", ctEnum, Fifteen.c_str(), u"", 0, 0, 0, ""},
      {5, u"RESZ", ctEnum, Sixteen.c_str(), u"", 0, 0, -117, "Enum value count"},
      {5, u"RESZ", ctEnum, u"", u"", 0, 16, -117, "Enum value count"},  // "Enum1" to "Enum16"
      {5, u"RESZ", ctEnum, Long20.c_str(), u"", 0, 0, 0, ""},
      {5, u"RESZ", ctEnum, Long21.c_str(), u"", 0, 0, -117, "Enum value length"},
      {6, u"RESZ", ctEnum, u"", u"", 0, 255, 0, ""},
      {6, u"RESZ", ctEnum, u"", u"", 0, 256, -117, "Enum value count"},
      {6, u"RESZ", ctEnum, u"", u"", 0, 0, -117, "Enum value count"},
      {6, u"RESZ", ctEnum, Long40.c_str(), u"", 0, 0, 0, ""},
      {6, u"RESZ", ctEnum, Long41.c_str(), u"", 0, 0, -173, "not a valid identifier"},
  };
  for (const auto& Case : Cases) {
    TTdbBaseTable T(S, Pm, Fs);
    T.SetLevel(Case.Level);
    ASSERT_EQ(T.AddColumn(u"nev", ctString, u"", u"", 0, 10), 0);
    const int16_t Result = T.AddColumn(Case.Name, Case.Type, Case.Source, Case.Collation, Case.Options, Case.Size);
    EXPECT_EQ(Result, Case.Result) << U8(Case.Name) << " at level " << Case.Level;
    if (Result < 0) {
      EXPECT_NE(U8(S.GetLastErrorMsg()).find(Case.Text), std::string::npos) << U8(S.GetLastErrorMsg());
      EXPECT_EQ(T.ColumnDefs().Count(), 1);
    }
  }
  // Time precision as stored, and the tenth indexed link.
  TTdbBaseTable T(S, Pm, Fs);
  T.SetLevel(6);
  for (int32_t Requested : {0, 1, 2, 3, 7}) ASSERT_EQ(T.AddColumn(u"T" + TTdbRelation::Number(Requested), ctTime, u"", u"", 0, Requested), 0);
  std::vector<const TTdbDataType*> Stored;  // types are shared, one per precision
  for (int32_t I = 0; I < 5; ++I) Stored.push_back(T.ColumnDefs().GetColumnDef(I)->GetDataType());
  for (int32_t K = 1; K <= 9; ++K) ASSERT_EQ(T.AddColumn(u"L" + TTdbRelation::Number(K), ctLink, u"@", u"", 0, 0), 0);
  EXPECT_EQ(T.AddColumn(u"L10", ctLink, u"@", u"", 0, 0), -73);
  EXPECT_EQ(T.AddColumn(u"L10", ctLink, u"@", u"", 64, 0), 0);  // without a link index
  T.SetLevel(3);
  EXPECT_EQ(T.AddColumn(u"T9", ctTime, u"", u"", 0, 0), 0);
  EXPECT_EQ(T.ColumnDefs().GetColumnDef(T.ColumnDefs().Count() - 1)->GetDataType()->GetSqlName(),
            Stored[1]->GetSqlName());
  EXPECT_EQ(Stored[0], Stored[3]);  // 0 means 3 from level 4 on
  EXPECT_EQ(Stored[1], Stored[2]);
  EXPECT_NE(Stored[3], Stored[4]);
  // An enumeration's items come from its source list (quotes keep a comma), not as a default value.
  ASSERT_EQ(T.AddColumn(u"RESZ", ctEnum, u"\"Virág, levél\",Gyökér", u"", 0, 0), 0);
  const TTdbColumnDef* Part = T.ColumnDefs().GetColumnDef(T.ColumnDefs().Count() - 1);
  const auto* Items = dynamic_cast<const TTdbEnumType*>(Part->GetDataType());
  ASSERT_NE(Items, nullptr);
  ASSERT_EQ(Items->GetItemCount(), 2);
  EXPECT_EQ(U8(Items->GetItems()[0].Name), "Virág, levél");
  EXPECT_EQ(Part->GetCalculationSource(), u"");
}

// A record posted with its own id moves the counter past it in the file, so that
// later ids, in this open and the next, never repeat a stored one; a lower id and a
// cancelled reservation that is not the last one leave the counter alone.
TEST_P(BaseTableTest, ExplicitRecordIdsMoveTheStoredCounter) {
  auto Make = [&](TTdbServices& S, TTdbPageManager& Pm) { return DefineIdTable(S, Pm, "Azonositok.tdbt"); };
  auto T = Make(Services, Manager);
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(T->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  auto NextAuto = [&](TTdbBaseTable& Table) {
    EXPECT_EQ(Table.InitRecord(R.data(), true), 0) << U8(Services.GetLastErrorMsg());
    int32_t Id = 0;
    EXPECT_TRUE(Table.GetRecordId(R.data(), Id));
    return Id;
  };
  struct Step {
    int32_t Posted;  // 0: take the next id; otherwise post this id
    int32_t Expected;
  };
  const Step Steps[] = {{0, 1}, {10, 10}, {0, 11}, {5, 5}, {0, 12}, {12, 12}, {0, 13}};
  for (const Step& S : Steps) {
    int32_t Id = S.Posted ? S.Posted : NextAuto(*T);
    EXPECT_EQ(Id, S.Expected) << "posted " << S.Posted;
    T->SetRecordId(R.data(), Id);
    ASSERT_GT(T->AppendRecord(R.data(), nullptr), 0) << U8(Services.GetLastErrorMsg());
    if (S.Posted) {
      ASSERT_EQ(T->AdjustRecordId(R.data()), 0) << U8(Services.GetLastErrorMsg());
    }
  }
  EXPECT_EQ(T->ReadNextRecordId(), 14);
  EXPECT_EQ(T->CancelAutoNum(11), 0);
  EXPECT_EQ(T->ReadNextRecordId(), 14);
  T->Close();

  TTdbPageManager Fresh;
  auto Back = Make(Services, Fresh);
  ASSERT_EQ(Back->Open(false), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(Back->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(NextAuto(*Back), 14);
  EXPECT_EQ(Back->CancelAutoNum(14), 0);
  EXPECT_EQ(NextAuto(*Back), 14);
  Back->Close();
}

// The last id a record can hold is 2147483647: posting it leaves the stored counter
// there instead of wrapping it to a negative id, and from then on no id is handed
// out, in this open or the next; the record keeps its id.
TEST_P(BaseTableTest, TheLastRecordIdNeverWrapsTheCounter) {
  auto T = DefineIdTable(Services, Manager, "Utolso.tdbt");
  ASSERT_EQ(T->NewFile(), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(T->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  std::vector<uint8_t> R(static_cast<size_t>(T->GetRecordSize()));
  for (int32_t Posted : {INT32_MAX - 1, INT32_MAX, INT32_MAX}) {
    T->SetRecordId(R.data(), Posted);
    ASSERT_GT(T->AppendRecord(R.data(), nullptr), 0) << U8(Services.GetLastErrorMsg());
    ASSERT_EQ(T->AdjustRecordId(R.data()), 0) << U8(Services.GetLastErrorMsg());
    EXPECT_EQ(T->ReadNextRecordId(), INT32_MAX) << "after " << Posted;
  }
  EXPECT_EQ(T->InitRecord(R.data(), true), -43);
  EXPECT_EQ(T->CancelAutoNum(INT32_MAX), 0);
  EXPECT_EQ(T->ReadNextRecordId(), INT32_MAX);
  T->Close();

  TTdbPageManager Fresh;
  auto Back = DefineIdTable(Services, Fresh, "Utolso.tdbt");
  ASSERT_EQ(Back->Open(false), 0) << U8(Services.GetLastErrorMsg());
  ASSERT_EQ(Back->Setup(false), 0) << U8(Services.GetLastErrorMsg());
  EXPECT_EQ(Back->ReadNextRecordId(), INT32_MAX);
  EXPECT_EQ(Back->InitRecord(R.data(), true), -43);
  EXPECT_EQ(Back->ReadRecord(2, R.data()), 0);
  int32_t Id = 0;
  EXPECT_TRUE(Back->GetRecordId(R.data(), Id));
  EXPECT_EQ(Id, INT32_MAX);
  Back->Close();
}

INSTANTIATE_TEST_SUITE_P(Databases, BaseTableTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace tdb
