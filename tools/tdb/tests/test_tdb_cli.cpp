// Runs the built `tdb` binary as a separate process and checks its output, its
// diagnostics and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TRun RunTdb(const std::vector<std::string>& args) {
  char dir[] = "/tmp/tdbcliXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr))
      _exit(127);
    std::vector<char*> argv{const_cast<char*>(TDB_TOOL_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TDB_TOOL_PATH, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  TRun run{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128, ReadFile(outPath), ReadFile(errPath)};
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  rmdir(dir);
  return run;
}

size_t CountLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(TdbCli, HelpListsCommands) {
  for (auto args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    TRun run = RunTdb(args);
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Out.find("usage: tdb <command>"), std::string::npos);
    EXPECT_NE(run.Out.find("  error "), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err, "");
  }
  TRun bare = RunTdb({});
  EXPECT_EQ(bare.Status, 2);
  EXPECT_NE(bare.Err.find("usage: tdb"), std::string::npos);
}

TEST(TdbCli, CommandHelpBothWays) {
  TRun viaHelp = RunTdb({"help", "error"});
  TRun viaOption = RunTdb({"error", "--help"});
  EXPECT_EQ(viaHelp.Status, 0);
  EXPECT_EQ(viaOption.Status, 0);
  EXPECT_EQ(viaHelp.Out, viaOption.Out);
  EXPECT_NE(viaHelp.Out.find("usage: tdb error [options] CODE..."), std::string::npos);
  EXPECT_NE(viaHelp.Out.find("-a, --all"), std::string::npos);
}

TEST(TdbCli, UsageErrorsAreOneLineAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},               // unknown command
      {"--frobnicate"},             // unknown global option
      {"help", "frobnicate"},       // help for an unknown command
      {"error", "--bogus", "1"},    // unknown option of a command
      {"error", "--all=yes"},       // value for a flag
      {"error"},                    // missing argument
      {"error", "abc"},             // not a number
      {"error", "0"},               // not an error code
      {"error", "192"},
      {"error", "--all", "5"},
  };
  for (const auto& args : cases) {
    TRun run = RunTdb(args);
    EXPECT_EQ(run.Status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(CountLines(run.Err), 1u) << run.Err;
    EXPECT_TRUE(run.Err.starts_with("tdb")) << run.Err;
  }
}

// A positive code is the engine's, printed as its template; a negative one is a
// result of the call interface, printed as the call interface's own text for it
// (which is not the template of the engine code of the same number).
TEST(TdbCli, ErrorPrintsTheTextOfEachKindOfCode) {
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
  } cases[] = {
      {{"88"}, 0, "Table \"%s\" not found\n"},
      {{"190"}, 0, "Ung\xc3\xbcltige Relationstabelle\n"},  // in UTF-8
      {{"58"}, 0, "\"%s\" is not a valid table or index name. (These identifiers must be valid file names without "
                  "extension.)\n"},
      {{"-58"}, 0, "Database not found\n"},
      {{"-105"}, 0, "The session handle is invalid\n"},
      {{"19", "--", "-1"}, 0, "19\tRecord not found\n-1\tCannot open table\n"},
      {{"15"}, 1, "\n"},                   // an engine code without a template
      {{"-999"}, 1, "Unknown error\n"},    // a result the call interface does not know
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args{"error"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    TRun run = RunTdb(args);
    EXPECT_EQ(run.Status, c.Status) << c.Args[0];
    EXPECT_EQ(run.Out, c.Out) << c.Args[0];
    EXPECT_EQ(run.Err, "");
  }

  TRun all = RunTdb({"error", "--all"});
  EXPECT_EQ(all.Status, 0);
  EXPECT_NE(all.Out.find("\n9999\tNon-critical internal ZazuzEV exception"), std::string::npos);
  EXPECT_NE(all.Out.find("\n88\tTable \"%s\" not found\n"), std::string::npos);
  EXPECT_NE(all.Out.find("\n-58\tDatabase not found\n"), std::string::npos);
  EXPECT_NE(all.Out.find("\n-205\tImport failed\n"), std::string::npos);
}

}  // namespace
