// Tables whose records live in a B+ tree keyed by record id, in a directory database
// and inside a single-file one: which tables get the organisation (read back from
// page 0), record numbers that are ids and survive deletions without moves, index
// entries under those numbers, a duplicate id refused without a trace, a random run
// compared with a model and read back by a fresh open and by another process that
// then adds records of its own, and a damaged tree reported by the table's check.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../storage/tests/CompoundTestSupport.h"
#include "TdbBPlusDataFile.h"
#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "dwCompoundFile.h"

namespace tdb {
namespace {

using compoundtest::RunInChild;
using compoundtest::ScratchDir;

std::string U8(const std::u16string& S) { return TdbUtf16ToUtf8(S); }

void Require(bool Condition, const std::string& What) {
  if (!Condition) throw std::runtime_error(What);
}

// One process's view of the herb table: an id, a name, a description memo, and an
// index on the name. The container (when there is one) is this session's own.
class Session {
 public:
  Session(const ScratchDir& Dir, bool Container, int32_t Station, TTdbIsolationLevel Isolation = tilNone)
      : FDir(Dir), FInContainer(Container) {
    Services.SetStation(Station);
    Services.SetIsolationLevel(Isolation);
    Services.SetLockingTimeout(8000);
    // Durability against a power loss is not what these tests are about, and a
    // synced change per record would make them slow.
    Os.SetSynchronous(false);
    if (Container) {
      FContainer = std::make_unique<TdwCompoundFileIntf>(Dir.File16("Gyogy.tdbd"));
      if (!Os.FileExists(Dir.File16("Gyogy.tdbd"))) FContainer->NewFile();
      FContainer->SetSynchronous(false);
      FContainer->Open();
    }
  }
  ~Session() {
    Table.reset();
    if (FContainer) FContainer->Close();
  }
  TdwFileSystem& Files() { return FContainer ? static_cast<TdwFileSystem&>(*FContainer) : Os; }
  std::u16string Name(const std::string& File) const {
    return FInContainer ? TdbUtf8ToUtf16(File) : FDir.File16(File);
  }
  std::unique_ptr<TTdbBaseTable> Define(const std::u16string& FirstColumn) {
    auto T = std::make_unique<TTdbBaseTable>(Services, Manager, Files());
    T->SetFileName(Name("Fuvek.tdbt"));
    T->SetLevel(6);
    T->SetCollationName(u"Hungarian");
    T->GetCryptor().SetEncryptionMethod(emRijndael);
    T->GetCryptor().SetKey(u"Menta-Ánizs-4");
    if (!FirstColumn.empty()) {
      T->ColumnDefs().Add(FirstColumn, TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
      T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
          u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"Hungarian", 6), tcoNullable, u""));
      T->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
          u"LEIRAS", TTdbDataType::GetStringType(ctMemo, true, 0, u"Hungarian", 6), tcoNullable, u""));
    }
    return T;
  }
  void Create(const std::u16string& FirstColumn = u"_XXX") {
    Table = Define(FirstColumn);
    Require(Table->NewFile() == 0, "create: " + U8(Services.GetLastErrorMsg()));
    Require(Table->CreateIndex(u"IxNev", u"NEV", false, 0, {}) >= 0, "index: " + U8(Services.GetLastErrorMsg()));
  }
  int16_t Open() {
    Table = Define(u"");
    Table->SetRights(15);
    Table->SetLockFileSystem(&Os, FDir.File16(FInContainer ? "Gyogy!Fuvek" : "Fuvek"));
    int16_t Result = Table->Open(false);
    if (Result == 0) Result = Table->Setup(false);
    return Result;
  }
  TTdbBaseTable& T() { return *Table; }

  // Appends a herb with the next id (or Id when given); its record number.
  int32_t Append(const std::u16string& Herb, int32_t Id = 0) {
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    if (Table->InitRecord(R.data(), Id == 0) < 0) return -1;
    if (Id) Table->SetRecordId(R.data(), Id);
    Table->SetAsStringW(R.data(), 2, Herb);
    TTdbBlobDataList Values{{3, TTdbCodePage::Get(1250).FromUnicode(u"Leírás: " + Herb), {}}};
    return Table->AppendRecord(R.data(), &Values);
  }
  int16_t Rename(int32_t RecNo, const std::u16string& Herb) {
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    int16_t Result = Table->ReadRecord(RecNo, R.data());
    if (Result < 0) return Result;
    Table->SetAsStringW(R.data(), 2, Herb);
    TTdbBlobDataList Values{{3, TTdbCodePage::Get(1250).FromUnicode(u"Leírás: " + Herb), {}}};
    return Table->ReplaceRecord(R.data(), nullptr, &Values, RecNo);
  }

  // Id -> name, walked in physical order; each record's id is its number and its
  // memo matches its name.
  std::map<int32_t, std::u16string> Scan() {
    std::map<int32_t, std::u16string> Out;
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    int32_t Last = INT32_MIN;
    for (int32_t N = Table->GetFirstRecordNo(); N > 0; N = Table->GetNextRecordNo(N)) {
      EXPECT_GT(N, Last) << "physical order is id order";
      Last = N;
      EXPECT_EQ(Table->ReadRecord(N, R.data()), 0) << N;
      int32_t Id = 0;
      EXPECT_TRUE(Table->GetRecordId(R.data(), Id));
      EXPECT_EQ(Id, N);
      const std::u16string Herb = Table->GetAsStringW(R.data(), 2);
      std::u16string Memo;
      EXPECT_EQ(Table->ReadRecordMemoString(R.data(), 3, -1, false, Memo), 0);
      EXPECT_EQ(Memo, u"Leírás: " + Herb) << N;
      Out[N] = Herb;
      if (Out.size() > size_t(Table->GetRecordCount()) + 1) break;
    }
    EXPECT_EQ(Out.size(), size_t(Table->GetRecordCount()));
    return Out;
  }
  // Index order: (name, record number) pairs.
  std::vector<std::pair<std::u16string, int32_t>> Walk() {
    std::vector<std::pair<std::u16string, int32_t>> Out;
    std::vector<uint8_t> R(static_cast<size_t>(Table->GetRecordSize()));
    TTdbLongIndexInfo Info;
    for (bool Ok = Table->FindFirstIndexInfo(0, Info); Ok; Ok = Table->FindNextIndexInfo(0, Info)) {
      EXPECT_EQ(Table->ReadRecord(Info.DateiVerweis, R.data()), 0);
      Out.emplace_back(Table->GetAsStringW(R.data(), 2), Info.DateiVerweis);
    }
    return Out;
  }
  std::string Defects() {
    std::string Out;
    for (const std::u16string& D : Table->CheckTable()) Out += U8(D) + "\n";
    return Out;
  }
  // The first four bytes of the table's file, read past the engine's own classes.
  uint32_t Magic() {
    const int32_t H = Files().OpenFile(Name("Fuvek.tdbt"), fmOpenRead | fmShareDenyNone);
    uint8_t B[4] = {};
    EXPECT_EQ(Files().FileRead(H, 0, B, 4), 4);
    Files().CloseFile(H);
    return uint32_t(B[0] | B[1] << 8 | B[2] << 16 | uint32_t(B[3]) << 24);
  }

  TTdbServices Services{1};
  TTdbPageManager Manager;
  TdwOSFileSystem Os;
  std::unique_ptr<TTdbBaseTable> Table;

 private:
  const ScratchDir& FDir;
  bool FInContainer;
  std::unique_ptr<TdwCompoundFileIntf> FContainer;
};

