// crashtest: kills, starves and cuts the power under crashdriver, and checks what
// each leaves behind: a fresh process must open the database and find the state
// after the last acknowledged unit (or the one after it, when the crash came
// between the commit and its acknowledgement), `tdb table check` must find
// nothing wrong with either table, and `tdb container check` nothing wrong with a
// single-file database's container.
//
// Modes (see Usage below): kill (SIGKILL at random moments, several times over one
// database), syscalls (strace fails one write, sync or truncate of one unit with
// EIO or ENOSPC, or kills the process at it: a unit reported failed must be
// absent, one reported done present, and the process must not crash when it ends),
// powercut (libcrashcut drops every write not synced before the cut), plaintext
// (a unit of an enciphered database killed in the middle; no file may hold a
// value's text, before or after the next open).
//
// Each failure is printed with the run's directory (kept) and a command that runs
// the same case again; the last line gives the figures. Exit status 0 only when
// no run failed.
//
// Relies on: crashdriver, tdb and libcrashcut (paths given or built beside it),
// strace for the syscalls and plaintext modes, POSIX processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrashRandom.h"
#include "CrashWorkload.h"
#include "TdbTool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace crashtest;
using tdbtool::TArgs;
using tdbtool::TOption;
using tdbtool::TUsageError;

// ---------------------------------------------------------------------------
// Processes.

struct TOutcome {
  bool Exited = false;   // ended by itself (Status), else by a signal (Signal)
  int Status = 0;
  int Signal = 0;
  bool TimedOut = false;
  std::string Output;    // its standard output and error
};

