// A row changed through a cursor outside a transaction (appended, edited or
// deleted, and posted) is in the files once the call has answered: a process
// killed right after the answer leaves it for the next open, as a statement's
// end does. Both kinds of database.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "../../storage/tests/ProcessTestSupport.h"
#include "CallTestSupport.h"

namespace tdb {
namespace {

using calltest::Db;
using calltest::ExecIn;
using calltest::LastError;
using calltest::Reopened;

enum TChange { chAppend, chEdit, chDelete };

// The herbs as "name:number" lines in physical order.
std::string Rows(int16_t Sess) {
  int16_t Stmt = 0;
  if (ExecIn(Sess, "SELECT nev, db FROM herbs", 0, &Stmt) < 0) return "unreadable: " + LastError(Sess);
  std::string Text;
  char Cell[64];
  for (int32_t Row = 1; Row <= TdbStmtGetResultRowCount(Stmt); ++Row) {
    TdbStmtGetResultText(Stmt, Row, 1, Cell, sizeof Cell);
    Text += std::string(Cell) + ":";
    TdbStmtGetResultText(Stmt, Row, 2, Cell, sizeof Cell);
    Text += std::string(Cell) + "\n";
  }
  TdbStmtDelete(Stmt);
  return Text;
}

// In a child: the change through a cursor, then SIGKILL as soon as it answered.
void ChangeAndDie() {
  Reopened Other(proctest::Arg("location"));
  const int16_t Table = TdbTableCreate(TdbSessOpenTable(Other.Sess, "herbs", "", 0), "edit");
  if (Table <= 0) _exit(3);
  int16_t Done = -1;
  switch (TChange(proctest::ArgInt("change"))) {
    case chAppend:
      if (TdbTableAppend(Table) == 0 && TdbTableSetFieldText(Table, "nev", "Menta") == 0 &&
          TdbTableSetFieldText(Table, "db", "7") == 0)
        Done = TdbTableAppendConfirm(Table);
      break;
    case chEdit:
      if (TdbTableLocateRec3(Table, "nev = 'Ánizs'", 5) == 1 && TdbTableEdit(Table) == 0 &&
          TdbTableSetFieldText(Table, "db", "99") == 0)
        Done = TdbTableEditConfirm(Table);
      break;
    case chDelete:
      if (TdbTableLocateRec3(Table, "nev = 'Kamilla'", 5) == 1) Done = TdbTableDeleteRecord(Table);
      break;
  }
  if (Done != 0) _exit(4);
  raise(SIGKILL);
}

class DurableCursorChange : public ::testing::TestWithParam<bool> {};

TEST_P(DurableCursorChange, IsThereAfterAKillRightAfterItsAnswer) {
  const struct {
    TChange Change;
    const char* After;
  } Cases[] = {{chAppend, "Kamilla:3\nÁnizs:5\nMenta:7\n"}, {chEdit, "Kamilla:3\nÁnizs:99\n"}, {chDelete, "Ánizs:5\n"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.After);
    Db Fresh(GetParam() ? "herbs.tdbd" : "herbs", GetParam());
    Fresh.OpenHerbs();
    ASSERT_EQ(Fresh.Exec("INSERT INTO herbs VALUES ('Kamilla', 3)"), 1) << LastError(Fresh.Sess);
    ASSERT_EQ(Fresh.Exec("INSERT INTO herbs VALUES ('Ánizs', 5)"), 1) << LastError(Fresh.Sess);
    TdbSessCloseDb(Fresh.Sess);
    EXPECT_EQ(proctest::RunInChild(ChangeAndDie, {{"location", Fresh.Location}, {"change", std::to_string(C.Change)}}),
              128 + SIGKILL);
    Reopened Next(Fresh.Location);
    EXPECT_EQ(Rows(Next.Sess), C.After);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DurableCursorChange, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "SingleFile" : "Directory"; });

}  // namespace
}  // namespace tdb
