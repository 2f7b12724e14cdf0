// `tdb table` run as a separate process over tables this test writes through the
// engine, in a directory database (with a file name in other case than asked) and
// in a single-file database: the listing, the description, dumps in physical and
// index order, a clean check, and one-line failures with a non-zero status for a
// wrong password, a missing memo file and an index that lost an entry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TdbBaseTable.h"
#include "TdbCodePage.h"
#include "TdbCommon.h"
#include "dwCompoundFile.h"

namespace {

using namespace tdb;

// Out and Err are kept apart because the tests expect listings and dumps on standard output and
// failures alone on standard error.
struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Counts newline characters, so a one-line message ending in '\n' counts 1, and a message without
// a final newline counts 0.
int CountLines(const std::string& Text) { return int(std::count(Text.begin(), Text.end(), '\n')); }

// The parameter chooses the database kind: true for a single-file container (a .tdbd compound
// file), false for a directory holding one file per table part.
class CmdTable : public ::testing::TestWithParam<bool> {
 protected:
  // mkdtemp makes a fresh directory per test; in single-file mode the container is created and
  // opened here and stays open while WriteTable writes into it.
  void SetUp() override {
    char Dir[] = "/tmp/tdbtableXXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    FDir = Dir;
    if (GetParam()) {
      FDb = FDir + "/Gyogy.tdbd";
      FContainer = std::make_unique<TdwCompoundFileIntf>(TdbUtf8ToUtf16(FDb));
      FContainer->NewFile();
      FContainer->Open();
    } else {
      FDb = FDir + "/db";
      std::filesystem::create_directory(FDb);
    }
    WriteTable();
  }
  // The table is released before the container is closed because it works through the container's
  // file system.
  void TearDown() override {
    FTable.reset();
    if (FContainer) FContainer->Close();
    std::filesystem::remove_all(FDir);
  }
  // The returned reference is held by each table made from it, so a container must outlive those
  // tables.
  TdwFileSystem& FileSystem() { return FContainer ? static_cast<TdwFileSystem&>(*FContainer) : FOs; }
  // Inside a container a file is named by its bare name; in a directory database it is a path
  // below FDb.
  std::u16string Name(const std::string& File) {
    return TdbUtf8ToUtf16(FContainer ? File : FDb + "/" + File);
  }

  // Herbs with a description memo and a picture, an index on the name.
  void WriteTable() {
    FTable = std::make_unique<TTdbBaseTable>(FServices, FManager, FileSystem());
    // The file is stored in upper case, while the tests ask for it as "noveny", "NOVENY" and
    // "noveny.tdbt".
    FTable->SetFileName(Name("NOVENY.TDBT"));
    FTable->SetCollationName(u"Hungarian");
    FTable->GetCryptor().SetEncryptionMethod(emRijndael);
    // The tool must then be given --password titok to read the table.
    FTable->GetCryptor().SetKey(u"titok");
    auto Text = [](int16_t Code, int32_t Length) {
      return TTdbDataType::GetStringType(Code, true, Length, u"Hungarian", 6);
    };
    // Columns are numbered from 1 in the order added: NEV is 1, LEIRAS 2 and KEP 3, the numbers
    // used by SetAsStringW and the blob list below.
    FTable->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"NEV", Text(ctString, 20), tcoNullable, u""));
    FTable->ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(u"LEIRAS", Text(ctMemo, 0), tcoNullable, u""));
    FTable->ColumnDefs().Add(u"KEP", TTdbDataType::GetDataType(ctBlob, true, 6), tcoNullable);
    ASSERT_EQ(FTable->NewFile(), 0) << TdbUtf16ToUtf8(FServices.GetLastErrorMsg());
    ASSERT_GE(FTable->CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
    // Records are appended as Zsálya, Árnika, Kamilla; a physical dump keeps this order, while the
    // Hungarian index puts Árnika first and Zsálya last.
    for (const std::u16string Herb : {u"Zsálya", u"Árnika", u"Kamilla"}) {
      std::vector<uint8_t> R(static_cast<size_t>(FTable->GetRecordSize()));
      FTable->InitRecord(R.data(), false);
      FTable->SetAsStringW(R.data(), 1, Herb);
      // The memo holds code page 1250 bytes; the picture holds 100 + Herb.size() bytes, where size
      // counts UTF-16 units: Zsálya 6 gives 106, Kamilla 7 gives 107, the numbers the dumps print.
      TTdbBlobDataList Values{{2, TTdbCodePage::Get(1250).FromUnicode(u"Gyógyhatás: " + Herb), {}},
                              {3, std::string(100 + Herb.size(), 'x'), {}}};
      ASSERT_GT(FTable->AppendRecord(R.data(), &Values), 0);
    }
    ASSERT_EQ(FTable->Flush(0), 0);
    // In a directory database the table is closed here; in a container it stays open until the
    // first Run.
    if (!FContainer) FTable->Close();
  }
  // Runs `tdb table ARGS`; a container is closed by this process first.
  TRun Run(const std::string& Args) {
    // After this FContainer is null, so FileSystem() and Name() then address the OS file system
    // and paths below FDb; tables must be written before the first Run in single-file mode.
    if (FContainer) {
      FTable.reset();
      FContainer->Close();
      FContainer.reset();
    }
    const std::string Out = FDir + "/.out", Err = FDir + "/.err";
    // Arguments go to the shell unquoted; the mkdtemp paths hold no spaces. Each run overwrites
    // .out and .err.
    const std::string Command = std::string(TDB_TOOL_PATH) + " table " + Args + " >" + Out + " 2>" + Err;
    const int Status = std::system(Command.c_str());
    // A child that did not exit normally reports -1.
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ReadFile(Out), ReadFile(Err)};
  }

  // Members are destroyed in reverse order, so FTable goes before the page manager, services,
  // container and OS file system it refers to.
  std::string FDir, FDb;
  TdwOSFileSystem FOs;
  std::unique_ptr<TdwCompoundFileIntf> FContainer;
  TTdbPageManager FManager;
  TTdbServices FServices{1};
  std::unique_ptr<TTdbBaseTable> FTable;
};