class TProcess {
 public:
  // Starts Argv with Env added to this process's environment (Env's names win);
  // its output goes to the file OutputPath.
  TProcess(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, const std::string& OutputPath)
      : FOutputPath(OutputPath) {
    std::vector<std::string> Environment = Env;
    for (char** E = environ; *E; ++E) Environment.push_back(*E);
    std::vector<char*> A, E;
    for (const std::string& S : Argv) A.push_back(const_cast<char*>(S.c_str()));
    for (const std::string& S : Environment) E.push_back(const_cast<char*>(S.c_str()));
    A.push_back(nullptr);
    E.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&Actions, 1, 2);
    if (posix_spawnp(&FPid, A[0], &Actions, nullptr, A.data(), E.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
  }
  ~TProcess() {
    if (FPid > 0 && !FDone) {
      kill(FPid, SIGKILL);
      Wait(-1);
    }
  }
  bool Started() const { return FPid > 0; }
  // Waits up to TimeoutMs (-1: for ever); false when it still runs.
  bool Wait(int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!FDone) {
      int Status = 0;
      const pid_t R = waitpid(FPid, &Status, TimeoutMs < 0 ? 0 : WNOHANG);
      if (R == FPid) {
        FDone = true;
        FOutcome.Exited = WIFEXITED(Status);
        FOutcome.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 0;
        FOutcome.Signal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
        break;
      }
      if (R < 0) {
        FDone = true;
        FOutcome.Exited = true;
        FOutcome.Status = 127;
        break;
      }
      if (std::chrono::steady_clock::now() >= End) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void Kill() {
    if (FPid > 0 && !FDone) kill(FPid, SIGKILL);
  }
  TOutcome Finish(int TimeoutMs) {
    if (!Wait(TimeoutMs)) {
      Kill();
      Wait(-1);
      FOutcome.TimedOut = true;
    }
    std::ifstream In(FOutputPath);
    FOutcome.Output.assign(std::istreambuf_iterator<char>(In), {});
    return FOutcome;
  }

 private:
  std::string FOutputPath;
  pid_t FPid = -1;
  bool FDone = false;
  TOutcome FOutcome;
};

TOutcome RunProcess(const std::vector<std::string>& Argv, const std::string& OutputPath, int TimeoutMs = 120000,
                    const std::vector<std::string>& Env = {}) {
  const auto Start = std::chrono::steady_clock::now();
  TProcess P(Argv, Env, OutputPath);
  if (!P.Started()) {
    TOutcome O;
    O.Exited = true;
    O.Status = 127;
    O.Output = "cannot start " + Argv[0];
    return O;
  }
  TOutcome O = P.Finish(TimeoutMs);
  // A step that waits long (for a lock nobody holds, say) is worth knowing of.
  const auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (Seconds > 5) {
    std::cout << "SLOW " << int(Seconds) << " s:";
    for (const std::string& W : Argv) std::cout << " " << W;
    std::cout << std::endl;
  }
  return O;
}

std::string Describe(const TOutcome& O) {
  if (O.TimedOut) return "did not end (hung)";
  if (!O.Exited) return "ended by signal " + std::to_string(O.Signal) + " (" + strsignal(O.Signal) + ")";
  return "exit status " + std::to_string(O.Status);
}

std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

std::string Trimmed(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
  return Text;
}


// ---------------------------------------------------------------------------
// The configuration, the figures and the checks every mode shares.

struct TConfig {
  std::string Mode, Kind = "file", Driver, Tdb, CutLib, Work;
  TCipher Cipher = TCipher::None;
  uint64_t Seed = 1;
  int64_t OnlyRun = 0;  // 0: all
  bool Keep = false;
  std::vector<std::string> Argv;  // as given, to print the command that repeats a run
};

struct TFigures {
  int64_t Runs = 0, Acknowledged = 0, Lost = 0, Damaged = 0, Failures = 0, Points = 0;
};

// One run's database: its directory, the database inside it, the acks file.
struct TRunDir {
  std::string Dir, Area, Db, Acks;
  TRunDir(const TConfig& C, const std::string& Name) {
    Dir = (fs::path(C.Work) / Name).string();
    Area = Dir + "/db";  // the database and the files beside it
    Db = C.Kind == "file" ? Area + "/data.tdbd" : Area + "/data";
    Acks = Dir + "/acks";
  }
  void Fresh() const {
    fs::remove_all(Dir);
    fs::create_directories(Area);
  }
  // A copy of another run's database (not its acks).
  void CopyFrom(const TRunDir& Other) const {
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    fs::copy(Other.Area, Area, fs::copy_options::recursive);
  }
};

class THarness {
 public:
  explicit THarness(TConfig C) : FC(std::move(C)) {}

  int64_t LastAck(const TRunDir& R, int64_t Before) {
    std::ifstream In(R.Acks);
    int64_t Last = Before;
    for (std::string Line; std::getline(In, Line);)
      if (!Line.empty()) Last = std::stoll(Line);
    return Last;
  }

  std::vector<std::string> Driver(const std::string& Command, const TRunDir& R) {
    return {FC.Driver, Command, R.Db, "--cipher", CipherName(FC.Cipher), "--seed", std::to_string(FC.Seed)};
  }

  // Makes the database with units 1 to Units in it; "" or what failed.
  std::string Setup(const TRunDir& R, int64_t Units) {
    R.Fresh();
    std::vector<std::string> A = Driver("setup", R);
    A.insert(A.end(), {"--kind", FC.Kind});
    TOutcome O = RunProcess(A, R.Dir + "/setup.out");
    if (!O.Exited || O.Status != 0) return "setup: " + Describe(O) + ": " + FirstLine(O.Output);
    if (Units <= 0) return "";
    A = Driver("work", R);
    A.insert(A.end(), {"--from", "1", "--to", std::to_string(Units)});
    O = RunProcess(A, R.Dir + "/prefix.out");
    if (!O.Exited || O.Status != 0) return "units 1 to " + std::to_string(Units) + ": " + Describe(O) + ": " + FirstLine(O.Output);
    return "";
  }

  // Opens the database in a fresh process and compares it with the workload's
  // states; then the checks. "" when sound; Matched := the unit whose state it holds.
  std::string Verify(const TRunDir& R, int64_t Acked, bool Exact, int64_t& Matched, TFigures& F) {
    std::vector<std::string> A = Driver("verify", R);
    A.insert(A.end(), {"--acked", std::to_string(Acked)});
    if (Exact) A.push_back("--exact");
    const TOutcome O = RunProcess(A, R.Dir + "/verify.out", 120000);
    const std::string Line = FirstLine(O.Output);
    if (O.Exited && O.Status == 0 && Line.rfind("state ", 0) == 0) {
      Matched = std::stoll(Line.substr(6));
      return Checks(R, F);
    }
    if (O.Exited && O.Status == 2) {
      const size_t At = O.Output.find("lost ");
      F.Lost += At == std::string::npos ? 1 : std::stoll(O.Output.substr(At + 5));
      return "acknowledged units lost: " + Trimmed(O.Output);
    }
    ++F.Damaged;
    return "fresh open: " + Describe(O) + ": " + Trimmed(O.Output);
  }

  // tdb table check on both tables, tdb container check on a single file.
  std::string Checks(const TRunDir& R, TFigures& F) {
    std::string Found;
    const std::string Password = PasswordOf(FC.Cipher);
    for (const char* Table : {"h", "p"}) {
      std::vector<std::string> A = {FC.Tdb, "table", "check", R.Db, Table};
      if (!Password.empty()) A.insert(A.end(), {"--password", Password});
      const TOutcome O = RunProcess(A, R.Dir + "/check.out");
      if (!O.Exited || O.Status != 0) Found += "tdb table check " + std::string(Table) + ": " + Trimmed(O.Output) + "; ";
    }
    if (FC.Kind == "file") {
      const TOutcome O = RunProcess({FC.Tdb, "container", "check", R.Db}, R.Dir + "/check.out");
      if (!O.Exited || O.Status != 0) Found += "tdb container check: " + Trimmed(O.Output);
    }
    if (!Found.empty()) ++F.Damaged;
    return Found;
  }

  void Failed(TFigures& F, const TRunDir& R, int64_t Run, const std::string& What, const std::string& Again = "") {
    ++F.Failures;
    std::cout << "FAIL " << FC.Mode << " " << FC.Kind << " " << CipherName(FC.Cipher) << " run " << Run << ": "
              << What << "\n  kept: " << R.Dir << "\n  again: ";
    if (!Again.empty()) {
      std::cout << Again << "\n";
    } else {
      for (const std::string& W : FC.Argv) std::cout << W << " ";
      std::cout << "--run " << Run << "\n";
    }
    std::cout.flush();
    FKeepWork = true;
  }

  bool Selected(int64_t Run) const { return FC.OnlyRun == 0 || FC.OnlyRun == Run; }
  bool KeepWork() const { return FKeepWork || FC.Keep; }
  const TConfig& Config() const { return FC; }

 private:
  TConfig FC;
  bool FKeepWork = false;
};

// The randomness of one run: the same from the same seed and run number.
uint64_t RunSeed(uint64_t Seed, int64_t Run) { return Seed * 0x2545F4914F6CDD1Dull + uint64_t(Run); }

// The number of runs asked for; CRASHTEST_FULL makes a sample a long run.
int64_t RunsOf(const TArgs& Args, int64_t Default) {
  const int64_t Runs = Args.IntValue("runs", 1, 1000000).value_or(Default);
  return getenv("CRASHTEST_FULL") ? Runs * 25 : Runs;
}

void PrintFigures(const TConfig& C, const TFigures& F) {
  std::cout << C.Mode << " " << C.Kind << " " << CipherName(C.Cipher) << " seed " << C.Seed << ": runs " << F.Runs;
  if (F.Points) std::cout << ", fault points " << F.Points;
  std::cout << ", acknowledged " << F.Acknowledged << ", lost " << F.Lost << ", damaged " << F.Damaged
            << ", failures " << F.Failures << "\n";
}

// ---------------------------------------------------------------------------
// kill: SIGKILL at random moments, Rounds times over one database per run (a
// round starts by opening what the last kill left, so kills also hit the
// roll-back at open).

void KillMode(THarness& H, const TArgs& Args, TFigures& F) {
  const TConfig& C = H.Config();
  const int64_t Runs = RunsOf(Args, 10);
  const int64_t Rounds = Args.IntValue("rounds", 1, 1000).value_or(3);
  const int64_t MaxDelay = Args.IntValue("max-delay", 20, 60000).value_or(1500);
  for (int64_t Run = 1; Run <= Runs; ++Run) {
    if (!H.Selected(Run)) continue;
    TRandom Random(RunSeed(C.Seed, Run));
    const TRunDir R(C, "kill-" + std::to_string(Run));
    if (std::string E = H.Setup(R, 0); !E.empty()) {
      H.Failed(F, R, Run, E);
      continue;
    }
    int64_t From = 1;
    for (int64_t Round = 1; Round <= Rounds; ++Round) {
      ++F.Runs;
      std::vector<std::string> A = H.Driver("work", R);
      A.insert(A.end(), {"--from", std::to_string(From), "--to", std::to_string(From + 100000), "--acks", R.Acks});
      TProcess P(A, {}, R.Dir + "/work.out");
      const int64_t Delay = Random.Between(5, MaxDelay);
      if (P.Wait(int(Delay))) {
        const TOutcome O = P.Finish(0);
        H.Failed(F, R, Run, "the driver ended before the kill: " + Describe(O) + ": " + Trimmed(O.Output));
        break;
      }
      P.Kill();
      P.Finish(-1);
      const int64_t Acked = H.LastAck(R, From - 1);
      F.Acknowledged += Acked - (From - 1);
      int64_t Matched = 0;
      if (std::string E = H.Verify(R, Acked, false, Matched, F); !E.empty()) {
        H.Failed(F, R, Run, "round " + std::to_string(Round) + " (killed after " + std::to_string(Delay) +
                                " ms, unit " + std::to_string(Acked) + " acknowledged): " + E);
        break;
      }
      From = Matched + 1;
    }
  }
}

// ---------------------------------------------------------------------------
// The system calls of one unit, as strace sees them in the main thread: how many
// of each kind come before the unit's mark, and how many after it.

const char* const kSyscalls[] = {"pwrite64", "pwritev", "fdatasync", "fsync", "ftruncate"};

struct TCounts {
  std::map<std::string, int64_t> Before, During;
  int64_t Returned = 0;  // the main thread's access call (counted from 1) that marks the unit's return
};

std::string TraceUnit(THarness& H, const TRunDir& R, int64_t Unit, TCounts& Counts) {
  std::string Set = "execve,access";
  for (const char* S : kSyscalls) Set += std::string(",") + S;
  std::vector<std::string> A = {"strace", "-f", "-qq", "-o", R.Dir + "/trace", "-e", "trace=" + Set};
  std::vector<std::string> D = H.Driver("one", R);
  A.insert(A.end(), D.begin(), D.end());
  A.insert(A.end(), {"--unit", std::to_string(Unit)});
  const TOutcome O = RunProcess(A, R.Dir + "/trace.out");
  if (!O.Exited || O.Status != 0) return "traced run of unit " + std::to_string(Unit) + ": " + Describe(O) + ": " + Trimmed(O.Output);
  std::ifstream In(R.Dir + "/trace");
  std::string Main;
  bool During = false;
  int64_t Accesses = 0;
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line);
    std::string Pid, Call;
    Words >> Pid >> Call;
    if (Main.empty() && Call.rfind("execve(", 0) == 0) Main = Pid;
    if (Pid != Main) continue;
    if (Call.find("/crashtest/unit-begins") != std::string::npos) During = true;
    const std::string Name = Call.substr(0, Call.find('('));
    if (Name == "access") ++Accesses;
    if (Call.find("/crashtest/unit-ends") != std::string::npos) Counts.Returned = Accesses;
    for (const char* S : kSyscalls)
      if (Name == S) ++(During ? Counts.During : Counts.Before)[Name];
  }
  return During ? "" : "no unit mark in the trace";
}

