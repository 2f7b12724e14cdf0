// Several `tdb sql` processes on one single-file database, as users run them:
// shells that write at the same time all succeed, each waiting its turn; a
// shell waits for another's transaction within the locking time-out and writes
// once it is committed, or gives up with one line when --timeout is shorter.
#include <chrono>
#include <thread>

#include "SqlShellTestSupport.h"

namespace {

using namespace sqlshelltest;

class SqlShellSharing : public SqlShell {
 protected:
  // Starts `tdb sql` on the database reading its standard input from a pipe;
  // `input` is the pipe's writing end.
  pid_t StartOnPipe(const std::string& tag, int& input) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (!freopen((Dir + "/" + tag + "out").c_str(), "w", stdout) ||
          !freopen((Dir + "/" + tag + "err").c_str(), "w", stderr))
        _exit(127);
      execl(TDB_TOOL_PATH, TDB_TOOL_PATH, "sql", Db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    input = fds[1];
    return pid;
  }
  static void Type(int input, const std::string& text) {
    ASSERT_EQ(write(input, text.data(), text.size()), ssize_t(text.size()));
  }
  // Whether `pid` is still running after `ms` milliseconds.
  static bool StillRunning(pid_t pid, int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return waitpid(pid, nullptr, WNOHANG) == 0;
  }
};

// Three shells each write 300 rows, one statement each, all at once. A shell
// that commits statement after statement holds the file most of the time; the
// others wait for it (they used to give up at once with error 130).
TEST_F(SqlShellSharing, ThreeShellsWritingAtOnceAllSucceed) {
  TRun created = Sql({"--create", "CREATE TABLE t (a INTEGER)"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  std::vector<pid_t> shells;
  for (int k = 0; k < 3; ++k) {
    std::string script;
    for (int i = 0; i < 300; ++i) script += "INSERT INTO t VALUES (" + std::to_string(k * 1000 + i) + ");\n";
    shells.push_back(Start({Db, "-f", Script(script)}, "", std::to_string(k)));
  }
  for (int k = 0; k < 3; ++k) {
    TRun run = Wait(shells[size_t(k)], std::to_string(k));
    EXPECT_EQ(run.Status, 0) << "shell " << k << ": " << run.Err;
    EXPECT_EQ(run.Err, "") << "shell " << k;
  }
  TRun counted = Sql({"SELECT COUNT(*) FROM t WHERE a < 1000", "SELECT COUNT(*) FROM t WHERE a >= 1000 AND a < 2000",
                      "SELECT COUNT(*) FROM t WHERE a >= 2000"});
  EXPECT_EQ(counted.Out, "300\n300\n300\n") << counted.Err;
}

// A shell whose statement meets another shell's open transaction waits until
// it is committed, then writes; with a --timeout shorter than the wait it gives
// up with one line and changes nothing.
TEST_F(SqlShellSharing, AShellWaitsForAnotherShellsTransaction) {
  TRun created = Sql({"--create", "CREATE TABLE t (a INTEGER)"});
  ASSERT_EQ(created.Status, 0) << created.Err;
  int holder = -1;
  pid_t holding = StartOnPipe("holder", holder);
  ASSERT_GT(holding, 0);
  Type(holder, "BEGIN;\nINSERT INTO t VALUES (1);\nSELECT COUNT(*) FROM t;\n");
  // Inside the transaction once its count is printed.
  for (int i = 0; i < 6000 && ReadFile(Dir + "/holderout") != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ReadFile(Dir + "/holderout"), "1\n") << ReadFile(Dir + "/holdererr");

  TRun impatient = Wait(Start({Db, "--timeout", "300", "INSERT INTO t VALUES (3)"}, "", "impatient"), "impatient");
  EXPECT_EQ(impatient.Status, 1);
  EXPECT_EQ(impatient.Err, "Error 104: Table is locked by another session\n");

  pid_t waiting = Start({Db, "INSERT INTO t VALUES (2)", "SELECT a FROM t ORDER BY a"}, "", "waiting");
  EXPECT_TRUE(StillRunning(waiting, 1500)) << "did not wait for the transaction";
  Type(holder, "COMMIT;\n");
  close(holder);
  TRun held = Wait(holding, "holder");
  EXPECT_EQ(held.Status, 0) << held.Err;
  TRun waited = Wait(waiting, "waiting");
  EXPECT_EQ(waited.Status, 0) << waited.Err;
  EXPECT_EQ(waited.Out, "1\n2\n");
}

}  // namespace
