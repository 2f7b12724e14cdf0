// `tdb container` run as a separate process on a scratch container: every subcommand,
// its output and its exit status, and one-line errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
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

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteFile(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

class CmdContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    char Dir[] = "/tmp/tdbcontainerXXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    FDir = Dir;
    FFile = FDir + "/c.tdbd";
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // Starts `tdb container ARGS`; FileSizeLimit > 0 caps the size of every file it
  // writes (as `ulimit -f` does, with SIGXFSZ ignored so that writes fail instead).
  pid_t Start(std::vector<std::string> Args, const std::string& Stdin = "", rlim_t FileSizeLimit = 0) {
    Args.insert(Args.begin(), "container");
    // Every run uses the same .in, .out and .err files, so Wait must read one run's output before
    // the next Start.
    const std::string In = FDir + "/.in", Out = FDir + "/.out", Err = FDir + "/.err";
    WriteFile(In, Stdin);
    const pid_t Pid = fork();
    if (Pid == 0) {
      if (!freopen(In.c_str(), "r", stdin) || !freopen(Out.c_str(), "w", stdout) ||
          !freopen(Err.c_str(), "w", stderr))
        _exit(127);
      if (FileSizeLimit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit Limit{FileSizeLimit, FileSizeLimit};
        // If the cap cannot be set, the child exits 127 rather than running without it.
        if (setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(127);
      }
      std::vector<char*> Argv{const_cast<char*>(TDB_TOOL_PATH)};
      for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
      Argv.push_back(nullptr);
      execv(TDB_TOOL_PATH, Argv.data());
      _exit(127);
    }
    return Pid;
  }
  TRun Wait(pid_t Pid) {
    int Status = 0;
    waitpid(Pid, &Status, 0);
    // Any death by signal, SIGKILL included, reads as status 128.
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : 128, ReadFile(FDir + "/.out"), ReadFile(FDir + "/.err")};
  }
  TRun Tdb(std::vector<std::string> Args, const std::string& Stdin = "", rlim_t FileSizeLimit = 0) {
    return Wait(Start(std::move(Args), Stdin, FileSizeLimit));
  }

  std::string FDir, FFile;
};

}  // namespace

TEST_F(CmdContainer, EverySubcommandOnOneContainer) {
  const std::string Big(20000, 'b');
  WriteFile(FDir + "/src", Big);
  EXPECT_EQ(Tdb({"new", FFile}).Status, 0);
  EXPECT_EQ(Tdb({"mkdir", FFile, "sub"}).Status, 0);
  EXPECT_EQ(Tdb({"put", FFile, "sub/big.bin", FDir + "/src"}).Status, 0);
  EXPECT_EQ(Tdb({"put", FFile, "note.txt", "-"}, "hello").Status, 0);
  EXPECT_EQ(Tdb({"put", FFile, "gone", "-"}, "x").Status, 0);

  TRun Ls = Tdb({"ls", FFile});
  EXPECT_EQ(Ls.Status, 0);
  // Each ls line is name, tab and size, plus a tab and "d" for a directory; the members are
  // expected here in the order they were created.
  EXPECT_EQ(Ls.Out, "sub\t109\td\nnote.txt\t5\ngone\t1\n");
  EXPECT_EQ(Tdb({"ls", FFile, "sub"}).Out, "big.bin\t20000\n");

  // Names are expected to match regardless of case, and in the next get a backslash serves as the
  // path separator.
  TRun Get = Tdb({"get", FFile, "NOTE.TXT", "-"});
  EXPECT_EQ(Get.Status, 0);
  EXPECT_EQ(Get.Out, "hello");
  EXPECT_EQ(Tdb({"get", FFile, "sub\\big.bin", FDir + "/copy"}).Status, 0);
  EXPECT_EQ(ReadFile(FDir + "/copy"), Big);

  EXPECT_EQ(Tdb({"mv", FFile, "note.txt", "readme.txt"}).Status, 0);
  EXPECT_EQ(Tdb({"rm", FFile, "gone"}).Status, 0);
  EXPECT_EQ(Tdb({"ls", FFile}).Out, "sub\t109\td\nreadme.txt\t5\n");

  TRun Check = Tdb({"check", FFile});
  EXPECT_EQ(Check.Status, 0);
  EXPECT_EQ(Check.Out, "0 defects\n");
  EXPECT_EQ(Tdb({"compress", FFile}).Status, 0);
  // compress is expected to leave a backup beside the container, with .bak before the extension.
  EXPECT_TRUE(std::filesystem::exists(FDir + "/c.bak.tdbd"));
  std::filesystem::create_directory(FDir + "/out");
  // The wildcard pattern exports every member of sub into the directory.
  EXPECT_EQ(Tdb({"export", FFile, "sub/*", FDir + "/out"}).Status, 0);
  EXPECT_EQ(ReadFile(FDir + "/out/big.bin"), Big);
  EXPECT_EQ(Tdb({"rm", FFile, "sub/big.bin"}).Status, 0);
  // sub is removed after its one member, leaving only readme.txt at the top.
  EXPECT_EQ(Tdb({"rm", FFile, "sub"}).Status, 0);
  EXPECT_EQ(Tdb({"ls", FFile}).Out, "readme.txt\t5\n");
}

