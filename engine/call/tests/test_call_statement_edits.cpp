// A statement that changes rows of a shared table keeps away from the record another
// process has in edit: an UPDATE or DELETE that reaches that record fails, one that
// leaves it alone goes through, also after a deletion moved the edited record to
// another number, and once the other process lets the record go it can be changed
// again. The statement's own edits leave nothing behind in the lock file: the other
// process can edit any record afterwards. Both kinds of database.
#include <gtest/gtest.h>

#include <string>

#include "../../storage/tests/ProcessTestSupport.h"
#include "CallTestSupport.h"

namespace tdb {
namespace {

using calltest::Db;
using calltest::ExecIn;
using calltest::LastError;
using calltest::Reopened;

// In a child: holds the record of `name` in edit until told to let it go, then
// edits every record of the table in turn (none may be held by the parent).
void HoldEdit() {
  proctest::Signal Ready("ready"), Release("release"), Released("released");
  Reopened Other(proctest::Arg("location"));
  const int16_t Table = TdbTableCreate(TdbSessOpenTable(Other.Sess, "herbs", "", 0), "edit");
  ASSERT_GT(Table, 0) << LastError(Other.Sess);
  const std::string Condition = "nev = '" + proctest::Arg("name") + "'";
  ASSERT_EQ(TdbTableLocateRec3(Table, Condition.c_str(), 5), 1) << LastError(Other.Sess);
  ASSERT_EQ(TdbTableEdit(Table), 0) << LastError(Other.Sess);
  Ready.Post();
  ASSERT_TRUE(Release.Wait());
  ASSERT_EQ(TdbTableEditCancel(Table), 0) << LastError(Other.Sess);
  Released.Post();
  ASSERT_TRUE(Release.Wait());
  for (int32_t RecordNo = 1; RecordNo <= proctest::ArgInt("rows"); ++RecordNo) {
    ASSERT_EQ(TdbTableSetRecNo(Table, RecordNo), RecordNo) << LastError(Other.Sess);
    ASSERT_EQ(TdbTableEdit(Table), 0) << RecordNo << ": " << LastError(Other.Sess);
    ASSERT_EQ(TdbTableEditCancel(Table), 0) << LastError(Other.Sess);
  }
}

int32_t Number(int16_t Sess, const char* Sql) {
  int16_t Stmt = 0;
  if (ExecIn(Sess, Sql, 0, &Stmt) < 0 || TdbStmtGetResultRowCount(Stmt) != 1) return -1;
  char Cell[32] = {};
  TdbStmtGetResultText(Stmt, 1, 1, Cell, sizeof Cell);
  TdbStmtDelete(Stmt);
  return std::stoi(Cell);
}

class StatementEdits : public ::testing::TestWithParam<bool> {};

TEST_P(StatementEdits, KeepAwayFromARecordAnotherProcessEdits) {
  Db Fresh(GetParam() ? "herbs.tdbd" : "herbs", GetParam());
  Fresh.OpenHerbs();
  // The last record is the one held: the first deletion moves it into its hole.
  for (const char* Row : {"('Ánizs', 1)", "('Bazsalikom', 2)", "('Kamilla', 3)", "('Menta', 4)", "('Zsálya', 5)"})
    ASSERT_EQ(Fresh.Exec(("INSERT INTO herbs VALUES " + std::string(Row)).c_str()), 1) << LastError(Fresh.Sess);
  ASSERT_EQ(TdbSessSetSettings(Fresh.Sess, 0, 0, 1, 300), 0);  // a refused record fails soon
  proctest::Signal Ready, Release, Released;
  proctest::Child Holder(HoldEdit, {{"location", Fresh.Location},
                                    {"name", "Zsálya"},
                                    {"rows", "4"},
                                    Ready.Pass("ready"),
                                    Release.Pass("release"),
                                    Released.Pass("released")});
  ASSERT_TRUE(Ready.Wait());

  EXPECT_LT(Fresh.Exec("UPDATE herbs SET db = db + 10"), 0) << "reaches the held record";
  EXPECT_LT(Fresh.Exec("DELETE FROM herbs WHERE db >= 5"), 0) << "reaches the held record";
  EXPECT_EQ(Fresh.Exec("DELETE FROM herbs WHERE nev = 'Ánizs'"), 1) << LastError(Fresh.Sess);
  // Zsálya is record 1 now; the lock went with it.
  EXPECT_EQ(Fresh.Exec("UPDATE herbs SET db = db + 10 WHERE nev <> 'Zsálya'"), 3) << LastError(Fresh.Sess);
  EXPECT_LT(Fresh.Exec("UPDATE herbs SET db = 0 WHERE nev = 'Zsálya'"), 0) << "the held record, moved";
  EXPECT_LT(Fresh.Exec("DELETE FROM herbs WHERE db = 5"), 0) << "the held record, moved";
  EXPECT_EQ(Number(Fresh.Sess, "SELECT db FROM herbs WHERE nev = 'Zsálya'"), 5);

  Release.Post();
  ASSERT_TRUE(Released.Wait());
  EXPECT_EQ(Fresh.Exec("UPDATE herbs SET db = db + 100"), 4) << LastError(Fresh.Sess);
  EXPECT_EQ(Number(Fresh.Sess, "SELECT db FROM herbs WHERE nev = 'Zsálya'"), 105);
  Release.Post();  // the holder now edits every record in turn
  EXPECT_EQ(Holder.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatementEdits, ::testing::Values(true, false),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace tdb