// syscalls: every (or a sample of the) write, sync and truncate of a unit fails
// with EIO or ENOSPC, or the process is killed there.
void SyscallsMode(THarness& H, const TArgs& Args, TFigures& F) {
  const TConfig& C = H.Config();
  const int64_t Prefix = Args.IntValue("prefix", 0, 100000).value_or(8);
  const int64_t Units = Args.IntValue("units", 1, 1000).value_or(3);
  const int64_t Sample = getenv("CRASHTEST_FULL") ? 0 : Args.IntValue("sample", 0, 100000).value_or(0);
  std::vector<std::string> Faults;
  std::stringstream List(Args.ValueOr("faults", "eio,enospc,kill,returned"));
  for (std::string W; std::getline(List, W, ',');) Faults.push_back(W);
  TRunDir Base(C, "base");
  if (std::string E = H.Setup(Base, Prefix); !E.empty()) {
    H.Failed(F, Base, 0, E);
    return;
  }
  TRandom Random(C.Seed);
  int64_t Run = 0;
  for (int64_t Unit = Prefix + 1; Unit <= Prefix + Units; ++Unit) {
    // Base holds units up to Unit - 1; the traced run adds Unit to a copy.
    TRunDir Traced(C, "traced");
    Traced.CopyFrom(Base);
    TCounts Counts;
    if (std::string E = TraceUnit(H, Traced, Unit, Counts); !E.empty()) {
      H.Failed(F, Traced, 0, E);
      return;
    }
    std::vector<std::pair<std::string, int64_t>> Points;
    for (const auto& [Name, N] : Counts.During)
      for (int64_t I = 1; I <= N; ++I) Points.push_back({Name, Counts.Before[Name] + I});
    for (const std::string& Fault : Faults)
      for (size_t P = 0; P < (Fault == "returned" ? 1 : Points.size()); ++P) {
        // "returned": killed just after the unit returned, which is after its acknowledgement.
        const bool Returned = Fault == "returned";
        ++Run;
        if (!Returned && Sample > 0 && Random.Between(1, int64_t(Points.size())) > Sample) continue;
        if (!H.Selected(Run)) continue;
        ++F.Runs;
        ++F.Points;
        const std::string Name = Returned ? "access" : Points[P].first;
        const int64_t When = Returned ? Counts.Returned : Points[P].second;
        const bool Kill = Fault == "kill" || Returned;
        const std::string Inject = Name + (Kill ? ":signal=SIGKILL" : ":error=" + std::string(Fault == "eio" ? "EIO" : "ENOSPC")) +
                                   ":when=" + std::to_string(When);
        const TRunDir R(C, "fault-" + std::to_string(Run));
        R.CopyFrom(Base);
        std::vector<std::string> A = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + Name, "-e", "inject=" + Inject};
        std::vector<std::string> D = H.Driver("one", R);
        A.insert(A.end(), D.begin(), D.end());
        A.insert(A.end(), {"--unit", std::to_string(Unit)});
        if (P % 2 == 1) A.push_back("--exit-open");
        if (P % 3 == 2) A.push_back("--retry");
        std::string Again;
        for (const std::string& W : A) Again += (W.find_first_of(" ;") != std::string::npos ? "'" + W + "'" : W) + " ";
        const TOutcome O = RunProcess(A, R.Dir + "/one.out");
        const std::string Said = Trimmed(O.Output);
        const std::string Last = Said.substr(Said.find_last_of('\n') == std::string::npos ? 0 : Said.find_last_of('\n') + 1);
        const bool Ok = Last == "ok" || Last == "retry ok";
        const std::string Where = "unit " + std::to_string(Unit) + ", " + Inject + ": ";
        if (!O.Exited && !(Kill && O.Signal == SIGKILL)) {
          H.Failed(F, R, Run, Where + "the process " + Describe(O) + " after saying: " + Said, Again);
          continue;
        }
        if (Returned && (O.Exited || !Ok)) {
          H.Failed(F, R, Run, Where + "not killed just after the unit returned: " + Describe(O) + ": " + Said, Again);
          continue;
        }
        if (O.Exited && O.Status != (Ok ? 0 : 1)) {
          H.Failed(F, R, Run, Where + Describe(O) + ": " + Said, Again);
          continue;
        }
        int64_t Matched = 0;
        const bool Killed = !O.Exited && !Returned;
        const int64_t Expected = Killed || !Ok ? Unit - 1 : Unit;
        if (Ok) ++F.Acknowledged;
        if (std::string E = H.Verify(R, Expected, !Killed, Matched, F); !E.empty()) {
          H.Failed(F, R, Run, Where + (Killed ? "killed" : Ok ? "reported done" : "reported failed (" + Said + ")") + "; " + E, Again);
          continue;
        }
        if (!H.KeepWork()) fs::remove_all(R.Dir);
      }
    Base.CopyFrom(Traced);  // now holds Unit
  }
}

