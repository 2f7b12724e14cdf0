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

TEST(TdbCli, ErrorPrintsTemplates) {
  TRun one = RunTdb({"error", "88"});
  EXPECT_EQ(one.Status, 0);
  EXPECT_EQ(one.Out, "Table \"%s\" not found\n");

  TRun negative = RunTdb({"error", "-190"});  // a negative result, in UTF-8
  EXPECT_EQ(negative.Out, "Ung\xc3\xbcltige Relationstabelle\n");

  TRun several = RunTdb({"error", "19", "--", "-1"});
  EXPECT_EQ(several.Out, "19\tRecord not found\n1\tCannot open file \"%s\"\n");

  TRun empty = RunTdb({"error", "15"});
  EXPECT_EQ(empty.Status, 1);
  EXPECT_EQ(empty.Out, "\n");

  TRun all = RunTdb({"error", "--all"});
  EXPECT_EQ(all.Status, 0);
  EXPECT_EQ(CountLines(all.Out), 178u);  // 177 templates and the non-critical error
  EXPECT_NE(all.Out.find("\n9999\tNon-critical internal ZazuzEV exception"), std::string::npos);
}

}  // namespace
