// Tables made in a database created with a password: a CREATE TABLE that names no
// cipher takes the database's cipher and key, so no file of the database holds a
// row's text and `tdb table dump` without the password fails; one that names a
// cipher of its own (ENCRYPTION None included) gets what it names. A cursor's rows
// exported to a new table stay enciphered too.
// Both kinds of database; the search is checked against a database made without a
// password, whose files must show the text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TdbCall.h"

namespace {

namespace fs = std::filesystem;

struct TRun {
  int Status = -1;
  std::string Out;
};

// `tdb ARGS` as a separate process: its status and its standard output and error.
TRun Tdb(const std::string& Dir, const std::vector<std::string>& Args) {
  const std::string OutPath = Dir + "/tdb.out";
  std::string Command = TDB_TOOL_PATH;
  for (const std::string& A : Args) Command += " '" + A + "'";
  const int Status = std::system((Command + " >'" + OutPath + "' 2>&1").c_str());
  std::ifstream In(OutPath);
  std::stringstream S;
  S << In.rdbuf();
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, S.str()};
}

// The files below Dir (the database's own, and whatever lies beside it) that hold
// Text as 8-bit or as UTF-16 characters.
std::vector<std::string> FilesHolding(const std::string& Dir, const std::string& Text) {
  std::string Wide;
  for (char C : Text) Wide += std::string{C, '\0'};
  std::vector<std::string> Found;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir)) {
    if (!Entry.is_regular_file() || Entry.path().filename() == "tdb.out") continue;
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::string Bytes((std::istreambuf_iterator<char>(In)), {});
    if (Bytes.find(Text) != std::string::npos || Bytes.find(Wide) != std::string::npos)
      Found.push_back(Entry.path().filename().string());
  }
  return Found;
}

std::string LastError(int16_t Sess) {
  char Message[512] = "";
  int16_t Code = 0;
  TdbSessGetLastError(Sess, &Code, Message, sizeof Message);
  return Message;
}

class PasswordDatabase : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char Dir[] = "/tmp/tdbpwdbXXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    FDir = Dir;
  }
  void TearDown() override {
    if (FSess > 0) TdbSessDelete(FSess);
    fs::remove_all(FDir);
  }
  bool SingleFile() const { return GetParam(); }

  std::string Location(const std::string& Name) const { return FDir + "/" + Name + (SingleFile() ? ".tdbd" : ""); }
  // A new database (managed and enciphered with Rijndael under Password when
  // given), open in FSess.
  std::string Create(const std::string& Name, const std::string& Password, bool Managed = true) {
    FSess = TdbSessCreate(Location(Name).c_str());
    EXPECT_EQ(TdbSessCreateDatabase(FSess, Location(Name).c_str(), SingleFile() ? 1 : 0, Managed ? 1 : 0,
                                    Password.empty() || !Managed ? 0 : 6, Managed ? Password.c_str() : ""),
              0)
        << LastError(FSess);
    Open(Name, Password);
    return Location(Name);
  }
  void Open(const std::string& Name, const std::string& Password) {
    if (FSess <= 0) FSess = TdbSessCreate(Location(Name).c_str());
    EXPECT_EQ(TdbSessOpenDb(FSess, Location(Name).c_str(), "", Password.c_str(), 4096, 0), 0) << LastError(FSess);
  }
  int32_t Exec(const std::string& Sql) {
    const int16_t Stmt = TdbSessCreateStatement(FSess);
    int32_t Result = TdbStmtSetSqlText(Stmt, Sql.c_str());
    if (Result >= 0) Result = TdbStmtPrepare(Stmt, 0);
    if (Result >= 0) Result = TdbStmtExecute(Stmt);
    TdbStmtDelete(Stmt);
    return Result;
  }
  // A table `Name` with the options, a row whose text and memo carry Marker.
  void Fill(const std::string& Name, const std::string& Options, const std::string& Marker) {
    ASSERT_EQ(Exec("CREATE TABLE " + Name + Options + " (id INTEGER, nev VARCHAR(40), leiras LONGVARCHAR, "
                   "megjegyzes LONGVARWCHAR)"),
              0)
        << LastError(FSess);
    ASSERT_EQ(Exec("CREATE INDEX " + Name + "_nev ON " + Name + " (nev)"), 0) << LastError(FSess);
    ASSERT_EQ(Exec("INSERT INTO " + Name + " VALUES (1, '" + Marker + "nev', '" + Marker + "leiras', '" + Marker +
                   "wide')"),
              1)
        << LastError(FSess);
  }
  void Close() {
    TdbSessDelete(FSess);
    FSess = 0;
  }

  std::string FDir;
  int16_t FSess = 0;
};