TEST_F(CmdContainer, FailuresAreOneLineWithNonZeroExit) {
  ASSERT_EQ(Tdb({"new", FFile}).Status, 0);
  WriteFile(FDir + "/plain", "not a container");
  // Each must exit 1 with one stderr line: a missing member, mkdir under a missing parent, a
  // missing directory, a file that is not a container, a missing container, and a missing source
  // file.
  const std::vector<std::vector<std::string>> Cases = {
      {"get", FFile, "missing", "-"},
      {"rm", FFile, "missing"},
      {"mkdir", FFile, "a/b"},
      {"ls", FFile, "nodir"},
      {"ls", FDir + "/plain"},
      {"ls", FDir + "/absent.tdbd"},
      {"put", FFile, "x", FDir + "/absent"},
  };
  for (const auto& Args : Cases) {
    TRun R = Tdb(Args);
    EXPECT_EQ(R.Status, 1) << Args[0] << " " << Args.back() << ": " << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  }
  // An unknown subcommand and missing arguments are usage errors, exit 2.
  EXPECT_EQ(Tdb({"frobnicate", FFile}).Status, 2);
  EXPECT_EQ(Tdb({"put", FFile}).Status, 2);

  // A damaged container: check reports the defect and fails.
  ASSERT_EQ(Tdb({"put", FFile, "f", "-"}, std::string(9000, 'f')).Status, 0);
  std::string Bytes = ReadFile(FFile);
  Bytes[8192 + 81 + 2] = 0x10;  // the entry's size no longer matches its chain
  WriteFile(FFile, Bytes);
  // check exits 1 and names the member with a backslash path and a singular "1 defect" count.
  TRun Check = Tdb({"check", FFile});
  EXPECT_EQ(Check.Status, 1);
  EXPECT_NE(Check.Out.find("\\f: File size is different for directory"), std::string::npos) << Check.Out;
  EXPECT_NE(Check.Out.find("1 defect\n"), std::string::npos) << Check.Out;
}