TEST_P(CmdTable, ListsDescribesDumpsAndChecks) {
  // The listing shows the stored name NOVENY.TDBT, so `ls` lists files as they are and is not
  // case-folded.
  TRun Ls = Run("ls " + FDb);
  EXPECT_EQ(Ls.Status, 0) << Ls.Err;
  EXPECT_EQ(Ls.Out, "NOVENY.TDBT\n");

  TRun Info = Run("info " + FDb + " noveny --password titok");
  ASSERT_EQ(Info.Status, 0) << Info.Err;
  // Only line prefixes are checked for columns and the index; the rest of those lines may change
  // freely.
  for (const char* Line : {"level\t6\n", "encryption\tRijndael\n", "records\t3\n", "column\tNEV\t", "column\tLEIRAS\t",
                           "column\tKEP\t", "index\tIxNev\tNEV\t"})
    EXPECT_NE(Info.Out.find(Line), std::string::npos) << Line << " in\n" << Info.Out;

  TRun Physical = Run("dump " + FDb + " noveny.tdbt --password titok");
  ASSERT_EQ(Physical.Status, 0) << Physical.Err;
  EXPECT_EQ(Physical.Out,
            "NEV\tLEIRAS\tKEP\n"
            "Zsálya\tGyógyhatás: Zsálya\t106\n"
            "Árnika\tGyógyhatás: Árnika\t106\n"
            "Kamilla\tGyógyhatás: Kamilla\t107\n");
  // Index order follows the Hungarian collation: Árnika, Kamilla, Zsálya.
  TRun Ordered = Run("dump " + FDb + " NOVENY --index IxNev --csv --password titok");
  ASSERT_EQ(Ordered.Status, 0) << Ordered.Err;
  EXPECT_EQ(Ordered.Out,
            "NEV,LEIRAS,KEP\n"
            "Árnika,Gyógyhatás: Árnika,106\n"
            "Kamilla,Gyógyhatás: Kamilla,107\n"
            "Zsálya,Gyógyhatás: Zsálya,106\n");

  // A sound table must pass with status 0 and print nothing on standard error.
  TRun Check = Run("check " + FDb + " noveny --password titok");
  EXPECT_EQ(Check.Status, 0);
  EXPECT_EQ(Check.Err, "");
}

