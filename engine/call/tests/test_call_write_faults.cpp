// Statements the disk fails, in real processes: the files may not grow (a file-size
// limit makes the writes past it fail, as a full disk does), a statement or a
// commit fails, and the process goes on or ends through exit() with its session
// still open. A statement reported as failed leaves nothing behind, in the session
// and at a fresh open; the exit handlers run to their end (a roll-back at exit
// completes, or is left to the next open), never into objects already destroyed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "../../storage/tests/ProcessTestSupport.h"
#include "CallTestSupport.h"

namespace tdb {
namespace {

using calltest::ExecIn;
using calltest::LastError;
using compoundtest::ScratchDir;

// The child's last exit handler (the process-test harness's) ends a child whose
// body left through exit() with this status: every handler before it ran.
constexpr int KExitHandlersRan = 125;

enum TFaultMode {
  fmAutocommit,     // a statement outside a transaction fails
  fmTransaction,    // a transaction's commit fails and the transaction stays open
  fmOpenTransaction // no fault: the process ends inside a transaction
};

int32_t CountRows(int16_t Sess) {
  int16_t Stmt = 0;
  if (ExecIn(Sess, "SELECT COUNT(*) FROM herbs", 0, &Stmt) < 0) return -1;
  char Text[32] = "";
  const int16_t Read = TdbStmtGetResultText(Stmt, 1, 1, Text, sizeof Text);
  TdbStmtDelete(Stmt);
  return Read < 0 ? -1 : std::atoi(Text);
}

// A row whose texts make the table's files grow by several tiles.
std::string BigInsert(int N) {
  return "INSERT INTO herbs (nev, leiras) VALUES ('row " + std::to_string(N) + "', '" + std::string(30000, 'x') + "')";
}

// The child: a statement (or a transaction's commit) fails for want of room; the
// session still counts the committed rows only (outside a transaction); then the
// process ends through exit() with its session open. Exit codes below 100 say what
// went wrong before the exit.
int FailThenExit() {
  const std::string Location = proctest::Arg("location");
  const int16_t Sess = TdbSessCreate(Location.c_str());
  if (Sess <= 0 || TdbSessOpenDb(Sess, Location.c_str(), "", "", 4096, 0) != 0) return 10;
  const int32_t Before = CountRows(Sess);
  if (Before < 1) return 11;
  signal(SIGXFSZ, SIG_IGN);
  const rlim_t Limit = rlim_t(std::stoll(proctest::Arg("limit")));
  const rlimit Room{Limit, Limit};
  if (setrlimit(RLIMIT_FSIZE, &Room) != 0) return 12;
  if (proctest::ArgInt("mode") == fmAutocommit) {
    if (ExecIn(Sess, BigInsert(2).c_str()) >= 0) return 20;  // the limit did not bite
    if (CountRows(Sess) != Before) return 21;                 // reported failed, yet there
  } else {
    if (TdbSessBeginTransaction(Sess) < 0) return 30;
    const bool Inserted = ExecIn(Sess, BigInsert(2).c_str()) >= 0 && ExecIn(Sess, BigInsert(3).c_str()) >= 0;
    if (proctest::ArgInt("mode") == fmOpenTransaction) {
      if (!Inserted) return 32;
    } else if (Inserted && TdbSessEndTransaction(Sess) >= 0) {
      return 31;  // the limit did not bite
    }
  }
  std::exit(0);
}

struct TExitCase {
  const char* Name;
  bool SingleFile;
  TFaultMode Mode;
  rlim_t Limit;  // bytes a file may reach
  friend void PrintTo(const TExitCase& Case, std::ostream* Out) { *Out << Case.Name; }
};

class WriteFaultsAtExit : public ::testing::TestWithParam<TExitCase> {};

TEST_P(WriteFaultsAtExit, AFailedStatementIsAbsentAndExitEndsCleanly) {
  const TExitCase& Case = GetParam();
  calltest::Db Db(Case.SingleFile ? "herbs.tdbd" : "herbs", Case.SingleFile);
  ASSERT_EQ(Db.Exec("CREATE TABLE herbs (nev VARCHAR(30), leiras LONGVARCHAR)"), 0) << LastError(Db.Sess);
  ASSERT_EQ(Db.Exec("INSERT INTO herbs (nev, leiras) VALUES ('Kamilla', 'virág')"), 1) << LastError(Db.Sess);
  ASSERT_EQ(TdbSessCloseDb(Db.Sess), 0) << LastError(Db.Sess);

  const int Status = proctest::RunInChild(
      FailThenExit, {{"location", Db.Location}, {"mode", std::to_string(Case.Mode)}, {"limit", std::to_string(Case.Limit)}});
  EXPECT_EQ(Status, KExitHandlersRan) << "status < 100: a check before the exit failed; > 128: killed by a signal";

  calltest::Reopened Fresh(Db.Location);
  EXPECT_EQ(CountRows(Fresh.Sess), 1) << LastError(Fresh.Sess);
  char Report[1024] = "";
  EXPECT_EQ(TdbSessCheckTable(Fresh.Sess, "herbs", "", Report, sizeof Report), 0) << Report;
  // The database still takes changes.
  EXPECT_EQ(ExecIn(Fresh.Sess, BigInsert(4).c_str()), 1) << LastError(Fresh.Sess);
  EXPECT_EQ(CountRows(Fresh.Sess), 2);
}

// Limits: below what the container's rollback journal needs for its first records
// (the journal fails), or room for the journal but not for the container to grow; or
// no fault, and the process ends with a transaction open.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFaultsAtExit,
    ::testing::Values(TExitCase{"SingleFileJournalFails", true, fmAutocommit, 4096},
                      TExitCase{"SingleFileContainerFull", true, fmAutocommit, 64 * 1024},
                      TExitCase{"SingleFileCommitFails", true, fmTransaction, 4096},
                      TExitCase{"DirectoryFilesFull", false, fmAutocommit, 16 * 1024},
                      TExitCase{"DirectoryCommitFails", false, fmTransaction, 16 * 1024},
                      TExitCase{"SingleFileOpenTransaction", true, fmOpenTransaction, 1 << 30},
                      TExitCase{"DirectoryOpenTransaction", false, fmOpenTransaction, 1 << 30}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace tdb