// ---------------------------------------------------------------------------
// powercut: the work runs with libcrashcut preloaded and loses power at a random
// watched call; what was not synced is gone.

void PowerCutMode(THarness& H, const TArgs& Args, TFigures& F) {
  const TConfig& C = H.Config();
  const int64_t Runs = RunsOf(Args, 10);
  const int64_t Units = Args.IntValue("units", 1, 100000).value_or(12);
  // A driver built with AddressSanitizer wants its runtime first; the preloaded
  // library comes before it, which is harmless here.
  const char* Asan = getenv("ASAN_OPTIONS");
  const std::string AsanOptions =
      std::string("ASAN_OPTIONS=") + (Asan ? std::string(Asan) + ":" : "") + "verify_asan_link_order=0";
  auto Env = [&](const TRunDir& R) {
    return std::vector<std::string>{"LD_PRELOAD=" + C.CutLib, "CRASHCUT_DIR=" + R.Area, AsanOptions};
  };
  auto Work = [&](const TRunDir& R) {
    std::vector<std::string> A = H.Driver("work", R);
    A.insert(A.end(), {"--from", "1", "--to", std::to_string(Units), "--acks", R.Acks});
    return A;
  };
  // How many watched calls the whole work makes, to choose cut points among.
  const TRunDir Counting(C, "count");
  if (std::string E = H.Setup(Counting, 0); !E.empty()) return H.Failed(F, Counting, 0, E);
  std::vector<std::string> CountEnv = Env(Counting);
  CountEnv.push_back("CRASHCUT_COUNT=" + Counting.Dir + "/count");
  const TOutcome Whole = RunProcess(Work(Counting), Counting.Dir + "/work.out", 300000, CountEnv);
  int64_t Calls = 0;
  std::ifstream(Counting.Dir + "/count") >> Calls;
  if (!Whole.Exited || Whole.Status != 0 || Calls <= 0)
    return H.Failed(F, Counting, 0, "the uncut work: " + Describe(Whole) + ", " + std::to_string(Calls) + " calls: " + Trimmed(Whole.Output));
  for (int64_t Run = 1; Run <= Runs; ++Run) {
    if (!H.Selected(Run)) continue;
    TRandom Random(RunSeed(C.Seed, Run));
    const int64_t At = Random.Between(1, Calls);
    const bool KeepSome = Run % 2 == 0;
    const TRunDir R(C, "cut-" + std::to_string(Run));
    if (std::string E = H.Setup(R, 0); !E.empty()) {
      H.Failed(F, R, Run, E);
      continue;
    }
    std::vector<std::string> E = Env(R);
    E.push_back("CRASHCUT_AT=" + std::to_string(At));
    if (KeepSome) E.push_back("CRASHCUT_KEEP_SEED=" + std::to_string(Random.Next() >> 1));
    const TOutcome O = RunProcess(Work(R), R.Dir + "/work.out", 300000, E);
    ++F.Runs;
    const std::string Where = "cut at watched call " + std::to_string(At) + " of " + std::to_string(Calls) +
                              (KeepSome ? " (a random half of the unsynced writes kept)" : "") + ": ";
    if (O.Exited && O.Status != 0) {
      H.Failed(F, R, Run, Where + "the work failed before the cut: " + Describe(O) + ": " + Trimmed(O.Output));
      continue;
    }
    const int64_t Acked = H.LastAck(R, 0);
    F.Acknowledged += Acked;
    int64_t Matched = 0;
    if (std::string Error = H.Verify(R, Acked, false, Matched, F); !Error.empty()) {
      H.Failed(F, R, Run, Where + "unit " + std::to_string(Acked) + " acknowledged; " + Error);
      continue;
    }
    if (!H.KeepWork()) fs::remove_all(R.Dir);
  }
}