// The index entries a model gives, and a walk, as sorted lists of (name, number):
// the walk's own order is the table check's business.
using TEntries = std::vector<std::pair<std::u16string, int32_t>>;
TEntries Entries(const std::map<int32_t, std::u16string>& Model) {
  TEntries Out;
  for (const auto& [Id, Herb] : Model) Out.emplace_back(Herb, Id);
  std::sort(Out.begin(), Out.end());
  return Out;
}
TEntries Entries(TEntries Walked) {
  std::sort(Walked.begin(), Walked.end());
  return Walked;
}

class BPlusTableTest : public ::testing::TestWithParam<bool> {
 protected:
  ScratchDir Dir;
};

TEST_P(BPlusTableTest, OnlyATableLedByTheIdColumnIsOrganisedAsATree) {
  struct Case {
    std::u16string FirstColumn;
    uint32_t Magic;
  };
  for (const Case& C : {Case{u"_XXX", TTdbDataFile::KBPlusMagic}, Case{u"_xxx", TTdbDataFile::KBPlusMagic},
                        Case{u"AZON", TTdbDataFile::KMagic}}) {
    ScratchDir Own;
    Session S(Own, GetParam(), 1);
    S.Create(C.FirstColumn);
    EXPECT_EQ(S.Magic(), C.Magic) << U8(C.FirstColumn);
    EXPECT_EQ(S.T().CanRealDelete(), C.Magic == TTdbDataFile::KBPlusMagic);
  }
  // Asked directly, the tree refuses a table whose first column is not the id.
  Session S(Dir, GetParam(), 1);
  auto T = S.Define(u"_XXX");
  TTdbTableStructure Structure;
  Structure.Capacity = 1000;
  Structure.ColumnDefs.Add(TTdbColumnDef::CreateStringColumnDef(
      u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"Hungarian", 6), tcoNullable, u""));
  auto Storage = std::make_unique<TTdbClientStorage>(S.Manager, S.Files(), 1, nullptr);
  Storage->SetName(S.Name("Mas.tdbt"));
  TTdbBPlusDataFile File(S.Services, std::move(Storage));
  EXPECT_EQ(File.NewFile(6, T->GetCryptor(), Structure), -117);
  EXPECT_NE(U8(S.Services.GetLastErrorMsg()).find("First column must be a record id"), std::string::npos)
      << U8(S.Services.GetLastErrorMsg());
  EXPECT_FALSE(S.Files().FileExists(S.Name("Mas.tdbt")));
}

