// What the tests of `tdb sql` share: running the built tool as a separate
// process on a scratch database (its standard input from a file, its output and
// diagnostics read back), on a pseudo-terminal for the interactive shell, and a
// small database of herbs. One test thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sqlshelltest {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The user processor time a running process has used, in clock ticks; -1 when it
// has ended.
inline long ProcessorTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then ten counters, then the user time.
  std::istringstream fields(stat.substr(end + 2));
  std::string state, field;
  fields >> state;
  for (int i = 0; i < 10; ++i) fields >> field;
  if (state == "Z" || !(fields >> field)) return -1;
  return std::stol(field);
}

// Reads what the shell wrote to its terminal; -1 once it has been silent for a
// minute, so that a shell that never answers fails the test instead of hanging it.
inline ssize_t ReadTerminal(int terminal, char* buffer, size_t size) {
  pollfd ready{terminal, POLLIN, 0};
  if (poll(&ready, 1, 60000) <= 0) return -1;
  return read(terminal, buffer, size);
}

class SqlShell : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tdbsqlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Dir = dir;
    Db = Dir + "/gyogy.tdbd";
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }

  // Starts `tdb sql` with `args`, `input` as its standard input; shells that run
  // at the same time each need a `tag` of their own for their files. With a
  // `Wrapper` the tool runs under that command (for example as another user).
  pid_t Start(const std::vector<std::string>& args, const std::string& input, const std::string& tag = "") {
    WriteFile(Dir + "/" + tag + "in", input);
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen((Dir + "/" + tag + "in").c_str(), "r", stdin) ||
          !freopen((Dir + "/" + tag + "out").c_str(), "w", stdout) ||
          !freopen((Dir + "/" + tag + "err").c_str(), "w", stderr))
        _exit(127);
      std::vector<char*> argv;
      for (const std::string& w : Wrapper) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(TDB_TOOL_PATH));
      argv.push_back(const_cast<char*>("sql"));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // Starts the interactive shell on a new pseudo-terminal, `terminal` its
  // other end; the history file goes into the scratch directory.
  pid_t StartOnTerminal(int& terminal) {
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      setenv("HOME", Dir.c_str(), 1);
      execl(TDB_TOOL_PATH, TDB_TOOL_PATH, "sql", Db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Types `input` into a new interactive shell and reads the terminal until the
  // shell ends (`input` should end with .quit); the screen without carriage
  // returns, and the exit status.
  std::pair<std::string, int> Interactive(const std::string& input) {
    int terminal = -1;
    pid_t pid = StartOnTerminal(terminal);
    if (pid < 0) return {"", -1};
    if (write(terminal, input.data(), input.size()) != ssize_t(input.size())) return {"", -1};
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = ReadTerminal(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    std::erase(screen, '\r');
    return {screen, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }
  TRun Wait(pid_t pid, const std::string& tag = "") {
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(Dir + "/" + tag + "out"),
            ReadFile(Dir + "/" + tag + "err")};
  }
  TRun Sql(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Db);
    return Wait(Start(args, input));
  }
  // The herb and use tables with three herbs and their uses.
  void CreateHerbs() {
    TRun run = Sql({"--create", "-f", Script(kHerbScript)});
    ASSERT_EQ(run.Status, 0) << run.Err;
    ASSERT_EQ(run.Err, "");
  }
  std::string Script(const std::string& text) {
    std::string path = Dir + "/script" + std::to_string(++FScripts) + ".sql";
    WriteFile(path, text);
    return path;
  }

  static constexpr const char* kHerbScript =
      "CREATE TABLE herbs (id INTEGER, nev VARCHAR(30), hely VARCHAR(20));\n"
      "CREATE TABLE uses (herb INTEGER, bete VARCHAR(40));\n"
      "INSERT INTO herbs VALUES (1, 'Kamilla', 'rét');\n"
      "INSERT INTO herbs VALUES (2, 'Menta', NULL);\n"
      "INSERT INTO herbs VALUES (3, 'Zsálya', 'kert');\n"
      "INSERT INTO uses VALUES (1, 'gyulladás, \"láz\"');\n"
      "INSERT INTO uses VALUES (3, 'torok');\n"
      "INSERT INTO uses VALUES (2, 'emésztés');\n"
      "UPDATE herbs SET hely = 'patak' WHERE id = 2;\n"
      "DELETE FROM uses WHERE herb = 3;\n";
  static constexpr const char* kJoin =
      "SELECT h.nev, u.bete, h.id FROM herbs h, uses u WHERE h.id = u.herb ORDER BY h.nev DESC";

  std::string Dir, Db;
  std::vector<std::string> Wrapper;
  int FScripts = 0;
};

}  // namespace sqlshelltest