// ---------------------------------------------------------------------------
// plaintext: a unit killed in the middle of its writes; no file below the
// database's directory may hold the marker every written value carries, in its
// 8-bit or its UTF-16 form.

std::vector<std::string> FilesWithMarker(const std::string& Dir) {
  const std::string Narrow = kMarker;
  std::string Wide;
  for (char Ch : Narrow) Wide += std::string{Ch, '\0'};
  std::vector<std::string> Found;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir)) {
    if (!Entry.is_regular_file()) continue;
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::string Bytes(std::istreambuf_iterator<char>(In), {});
    const size_t At = Bytes.find(Narrow) != std::string::npos ? Bytes.find(Narrow) : Bytes.find(Wide);
    if (At != std::string::npos)
      Found.push_back(Entry.path().filename().string() + " at byte " + std::to_string(At));
  }
  return Found;
}

std::string Joined(const std::vector<std::string>& Items) {
  std::string S;
  for (const std::string& I : Items) S += (S.empty() ? "" : ", ") + I;
  return S;
}

void PlaintextMode(THarness& H, const TArgs& Args, TFigures& F) {
  const TConfig& C = H.Config();
  const int64_t Runs = RunsOf(Args, 4);
  const int64_t Prefix = Args.IntValue("prefix", 0, 100000).value_or(10);
  // The search must see plaintext where there is some: an unenciphered copy of
  // the same work is the control.
  TConfig Plain = C;
  Plain.Cipher = TCipher::None;
  THarness Control(Plain);
  const TRunDir Open(Plain, "control");
  if (std::string E = Control.Setup(Open, 3); !E.empty()) return H.Failed(F, Open, 0, "control: " + E);
  if (FilesWithMarker(Open.Area).empty()) return H.Failed(F, Open, 0, "the search finds no text in an unenciphered database");
  if (C.Cipher == TCipher::None) return;
  // The first transaction after the prefix that changes rows holding values.
  TRunDir Base(C, "base");
  int64_t Unit = Prefix + 1;
  for (TState State = StatesUpTo(C.Seed, Prefix).back();; ++Unit) {
    const TUnit U = MakeUnit(C.Seed, Unit, State);
    bool Changes = false;
    for (const TStep& S : U.Steps) Changes |= S.Kind == TStepKind::Update || S.Kind == TStepKind::Delete;
    if (U.Transaction && Changes) break;
    Apply(U, State);
  }
  if (std::string E = H.Setup(Base, Unit - 1); !E.empty()) return H.Failed(F, Base, 0, E);
  if (std::vector<std::string> Found = FilesWithMarker(Base.Area); !Found.empty())
    return H.Failed(F, Base, 0, "plaintext in a database closed cleanly: " + Joined(Found));
  TRunDir Traced(C, "traced");
  Traced.CopyFrom(Base);
  TCounts Counts;
  if (std::string E = TraceUnit(H, Traced, Unit, Counts); !E.empty()) return H.Failed(F, Traced, 0, E);
  const int64_t Writes = Counts.During["pwrite64"];
  TRandom Random(C.Seed);
  for (int64_t Run = 1; Run <= Runs && Writes > 0; ++Run) {
    const int64_t When = Counts.Before["pwrite64"] + (Runs == 1 ? Writes : Random.Between(1, Writes));
    if (!H.Selected(Run)) continue;
    ++F.Runs;
    const TRunDir R(C, "killed-" + std::to_string(Run));
    R.CopyFrom(Base);
    std::vector<std::string> A = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                                  "-e", "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(When)};
    std::vector<std::string> D = H.Driver("one", R);
    A.insert(A.end(), D.begin(), D.end());
    A.insert(A.end(), {"--unit", std::to_string(Unit)});
    std::string Again;
    for (const std::string& W : A) Again += W + " ";
    RunProcess(A, R.Dir + "/one.out");
    const std::string Where = "unit " + std::to_string(Unit) + " killed at pwrite64 " + std::to_string(When) + ": ";
    if (std::vector<std::string> Found = FilesWithMarker(R.Area); !Found.empty()) {
      H.Failed(F, R, Run, Where + "plaintext left behind in " + Joined(Found), Again);
      continue;
    }
    int64_t Matched = 0;
    if (std::string E = H.Verify(R, Unit - 1, false, Matched, F); !E.empty()) {
      H.Failed(F, R, Run, Where + E, Again);
      continue;
    }
    if (std::vector<std::string> Found = FilesWithMarker(R.Area); !Found.empty()) {
      H.Failed(F, R, Run, Where + "plaintext after the next open in " + Joined(Found), Again);
      continue;
    }
    if (!H.KeepWork()) fs::remove_all(R.Dir);
  }
}