TEST_P(PasswordDatabase, ATableWithoutACipherOfItsOwnTakesTheDatabases) {
  const std::string Db = Create("titkos", "Menta-Kamilla");
  Fill("herbs", "", "MARKHERB");
  Fill("open_herbs", " ENCRYPTION None", "MARKOPEN");
  Fill("own_herbs", " ENCRYPTION Blowfish PASSWORD 'sajat'", "MARKOWN");
  Close();

  EXPECT_EQ(FilesHolding(FDir, "MARKHERB"), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(FDir, "MARKOWN"), std::vector<std::string>{});
  // ENCRYPTION None is a choice the statement made: its rows are there to read.
  EXPECT_FALSE(FilesHolding(FDir, "MARKOPEN").empty());

  const TRun Info = Tdb(FDir, {"table", "info", Db, "herbs", "--password", "Menta-Kamilla"});
  EXPECT_EQ(Info.Status, 0) << Info.Out;
  EXPECT_NE(Info.Out.find("encryption\tRijndael"), std::string::npos) << Info.Out;
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"table", "dump", Db, "herbs"},
        std::vector<std::string>{"table", "dump", Db, "herbs", "--password", "rossz"}}) {
    const TRun Dump = Tdb(FDir, Args);
    EXPECT_EQ(Dump.Status, 1) << Dump.Out;
    EXPECT_EQ(Dump.Out.find("MARKHERB"), std::string::npos) << Dump.Out;
  }
  const TRun Dump = Tdb(FDir, {"table", "dump", Db, "herbs", "--password", "Menta-Kamilla"});
  EXPECT_EQ(Dump.Status, 0) << Dump.Out;
  EXPECT_NE(Dump.Out.find("MARKHERBleiras"), std::string::npos) << Dump.Out;
  const TRun Check = Tdb(FDir, {"table", "check", Db, "herbs", "--password", "Menta-Kamilla"});
  EXPECT_EQ(Check.Status, 0) << Check.Out;

  // A later session of the database reads and writes the table with the
  // database's password alone; ALTER keeps its cipher.
  Open("titkos", "Menta-Kamilla");
  ASSERT_EQ(Exec("ALTER TABLE herbs ADD db INTEGER"), 0) << LastError(FSess);
  ASSERT_EQ(Exec("UPDATE herbs SET leiras = 'MARKLATERleiras', db = 2"), 1) << LastError(FSess);
  Close();
  EXPECT_EQ(FilesHolding(FDir, "MARKLATER"), std::vector<std::string>{});
}

// ALTER TABLE ... ENCRYPTION Default gives a table the database's cipher and key.
TEST_P(PasswordDatabase, AlterToTheDefaultMethodEnciphersUnderTheDatabasesKey) {
  const std::string Db = Create("titkos", "Menta-Kamilla");
  Fill("herbs", " ENCRYPTION None", "MARKALTER");
  ASSERT_EQ(Exec("ALTER TABLE herbs ENCRYPTION Default"), 0) << LastError(FSess);
  Close();
  EXPECT_EQ(FilesHolding(FDir, "MARKALTER"), std::vector<std::string>{});
  const TRun Dump = Tdb(FDir, {"table", "dump", Db, "herbs", "--password", "Menta-Kamilla"});
  EXPECT_EQ(Dump.Status, 0) << Dump.Out;
  EXPECT_NE(Dump.Out.find("MARKALTERnev"), std::string::npos) << Dump.Out;
}

// The search itself: a database made without a password has nothing to
// encipher with, and its rows are found.
TEST_P(PasswordDatabase, ADatabaseWithoutAPasswordKeepsItsTablesPlain) {
  const std::string Db = Create("nyitott", "");
  Fill("herbs", "", "MARKPLAIN");
  Close();
  EXPECT_FALSE(FilesHolding(FDir, "MARKPLAIN").empty());
  const TRun Dump = Tdb(FDir, {"table", "dump", Db, "herbs"});
  EXPECT_EQ(Dump.Status, 0) << Dump.Out;
  EXPECT_NE(Dump.Out.find("MARKPLAINleiras"), std::string::npos) << Dump.Out;
}

// The rows a cursor exports into a new table of the database do not reach a file
// in plaintext: the copy takes the database's cipher, or in a database without a
// password the cipher and key of the table the rows come from.
TEST_P(PasswordDatabase, AnExportOfEncipheredRowsIsEnciphered) {
  for (const bool Managed : {true, false}) {
    SCOPED_TRACE(Managed ? "a database made with a password" : "a table with a password of its own");
    const std::string Name = Managed ? "titkos" : "vegyes";
    const std::string Db = Create(Name, "Menta-Kamilla", Managed);
    Fill("herbs", Managed ? "" : " ENCRYPTION Rijndael PASSWORD 'Menta-Kamilla'", "MARKCOPY");
    for (int Id = 2; Id <= 5; ++Id)
      ASSERT_EQ(Exec("INSERT INTO herbs VALUES (" + std::to_string(Id) + ", 'MARKCOPYnev', 'MARKCOPYleiras', NULL)"), 1)
          << LastError(FSess);

    const int16_t Cursor = TdbTableCreate(TdbSessFindRltnHdl(FSess, "herbs"), "export");
    ASSERT_GT(Cursor, 0) << LastError(FSess);
    ASSERT_EQ(TdbTableExportToTdb(Cursor, "herbs_copy", nullptr, 0, nullptr, nullptr, nullptr), 5) << LastError(FSess);
    TdbTableDelete(Cursor);
    Close();
    EXPECT_EQ(FilesHolding(FDir, "MARKCOPY"), std::vector<std::string>{});
    const TRun Dump = Tdb(FDir, {"table", "dump", Db, "herbs_copy", "--password", "Menta-Kamilla"});
    EXPECT_EQ(Dump.Status, 0) << Dump.Out;
    EXPECT_NE(Dump.Out.find("MARKCOPYleiras"), std::string::npos) << Dump.Out;
    EXPECT_EQ(Tdb(FDir, {"table", "dump", Db, "herbs_copy"}).Status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PasswordDatabase, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