TEST_P(BPlusTableTest, RecordNumbersAreIdsAndSurviveDeletionsAndAFreshOpen) {
  std::map<int32_t, std::u16string> Model;
  {
    Session S(Dir, GetParam(), 1);
    S.Create();
    std::mt19937 Random(7);
    const std::u16string Herbs[] = {u"Kamilla", u"Ánizs", u"Zsálya", u"Citromfű", u"Bazsalikom", u"Édesgyökér"};
    for (int Op = 0; Op < 600; ++Op) {
      const std::u16string Herb = Herbs[Random() % 6] + u" " + TTdbRelation::Number(int32_t(Random() % 500));
      const uint32_t Kind = Random() % 10;
      if (Kind < 6 || Model.size() < 5) {
        const int32_t RecNo = S.Append(Herb);
        ASSERT_GT(RecNo, 0) << U8(S.Services.GetLastErrorMsg());
        ASSERT_EQ(Model.count(RecNo), 0u) << "a fresh id";
        Model[RecNo] = Herb;
      } else {
        auto At = Model.begin();
        std::advance(At, Random() % Model.size());
        if (Kind < 8) {
          ASSERT_EQ(S.Rename(At->first, Herb), 0) << U8(S.Services.GetLastErrorMsg());
          At->second = Herb;
        } else {
          ASSERT_EQ(S.T().DeleteRecord(nullptr, At->first), 0) << U8(S.Services.GetLastErrorMsg());
          std::vector<uint8_t> R(static_cast<size_t>(S.T().GetRecordSize()));
          EXPECT_EQ(S.T().ReadRecord(At->first, R.data()), -TdbErrRecordNotFound);
          Model.erase(At);
        }
      }
    }
    // Ids beyond the count: numbers are not positions.
    ASSERT_GT(Model.rbegin()->first, int32_t(Model.size()));
    EXPECT_EQ(S.Scan(), Model);
    EXPECT_EQ(Entries(S.Walk()), Entries(Model));
    // A second record with a stored id is refused and leaves nothing behind.
    const int32_t Taken = Model.begin()->first;
    EXPECT_EQ(S.Append(u"Másolat", Taken), -30);
    EXPECT_EQ(S.T().DeleteRecord(nullptr, Model.rbegin()->first + 1), -TdbErrRecordNotFound);
    EXPECT_EQ(S.Defects(), "");
    ASSERT_EQ(S.T().Close(), 0);
  }
  Session Fresh(Dir, GetParam(), 2);
  ASSERT_EQ(Fresh.Open(), 0) << U8(Fresh.Services.GetLastErrorMsg());
  EXPECT_TRUE(Fresh.T().CanRealDelete());
  EXPECT_EQ(Fresh.T().GetRecordCount(), int32_t(Model.size()));
  EXPECT_EQ(Fresh.Scan(), Model);
  EXPECT_EQ(Entries(Fresh.Walk()), Entries(Model));
  EXPECT_EQ(Fresh.T().GetLastRecordNo(), Model.rbegin()->first);
  EXPECT_EQ(Fresh.Defects(), "");
}