// ---------------------------------------------------------------------------

const char kUsage[] =
    "usage: crashtest MODE [options]\n"
    "modes:\n"
    "  kill       SIGKILL at random moments (--runs N databases, --rounds R kills each,\n"
    "             --max-delay MS between a start and its kill)\n"
    "  syscalls   strace fails each write, sync and truncate of --units N units after\n"
    "             --prefix P units (--faults eio,enospc,kill,returned; returned kills\n"
    "             the process just after the unit returned; --sample K: about K of\n"
    "             the points of each unit and fault)\n"
    "  powercut   the power cut at a random watched call of --units N units\n"
    "             (--runs N), every write not synced lost (every second run: half of them)\n"
    "  plaintext  an enciphered unit killed at --runs N of its writes; no file may hold\n"
    "             the text of a value\n"
    "With CRASHTEST_FULL=1 in the environment, --runs is taken 25 times over and\n"
    "--sample is ignored (every point): the suite's samples become a long run.\n"
    "options: --kind file|dir, --cipher none|rijndael|blowfish|database, --seed S,\n"
    "  --run R (only run R), --work DIR (default: a new directory in $TMPDIR), --keep,\n"
    "  --driver PATH, --tdb PATH, --cutlib PATH\n"
    "Long runs, by hand (each prints its figures on its last line):\n"
    "  crashtest kill --kind dir --runs 100 --rounds 3\n"
    "  crashtest syscalls --kind file --cipher rijndael --units 6\n"
    "  crashtest powercut --kind dir --runs 200\n";