// A table kept in a B+ tree by record id: the dump walks the ids left after a
// deletion, and the check finds nothing wrong.
TEST_P(CmdTable, DumpsAndChecksATableKeptByRecordId) {
  {
    TTdbBaseTable T(FServices, FManager, FileSystem());
    T.SetFileName(Name("FUVEK.TDBT"));
    T.GetCryptor().SetEncryptionMethod(emRijndael);
    T.GetCryptor().SetKey(u"titok");
    // A record-id column first makes the ids the record keys; here NEV is field 2.
    T.ColumnDefs().Add(u"_XXX", TTdbDataType::GetDataType(ctRecordId, false, 6), 0);
    T.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
        u"NEV", TTdbDataType::GetStringType(ctString, true, 20, u"Hungarian", 6), tcoNullable, u""));
    ASSERT_EQ(T.NewFile(), 0) << TdbUtf16ToUtf8(FServices.GetLastErrorMsg());
    ASSERT_GE(T.CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
    // Ids follow append order: Zsálya 1, Árnika 2, Kamilla 3, Menta 4.
    for (const std::u16string Herb : {u"Zsálya", u"Árnika", u"Kamilla", u"Menta"}) {
      std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
      ASSERT_EQ(T.InitRecord(R.data(), true), 0);
      T.SetAsStringW(R.data(), 2, Herb);
      ASSERT_GT(T.AppendRecord(R.data(), nullptr), 0);
    }
    // Deleting id 2 removes Árnika, so the dumps show ids 1, 3 and 4.
    ASSERT_EQ(T.DeleteRecord(nullptr, 2), 0) << TdbUtf16ToUtf8(FServices.GetLastErrorMsg());
    ASSERT_EQ(T.Close(), 0);
  }
  TRun Physical = Run("dump " + FDb + " fuvek --password titok");
  ASSERT_EQ(Physical.Status, 0) << Physical.Err;
  EXPECT_EQ(Physical.Out, "_XXX\tNEV\n1\tZsálya\n3\tKamilla\n4\tMenta\n");
  TRun Ordered = Run("dump " + FDb + " fuvek --index IxNev --password titok");
  ASSERT_EQ(Ordered.Status, 0) << Ordered.Err;
  EXPECT_EQ(Ordered.Out, "_XXX\tNEV\n3\tKamilla\n4\tMenta\n1\tZsálya\n");
  TRun Check = Run("check " + FDb + " fuvek --password titok");
  EXPECT_EQ(Check.Status, 0) << Check.Out << Check.Err;
  EXPECT_EQ(Check.Err, "");
}

TEST_P(CmdTable, FailuresAreOneLineAndNonZero) {
  // A wrong password must give exit status 1 and exactly one line on standard error.
  TRun Wrong = Run("info " + FDb + " noveny --password nem");
  EXPECT_EQ(Wrong.Status, 1);
  EXPECT_EQ(CountLines(Wrong.Err), 1) << Wrong.Err;
  TRun Missing = Run("dump " + FDb + " nincs --password titok");
  EXPECT_EQ(Missing.Status, 1);
  EXPECT_EQ(CountLines(Missing.Err), 1) << Missing.Err;
  // The error names the table that was asked for.
  EXPECT_NE(Missing.Err.find("nincs"), std::string::npos);
}