// A walk in either direction that changes the table as it goes (the record it stands
// on, its neighbour, a new one at the end) still answers, at every step, the nearest
// record beyond the one it stood on, and reads it as written.
TEST_P(BPlusTableTest, AWalkThatChangesTheTableAsItGoesAnswersTheNearestRecord) {
  Session S(Dir, GetParam(), 1);
  S.Create();
  std::map<int32_t, std::u16string> Model;
  for (int32_t I = 0; I < 400; ++I) {
    const std::u16string Herb = u"Menta " + TTdbRelation::Number(I);
    const int32_t RecNo = S.Append(Herb);
    ASSERT_GT(RecNo, 0) << U8(S.Services.GetLastErrorMsg());
    Model[RecNo] = Herb;
  }
  std::mt19937 Random(11);
  std::vector<uint8_t> R(static_cast<size_t>(S.T().GetRecordSize()));
  for (bool Forward : {true, false}) {
    SCOPED_TRACE(Forward ? "forward" : "backward");
    int32_t Steps = 0;
    for (int32_t N = Forward ? S.T().GetFirstRecordNo() : S.T().GetLastRecordNo(); N > 0; ++Steps) {
      ASSERT_LT(Steps, 1000) << "the walk does not end";
      ASSERT_EQ(S.T().ReadRecord(N, R.data()), 0) << N;
      ASSERT_EQ(S.T().GetAsStringW(R.data(), 2), Model.at(N)) << N;
      auto Beyond = Forward ? Model.upper_bound(N) : Model.lower_bound(N);
      switch (Random() % 6) {
        case 0:
          ASSERT_EQ(S.T().DeleteRecord(nullptr, N), 0) << U8(S.Services.GetLastErrorMsg());
          Model.erase(N);
          break;
        case 1:
          ASSERT_EQ(S.Rename(N, u"Zsálya " + TTdbRelation::Number(N)), 0) << U8(S.Services.GetLastErrorMsg());
          Model[N] = u"Zsálya " + TTdbRelation::Number(N);
          break;
        case 2:
          if (Forward ? Beyond != Model.end() : Beyond != Model.begin()) {
            const int32_t Neighbour = Forward ? Beyond->first : std::prev(Beyond)->first;
            ASSERT_EQ(S.T().DeleteRecord(nullptr, Neighbour), 0) << U8(S.Services.GetLastErrorMsg());
            Model.erase(Neighbour);
          }
          break;
        case 3: {
          const int32_t Added = S.Append(u"Kamilla");
          ASSERT_GT(Added, 0) << U8(S.Services.GetLastErrorMsg());
          Model[Added] = u"Kamilla";
          break;
        }
        default: break;  // a plain step
      }
      Beyond = Forward ? Model.upper_bound(N) : Model.lower_bound(N);
      const int32_t Expected = Forward ? (Beyond == Model.end() ? -TdbErrRecordNotFound : Beyond->first)
                                       : (Beyond == Model.begin() ? -TdbErrRecordNotFound : std::prev(Beyond)->first);
      const int32_t Next = Forward ? S.T().GetNextRecordNo(N) : S.T().GetPrevRecordNo(N);
      ASSERT_EQ(Next, Expected) << "after " << N;
      N = Next;
    }
  }
  EXPECT_EQ(S.Scan(), Model);
  EXPECT_EQ(Entries(S.Walk()), Entries(Model));
  EXPECT_EQ(S.Defects(), "");
}

// Records by id as text for another process ("id=name;" each), and back.
std::string ModelText(const std::map<int32_t, std::u16string>& Model) {
  std::string Text;
  for (const auto& [Id, Name] : Model) Text += std::to_string(Id) + "=" + U8(Name) + ";";
  return Text;
}
std::map<int32_t, std::u16string> ModelFromText(const std::string& Text) {
  std::map<int32_t, std::u16string> Model;
  for (size_t At = 0, End; (End = Text.find(';', At)) != std::string::npos; At = End + 1) {
    const size_t Eq = Text.find('=', At);
    Model[std::stoi(Text.substr(At, Eq - At))] = TdbUtf8ToUtf16(Text.substr(Eq + 1, End - Eq - 1));
  }
  return Model;
}

// A child's view of the test's table: its parent's directory and kind of database.
proctest::TArgs TableArgs(const ScratchDir& Dir, bool Container, proctest::TArgs More = {}) {
  More.push_back(Dir.Pass());
  More.push_back({"container", Container ? "1" : "0"});
  return More;
}