const TOption kOptions[] = {
    {.Name = "kind", .ValueName = "file|dir", .Help = ""},      {.Name = "cipher", .ValueName = "C", .Help = ""},
    {.Name = "seed", .ValueName = "S", .Help = ""},             {.Name = "run", .ValueName = "R", .Help = ""},
    {.Name = "runs", .ValueName = "N", .Help = ""},             {.Name = "rounds", .ValueName = "R", .Help = ""},
    {.Name = "max-delay", .ValueName = "MS", .Help = ""},       {.Name = "units", .ValueName = "N", .Help = ""},
    {.Name = "prefix", .ValueName = "P", .Help = ""},           {.Name = "sample", .ValueName = "K", .Help = ""},
    {.Name = "faults", .ValueName = "LIST", .Help = ""},        {.Name = "work", .ValueName = "DIR", .Help = ""},
    {.Name = "keep", .ValueName = "", .Help = ""},              {.Name = "driver", .ValueName = "PATH", .Help = ""},
    {.Name = "tdb", .ValueName = "PATH", .Help = ""},           {.Name = "cutlib", .ValueName = "PATH", .Help = ""},
};

std::string Beside(const char* Argv0, const std::string& Name) {
  return (fs::absolute(fs::path(Argv0)).parent_path() / Name).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  TConfig C;
  try {
    C.Mode = argv[1];
    std::vector<std::string> Words(argv + 2, argv + argc);
    const TArgs Args = TArgs::Parse(kOptions, Words);
    C.Argv.assign(argv, argv + argc);
    C.Kind = Args.ValueOr("kind", "file");
    if (C.Kind != "file" && C.Kind != "dir") throw TUsageError("--kind is file or dir");
    if (!ParseCipher(Args.ValueOr("cipher", "none"), C.Cipher)) throw TUsageError("unknown --cipher");
    C.Seed = uint64_t(Args.IntValue("seed", 1, INT64_MAX).value_or(uint64_t(time(nullptr)) % 1000000 + 1));
    C.OnlyRun = Args.IntValue("run", 1, INT64_MAX).value_or(0);
    C.Keep = Args.Has("keep");
    C.Driver = Args.ValueOr("driver", Beside(argv[0], "crashdriver"));
    C.Tdb = Args.ValueOr("tdb", Beside(argv[0], "../tdb"));
    C.CutLib = Args.ValueOr("cutlib", Beside(argv[0], "libcrashcut.so"));
    if (auto Work = Args.Value("work")) {
      C.Work = *Work;
      fs::create_directories(C.Work);
    } else {
      std::string Template = (fs::temp_directory_path() / "crashtest-XXXXXX").string();
      if (!mkdtemp(Template.data())) throw TUsageError("cannot make a work directory");
      C.Work = Template;
    }
    if (std::find(C.Argv.begin(), C.Argv.end(), "--seed") == C.Argv.end()) {
      C.Argv.push_back("--seed");
      C.Argv.push_back(std::to_string(C.Seed));
    }
    THarness H(C);
    TFigures F;
    if (C.Mode == "kill") KillMode(H, Args, F);
    else if (C.Mode == "syscalls") SyscallsMode(H, Args, F);
    else if (C.Mode == "powercut") PowerCutMode(H, Args, F);
    else if (C.Mode == "plaintext") PlaintextMode(H, Args, F);
    else throw TUsageError("unknown mode " + C.Mode);
    PrintFigures(C, F);
    if (!H.KeepWork()) fs::remove_all(C.Work);
    return F.Failures == 0 ? 0 : 1;
  } catch (const TUsageError& E) {
    std::cerr << "crashtest: " << E.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& E) {
    std::cerr << "crashtest: " << E.what() << "\n";
    return 1;
  }
}