// A directory database only: the files are changed behind the table's back.
TEST(CmdTableDamage, MissingMemoAndLostIndexEntryAreReported) {
  // This test has no fixture: its own directory and OS file system, and an unenciphered table, so
  // no password is passed.
  char Dir[] = "/tmp/tdbtableXXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  const std::string Db = Dir;
  TdwOSFileSystem Os;
  TTdbPageManager Manager;
  TTdbServices Services{1};
  {
    TTdbBaseTable T(Services, Manager, Os);
    T.SetFileName(TdbUtf8ToUtf16(Db + "/t.tdbt"));
    T.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
        u"NEV", TTdbDataType::GetStringType(ctString, true, 10, u"", 6), tcoNullable, u""));
    T.ColumnDefs().Add(TTdbColumnDef::CreateStringColumnDef(
        u"M", TTdbDataType::GetStringType(ctMemo, true, 0, u"", 6), tcoNullable, u""));
    ASSERT_EQ(T.NewFile(), 0);
    ASSERT_GE(T.CreateIndex(u"IxNev", u"NEV", false, 0, {}), 0);
    // Appended as b, a, c, record 2 holds "a".
    for (const char16_t* Herb : {u"b", u"a", u"c"}) {
      std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
      T.InitRecord(R.data(), false);
      T.SetAsStringW(R.data(), 1, Herb);
      ASSERT_GT(T.AppendRecord(R.data(), nullptr), 0);
    }
    // The entry of record 2 disappears from the index file.
    auto* Index = static_cast<TTdbTableIndex*>(T.GetIndexFile(0));
    std::vector<uint8_t> R(static_cast<size_t>(T.GetRecordSize()));
    // The index entry is rebuilt from record 2's own contents, so the exact key for that record is
    // removed.
    ASSERT_EQ(T.ReadRecord(2, R.data()), 0);
    ASSERT_EQ(Index->File().Loesche_Index(Index->ItemOfRecord(R.data(), 2)), 0);
    T.Close();
  }
  auto Run = [&](const std::string& Args) {
    const std::string Command = std::string(TDB_TOOL_PATH) + " table " + Args + " >" + Db + "/.out 2>" + Db + "/.err";
    const int Status = std::system(Command.c_str());
    return std::make_pair(WEXITSTATUS(Status), ReadFile(Db + "/.err"));
  };
  // A lost entry is reported by index name and record number, with status 1.
  auto [Status, Err] = Run("check " + Db + " t");
  EXPECT_EQ(Status, 1);
  EXPECT_EQ(Err, "t: index IxNev: record not listed 2\n");
  {
    // An empty recovery log beside the table is enough for check to report it as a second line.
    std::ofstream Log(Db + "/t.tdbr");  // a session died within a transaction
  }
  std::tie(Status, Err) = Run("check " + Db + " t");
  EXPECT_EQ(Status, 1);
  EXPECT_EQ(CountLines(Err), 2) << Err;
  EXPECT_NE(Err.find("t.tdbr): the next open for writing takes it back"), std::string::npos) << Err;
  std::filesystem::remove(Db + "/t.tdbr");
  // With the log and the memo file gone, only the missing memo is reported, on one line.
  std::filesystem::remove(Db + "/t.tdbm");
  std::tie(Status, Err) = Run("check " + Db + " t");
  EXPECT_EQ(Status, 1);
  EXPECT_EQ(CountLines(Err), 1) << Err;
  EXPECT_NE(Err.find("t.tdbm"), std::string::npos) << Err;
  std::filesystem::remove_all(Db);
}

// Blobs written out one file per record and column, byte for byte; a directory
// that cannot take them is a one-line failure, not a dump that names files never written.
TEST_P(CmdTable, DumpWritesBlobsIntoFilesOrFails) {
  const std::string Blobs = FDir + "/kepek";
  std::filesystem::create_directory(Blobs);
  // With --blobs the KEP column of record N goes to <dir>/N_KEP.bin and the dump prints that path
  // in its place.
  TRun Dump = Run("dump " + FDb + " noveny --blobs " + Blobs + " --password titok");
  ASSERT_EQ(Dump.Status, 0) << Dump.Err;
  EXPECT_NE(Dump.Out.find("\tGyógyhatás: Árnika\t" + Blobs + "/2_KEP.bin\n"), std::string::npos) << Dump.Out;
  // Record 2 is Árnika, whose 106 bytes of 'x' must arrive unchanged.
  EXPECT_EQ(ReadFile(Blobs + "/2_KEP.bin"), std::string(106, 'x'));
  EXPECT_EQ(ReadFile(Blobs + "/3_KEP.bin"), std::string(107, 'x'));
  // In a directory that does not exist the dump fails on the first file it would write, 1_KEP.bin,
  // and names it.
  TRun Missing = Run("dump " + FDb + " noveny --blobs " + FDir + "/nincs --password titok");
  EXPECT_EQ(Missing.Status, 1);
  EXPECT_EQ(CountLines(Missing.Err), 1) << Missing.Err;
  EXPECT_NE(Missing.Err.find(FDir + "/nincs/1_KEP.bin"), std::string::npos) << Missing.Err;
}

// Files damaged behind the table's back (a directory database, where they can be):
// every subcommand fails on one line that names the table, with a non-zero status.
class CmdTableDirectory : public CmdTable {};