// Another process opens the table this one holds open, reads what this one wrote and
// adds and deletes records; a fresh open here sees both processes' work.
TEST_P(BPlusTableTest, AnotherProcessReadsAndChangesTheTree) {
  std::map<int32_t, std::u16string> Model;
  Session A(Dir, GetParam(), 1);
  A.Create();
  ASSERT_EQ(A.T().Close(), 0);
  ASSERT_EQ(A.Open(), 0) << U8(A.Services.GetLastErrorMsg());
  for (int I = 0; I < 150; ++I) {
    const std::u16string Herb = u"Menta " + TTdbRelation::Number(I * 7 % 150);
    const int32_t RecNo = A.Append(Herb);
    ASSERT_GT(RecNo, 0) << U8(A.Services.GetLastErrorMsg());
    Model[RecNo] = Herb;
  }
  ASSERT_EQ(A.T().Flush(0), 0);
  const std::map<int32_t, std::u16string> Written = Model;
  ASSERT_EQ(RunInChild(
                [] {
              const ScratchDir Dir = ScratchDir::OfParent();
              Session B(Dir, proctest::Arg("container") == "1", 2);
              Require(B.Open() == 0, "open B: " + U8(B.Services.GetLastErrorMsg()));
              Require(B.Scan() == ModelFromText(proctest::Arg("written")), "the other process's records");
              for (int I = 0; I < 200; ++I)
                Require(B.Append(u"Fű " + TTdbRelation::Number(I)) > 0, "append: " + U8(B.Services.GetLastErrorMsg()));
              for (int32_t Id = 2; Id <= 150; Id += 3)
                Require(B.T().DeleteRecord(nullptr, Id) == 0, "delete: " + U8(B.Services.GetLastErrorMsg()));
              Require(B.T().Flush(0) == 0, "flush");
                },
                TableArgs(Dir, GetParam(), {{"written", ModelText(Written)}})),
            0);
  for (int I = 0; I < 200; ++I) Model[151 + I] = u"Fű " + TTdbRelation::Number(I);
  for (int32_t Id = 2; Id <= 150; Id += 3) Model.erase(Id);
  A.T().CheckUpdate();
  EXPECT_EQ(A.Scan(), Model);
  A.T().Close();
  Session Fresh(Dir, GetParam(), 3);
  ASSERT_EQ(Fresh.Open(), 0) << U8(Fresh.Services.GetLastErrorMsg());
  EXPECT_EQ(Fresh.Scan(), Model);
  EXPECT_EQ(Entries(Fresh.Walk()), Entries(Model));
  EXPECT_EQ(Fresh.Defects(), "");
}

// Two sessions of one process, each with a page manager of its own, take turns at
// growing and thinning the tree: each must read the tree's header (root, height,
// page count) as the other left it, never as it last saw it, or its walk misses
// records and its writes land on pages the other has used.
TEST_P(BPlusTableTest, TwoPageManagersTakeTurnsAtTheTree) {
  std::map<int32_t, std::u16string> Model;
  Session A(Dir, GetParam(), 1);
  A.Create();
  ASSERT_EQ(A.T().Close(), 0);
  ASSERT_EQ(A.Open(), 0) << U8(A.Services.GetLastErrorMsg());
  Session B(Dir, GetParam(), 2);
  ASSERT_EQ(B.Open(), 0) << U8(B.Services.GetLastErrorMsg());
  EXPECT_TRUE(B.Scan().empty());  // B has read the empty tree's header
  std::mt19937 Random(5);
  for (int Round = 0; Round < 6; ++Round) {
    Session& W = Round % 2 ? B : A;
    Session& R = Round % 2 ? A : B;
    SCOPED_TRACE("round " + std::to_string(Round));
    for (int I = 0; I < 200; ++I) {
      const std::u16string Herb = u"Zsálya " + TTdbRelation::Number(int32_t(Random() % 1000));
      const int32_t RecNo = W.Append(Herb);
      ASSERT_GT(RecNo, 0) << U8(W.Services.GetLastErrorMsg());
      Model[RecNo] = Herb;
    }
    std::vector<int32_t> Ids;
    for (const auto& [Id, Herb] : Model) Ids.push_back(Id);
    std::shuffle(Ids.begin(), Ids.end(), Random);
    for (size_t I = 0; I < Ids.size() / 3; ++I) {
      ASSERT_EQ(W.T().DeleteRecord(nullptr, Ids[I]), 0) << U8(W.Services.GetLastErrorMsg());
      Model.erase(Ids[I]);
    }
    R.T().CheckUpdate();
    ASSERT_EQ(R.Scan(), Model);
    ASSERT_EQ(Entries(R.Walk()), Entries(Model));
  }
  A.T().Close();
  B.T().Close();
  Session Fresh(Dir, GetParam(), 3);
  ASSERT_EQ(Fresh.Open(), 0) << U8(Fresh.Services.GetLastErrorMsg());
  EXPECT_EQ(Fresh.Scan(), Model);
  EXPECT_EQ(Fresh.Defects(), "");
}

