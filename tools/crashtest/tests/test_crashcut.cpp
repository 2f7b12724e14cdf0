// libcrashcut, the power-cut emulation the crash tests stand on: at the cut, a
// file's bytes are those of its last sync; a name made, removed or renamed stands
// only if its directory was synced after; the process dies at the cut. Run over
// crashcut_probe, whose calls are counted.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}

struct TRun {
  bool Killed = false;
  int Status = -1;
};

// The probe over a fresh directory holding "old", cut at watched call CutAt (0:
// counted only).
TRun Probe(const fs::path& Dir, const std::string& Mode, int CutAt) {
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  std::ofstream(Dir / "old") << "before";
  // A probe built with AddressSanitizer wants its runtime first; the preloaded
  // library comes before it, which is harmless here.
  const char* Asan = getenv("ASAN_OPTIONS");
  std::vector<std::string> Env = {"LD_PRELOAD=" CRASHCUT_LIB, "CRASHCUT_DIR=" + Dir.string(),
                                  "CRASHCUT_AT=" + std::to_string(CutAt),
                                  std::string("ASAN_OPTIONS=") + (Asan ? std::string(Asan) + ":" : "") +
                                      "verify_asan_link_order=0"};
  for (char** E = environ; *E; ++E) Env.push_back(*E);
  std::vector<char*> EnvP;
  for (std::string& S : Env) EnvP.push_back(S.data());
  EnvP.push_back(nullptr);
  std::string Program = CRASHCUT_PROBE, DirArg = Dir.string(), ModeArg = Mode;
  char* Argv[] = {Program.data(), DirArg.data(), ModeArg.data(), nullptr};
  pid_t Pid = 0;
  if (posix_spawn(&Pid, Argv[0], nullptr, nullptr, Argv, EnvP.data()) != 0) return {};
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return {WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL, WIFEXITED(Status) ? WEXITSTATUS(Status) : -1};
}

class CrashCut : public ::testing::Test {
 protected:
  fs::path Dir = fs::temp_directory_path() / ("crashcut-" + std::to_string(getpid()));
  void TearDown() override {
    fs::remove_all(Dir);
    fs::remove_all(Dir.string() + ".stash");
  }
};

TEST_F(CrashCut, WithoutACutNothingChanges) {
  const TRun Run = Probe(Dir, "", 0);
  EXPECT_FALSE(Run.Killed);
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Read(Dir / "new"), "first!end");
  EXPECT_EQ(Read(Dir / "old"), "lost!!");
}

TEST_F(CrashCut, ACutKeepsWhatWasSyncedAndNoMore) {
  const struct {
    const char* Mode;
    int CutAt;
    bool NewThere;   // the file made by the probe stands
    const char* Old;  // the contents of "old" ("": gone)
    bool Renamed;
  } Cases[] = {
      {"", 8, false, "synced", false},       // a new file's name was never synced
      {"dirsync", 8, true, "synced", false},  // its directory was: its synced bytes stay
      {"rename", 8, false, "synced", false},  // a rename not synced is undone
      {"", 1, false, "before", false},        // cut before anything
      {"", 4, false, "before", false},        // the first write of "old" never happened
      {"", 6, false, "synced", false},        // the unsynced write is lost (torn to nothing)
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Mode) + " cut at " + std::to_string(C.CutAt));
    const TRun Run = Probe(Dir, C.Mode, C.CutAt);
    EXPECT_TRUE(Run.Killed) << "status " << Run.Status;
    EXPECT_EQ(fs::exists(Dir / "new"), C.NewThere);
    if (C.NewThere) {
      EXPECT_EQ(Read(Dir / "new"), "first");
    }
    EXPECT_EQ(Read(Dir / "old"), C.Old);
    EXPECT_EQ(fs::exists(Dir / "renamed"), C.Renamed);
  }
}

}  // namespace