TEST_P(CmdTableDirectory, DamagedFilesAreOneLineNamingTheTable) {
  const std::string Pristine = FDir + "/pristine";
  // The undamaged database is moved aside and copied back for each case, so the cases do not add
  // up.
  std::filesystem::rename(FDb, Pristine);
  auto Overwrite = [](const std::string& Path, std::streamoff At, const std::string& Bytes) {
    // Opening for both reading and writing keeps the file's length and changes only the bytes
    // written at At.
    std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(At);
    F.write(Bytes.data(), std::streamsize(Bytes.size()));
  };
  const struct {
    const char* What;
    std::function<void(const std::string& Db)> Damage;
  } Cases[] = {
      {"a higher level", [&](const std::string& Db) { Overwrite(Db + "/NOVENY.TDBT", 4, std::string("\x07\x00", 2)); }},
      {"a cut data file", [](const std::string& Db) { std::filesystem::resize_file(Db + "/NOVENY.TDBT", 100); }},
      {"a foreign index file",
       [&](const std::string& Db) { Overwrite(Db + "/NOVENY!IxNev.tdbi", 0, std::string(8192, '\x5a')); }},
      {"a missing blob file", [](const std::string& Db) { std::filesystem::remove(Db + "/NOVENY.tdbb"); }},
  };
  // Each damage is tried with info, dump and check; each must fail with status 1, one line and the
  // table's name.
  for (const auto& Case : Cases) {
    std::filesystem::remove_all(FDb);
    std::filesystem::copy(Pristine, FDb);
    Case.Damage(FDb);
    for (const char* Sub : {"info", "dump", "check"}) {
      TRun R = Run(std::string(Sub) + " " + FDb + " noveny --password titok");
      EXPECT_EQ(R.Status, 1) << Case.What << ", " << Sub;
      EXPECT_EQ(CountLines(R.Err), 1) << Case.What << ", " << Sub << ": " << R.Err;
      EXPECT_NE(R.Err.find("NOVENY"), std::string::npos) << Case.What << ", " << Sub << ": " << R.Err;
    }
  }
}

// The table in use by another process (this one): shared with its lock file, and
// for this process alone. Every subcommand fails on one line naming the table.
TEST_P(CmdTableDirectory, ATableInUseByAnotherProcessIsOneLine) {
  // The same rights are tried without and with RightExclusive.
  for (const uint16_t Rights : {uint16_t(15), uint16_t(15 | TTdbBaseTable::RightExclusive)}) {
    SCOPED_TRACE(Rights);
    // A session of its own with another station number stands for the other user of the table.
    TTdbServices Session{1};
    Session.SetStation(7);
    TTdbBaseTable Holder(Session, FManager, FOs);
    Holder.SetFileName(Name("NOVENY.TDBT"));
    Holder.GetCryptor().SetKey(u"titok");
    Holder.SetRights(Rights);
    // The lock file is kept in the database directory, where the tool's run can see it.
    Holder.SetLockFileSystem(&FOs, TdbUtf8ToUtf16(FDb + "/NOVENY"));
    ASSERT_EQ(Holder.Open(false), 0) << TdbUtf16ToUtf8(Session.GetLastErrorMsg());
    // The holder stays open through all three runs and is closed only at the end of its iteration.
    ASSERT_EQ(Holder.Setup(false), 0) << TdbUtf16ToUtf8(Session.GetLastErrorMsg());
    for (const char* Sub : {"info", "dump", "check"}) {
      TRun R = Run(std::string(Sub) + " " + FDb + " noveny --password titok");
      EXPECT_EQ(R.Status, 1) << Sub << ": " << R.Out;
      EXPECT_EQ(CountLines(R.Err), 1) << Sub << ": " << R.Err;
      EXPECT_NE(R.Err.find("NOVENY"), std::string::npos) << Sub << ": " << R.Err;
    }
    Holder.Close();
  }
}

// Damaged files and a foreign lock are tried on a directory database only.
INSTANTIATE_TEST_SUITE_P(Databases, CmdTableDirectory, ::testing::Values(false),
                         [](const auto&) { return "Directory"; });

// The other tests run on both kinds, named SingleFile and Directory.
INSTANTIATE_TEST_SUITE_P(Databases, CmdTable, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