// A transaction's appends, replaces and deletions are taken back by its undo, and by
// the next open after its process was killed; the ids come back under their numbers.
TEST_P(BPlusTableTest, UndoAndAKilledTransactionRestoreTheTree) {
  std::map<int32_t, std::u16string> Before;
  {
    Session S(Dir, GetParam(), 1);
    S.Create();
    for (int I = 0; I < 40; ++I) {
      const std::u16string Herb = u"Zsálya " + TTdbRelation::Number(I);
      Before[S.Append(Herb)] = Herb;
    }
    ASSERT_EQ(S.T().Close(), 0);
  }
  auto Change = [](Session& S) {
    Require(S.Append(u"Kakukkfű") > 0, "append");
    Require(S.Rename(7, u"Levendula") == 0, "rename");
    for (int32_t Id : {3, 20, 40}) Require(S.T().DeleteRecord(nullptr, Id) == 0, "delete");
    Require(S.Append(u"Orbáncfű") > 0, "append");
  };
  {
    Session S(Dir, GetParam(), 2, tilReadCommited);
    ASSERT_EQ(S.Open(), 0) << U8(S.Services.GetLastErrorMsg());
    Change(S);
    ASSERT_NE(S.Scan(), Before);
    ASSERT_EQ(S.T().UndoModifications(), 0) << U8(S.Services.GetLastErrorMsg());
    EXPECT_EQ(S.Scan(), Before);
    EXPECT_EQ(S.Defects(), "");
  }
  compoundtest::Signal Written;
  compoundtest::Child Victim(
      [] {
        const ScratchDir Dir = ScratchDir::OfParent();
        Session S(Dir, proctest::Arg("container") == "1", 3, tilRepeatableRead);
        Require(S.Open() == 0, "open");
        proctest::ArgFunction<void(Session&)>("change")(S);
        Require(S.T().Flush(0) == 0, "flush");
        compoundtest::Signal("Written").Post();
        pause();
      },
      TableArgs(Dir, GetParam(), {Written.Pass("Written"), proctest::FunctionArg("change", +Change)}));
  ASSERT_TRUE(Written.Wait());
  kill(Victim.Pid(), SIGKILL);
  Victim.Join();
  Session Next(Dir, GetParam(), 4);
  ASSERT_EQ(Next.Open(), 0) << U8(Next.Services.GetLastErrorMsg());
  EXPECT_EQ(Next.Scan(), Before);
  EXPECT_EQ(Entries(Next.Walk()), Entries(Before));
  EXPECT_EQ(Next.Defects(), "");
}

// A directory database: the tree's root page is damaged behind the engine's back
// (its item count made impossible). Opening the table reports the damage with the
// file's name (95), as a damaged index would be, instead of walking it.
TEST(BPlusTableDamage, ADamagedTreeIsAnErrorNamingTheFile) {
  ScratchDir Dir;
  {
    Session S(Dir, false, 1);
    S.Create();
    for (int I = 0; I < 200; ++I) ASSERT_GT(S.Append(u"Kamilla " + TTdbRelation::Number(I)), 0);
    ASSERT_EQ(S.T().Close(), 0);
  }
  const std::string File = Dir.File("Fuvek.tdbt");
  std::vector<uint8_t> Bytes = compoundtest::ReadAll(File);
  ASSERT_EQ(Bytes.size() % 4096, 0u);
  // The root's page number is in the tree header after the data file's 11 bytes.
  const size_t Root = size_t(Bytes[17] | Bytes[18] << 8 | Bytes[19] << 16 | Bytes[20] << 24);
  ASSERT_GT(Root, 0u);
  ASSERT_LE((Root + 1) * 4096, Bytes.size());
  Bytes[(Root + 1) * 4096 - 2] = 0xFF;  // the last 16 bits of a page: its item count
  Bytes[(Root + 1) * 4096 - 1] = 0x7F;
  compoundtest::WriteAll(File, Bytes);
  Session S(Dir, false, 2);
  EXPECT_EQ(S.Open(), -95);
  EXPECT_NE(U8(S.Services.GetLastErrorMsg()).find("Fuvek.tdbt"), std::string::npos) << U8(S.Services.GetLastErrorMsg());
}

INSTANTIATE_TEST_SUITE_P(Databases, BPlusTableTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace tdb