// A real full disk: the put fails with one line, and the container is as it was.
TEST_F(CmdContainer, PutOnAFullDiskLeavesNoMember) {
  ASSERT_EQ(Tdb({"new", FFile}).Status, 0);
  ASSERT_EQ(Tdb({"put", FFile, "small", "-"}, std::string(30000, 's')).Status, 0);
  WriteFile(FDir + "/big.bin", std::string(3000000, 'B'));
  const std::string Before = ReadFile(FFile);

  // The 1 << 20 = 1048576-byte write cap leaves no room for the 3000000-byte source, so the put
  // has to fail partway.
  TRun Put = Tdb({"put", FFile, "big", FDir + "/big.bin"}, "", 1 << 20);
  EXPECT_EQ(Put.Status, 1) << Put.Err;
  EXPECT_EQ(std::count(Put.Err.begin(), Put.Err.end(), '\n'), 1) << Put.Err;
  EXPECT_NE(Put.Err.find("Cannot commit page"), std::string::npos) << Put.Err;

  // Afterwards the container passes check, holds only the old member with its bytes, and leaves no
  // .undo file beside it.
  EXPECT_EQ(Tdb({"check", FFile}).Status, 0);
  EXPECT_EQ(Tdb({"ls", FFile}).Out, "small\t30000\n");
  EXPECT_EQ(Tdb({"get", FFile, "small", "-"}).Out, std::string(30000, 's'));
  // Taken back byte for byte (the change counter included).
  EXPECT_TRUE(ReadFile(FFile) == Before);
  EXPECT_FALSE(std::filesystem::exists(FFile + ".undo"));
}

// Writers killed with SIGKILL at random moments: every later open finds a sound
// container, and each member holds one whole version (its first eight bytes name the
// version its bytes were made from), never a mix.
TEST_F(CmdContainer, WritersKilledAtRandomLeaveWholeVersions) {
  // Version V is 1000 + (V * 7919) % 60000 bytes of 'a' + V % 26, headed by V in eight digits (V =
  // 7 gives "00000007" from "100000007"), with a capital letter depending on V every 97 bytes
  // after the head; V = 1 gives 8919 bytes of 'b' headed "00000001".
  auto Version = [](int V) {
    std::string Text(size_t(1000 + (V * 7919) % 60000), char('a' + V % 26));
    const std::string Head = std::to_string(100000000 + V).substr(1);
    Text.replace(0, Head.size(), Head);
    for (size_t I = Head.size(); I < Text.size(); I += 97) Text[I] = char('A' + (I / 97 + size_t(V)) % 26);
    return Text;
  };
  ASSERT_EQ(Tdb({"new", FFile}).Status, 0);
  std::mt19937 Random(12345);
  // 200 rounds, or 1000 when that environment variable is set.
  const int Rounds = std::getenv("QUILLORY_LONG_SWEEPS") ? 1000 : 200;
  int Killed = 0;
  for (int V = 1; V <= Rounds; ++V) {
    // Five members m0 to m4 take turns, so later puts replace content that earlier rounds may have
    // written.
    const std::string Member = "m" + std::to_string(V % 5);
    WriteFile(FDir + "/src", Version(V));
    const pid_t Pid = Start({"put", FFile, Member, FDir + "/src"});
    // A delay of 0 to 11999 microseconds lets the put reach anywhere from not started to finished
    // before SIGKILL.
    std::this_thread::sleep_for(std::chrono::microseconds(Random() % 12000));
    if (kill(Pid, SIGKILL) == 0) ++Killed;
    // Wait reaps the child however it ended, so no writer runs while check opens the container.
    Wait(Pid);

    const TRun Check = Tdb({"check", FFile});
    ASSERT_EQ(Check.Status, 0) << "round " << V << ": " << Check.Out;
    const std::string Out = FDir + "/out";
    std::filesystem::remove_all(Out);
    std::filesystem::create_directory(Out);
    // Every member is exported into an emptied directory, so only this round's state is compared.
    ASSERT_EQ(Tdb({"export", FFile, "*", Out}).Status, 0) << "round " << V;
    for (const auto& Entry : std::filesystem::directory_iterator(Out)) {
      const std::string Bytes = ReadFile(Entry.path().string());
      ASSERT_GE(Bytes.size(), 8u) << Entry.path();
      // The first eight bytes give V, and the whole member must equal Version(V) byte for byte.
      EXPECT_EQ(Bytes, Version(std::stoi(Bytes.substr(0, 8)))) << "round " << V << " " << Entry.path();
    }
    // Stops at the first failing round instead of reporting every later one.
    if (HasFailure()) return;
  }
  EXPECT_GT(Killed, Rounds / 4);  // most rounds really killed a writer
}
