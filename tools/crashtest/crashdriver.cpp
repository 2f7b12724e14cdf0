// crashdriver: the process the crash tests kill, starve and cut off. It makes a
// database, runs the workload's units through the call interface and
// acknowledges each unit after the engine reported it done, and, in a fresh
// process, compares what a database holds with the states the workload allows.
//
//   crashdriver setup  DB --kind file|dir --cipher C
//   crashdriver work   DB --cipher C --seed S --from U --to V --acks FILE
//   crashdriver one    DB --cipher C --seed S --unit U [--exit-open] [--retry]
//   crashdriver verify DB --cipher C --seed S --acked N [--exact]
//   crashdriver show   DB --seed S --unit U
//
// work appends "U\n" to FILE (an ordinary write, no sync: a killed process's
// writes stay) after unit U returned success, and fails (status 3) on the first
// unit that does not. one runs a single unit and says "ok" or "failed ..." on
// standard output; around it it makes the calls access("/crashtest/unit-begins")
// and access("/crashtest/unit-ends") (both fail harmlessly), which mark the unit
// in a system-call trace. With --retry a failed unit is run once more; with
// --exit-open the process ends by exit() with its session open.
//
// verify opens the database (taking back what a crash left unfinished) and reads
// both tables. Status 0: the state after unit N or N + 1 (N only with --exact);
// 2: the state after an earlier unit (acknowledged units lost; "lost K"); 3: no
// state of the workload (a mixed or damaged state); 4: the database cannot be
// opened or read. The first line of standard output is "state M" or the reason.
// show prints what unit U does (DB is not used).
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "CrashWorkload.h"
#include "TdbTool.h"

using namespace crashtest;
using tdbtool::TArgs;
using tdbtool::TOption;

namespace {

constexpr int kExitWorkFailed = 3;
constexpr int kVerifyLost = 2, kVerifyMixed = 3, kVerifyUnreadable = 4;

const TOption kOptions[] = {
    {.Name = "kind", .ValueName = "file|dir", .Help = "setup: a single-file or a directory database"},
    {.Name = "cipher", .ValueName = "C", .Help = "none, rijndael, blowfish or database"},
    {.Name = "seed", .ValueName = "S", .Help = "the workload's seed"},
    {.Name = "from", .ValueName = "U", .Help = "work: the first unit"},
    {.Name = "to", .ValueName = "V", .Help = "work: the last unit"},
    {.Name = "acks", .ValueName = "FILE", .Help = "work: where acknowledgements go"},
    {.Name = "unit", .ValueName = "U", .Help = "one: the unit"},
    {.Name = "acked", .ValueName = "N", .Help = "verify: the last acknowledged unit"},
    {.Name = "exit-open", .ValueName = "", .Help = "one: exit() with the session open"},
    {.Name = "retry", .ValueName = "", .Help = "one: run a failed unit once more"},
    {.Name = "exact", .ValueName = "", .Help = "verify: the state after unit N only"},
};

struct TCommon {
  std::string Location;
  TCipher Cipher = TCipher::None;
  uint64_t Seed = 1;
};

int Setup(const TCommon& C, const TArgs& Args) {
  const std::string Kind = Args.ValueOr("kind", "file");
  if (Kind != "file" && Kind != "dir") throw tdbtool::TUsageError("--kind is file or dir");
  TDatabase Db;
  if (!Db.Create(C.Location, Kind == "file", C.Cipher)) {
    std::cout << Db.Error() << "\n";
    return 1;
  }
  return 0;
}

int Work(const TCommon& C, const TArgs& Args) {
  const int64_t From = Args.IntValue("from", 1, INT32_MAX).value_or(1);
  const int64_t To = Args.IntValue("to", From, INT32_MAX).value_or(From + 1000);
  const std::string Acks = Args.ValueOr("acks", "");
  const int AckFd = Acks.empty() ? -1 : ::open(Acks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!Acks.empty() && AckFd < 0) throw tdbtool::TUsageError("cannot open " + Acks);
  std::vector<TState> Prefix = StatesUpTo(C.Seed, From - 1);
  TState State = Prefix.back();
  TDatabase Db;
  if (!Db.Open(C.Location, C.Cipher)) {
    std::cout << Db.Error() << "\n";
    return kExitWorkFailed;
  }
  for (int64_t No = From; No <= To; ++No) {
    const TUnit Unit = MakeUnit(C.Seed, No, State);
    if (!Db.Run(Unit)) {
      std::cout << "unit " << No << " failed: " << Db.Error() << "\n";
      return kExitWorkFailed;
    }
    const std::string Line = std::to_string(No) + "\n";
    if (AckFd >= 0 && ::write(AckFd, Line.data(), Line.size()) != ssize_t(Line.size())) return kExitWorkFailed;
    Apply(Unit, State);
  }
  return 0;
}

int One(const TCommon& C, const TArgs& Args) {
  const int64_t No = Args.IntValue("unit", 1, INT32_MAX).value_or(1);
  const TState Before = StatesUpTo(C.Seed, No - 1).back();
  const TUnit Unit = MakeUnit(C.Seed, No, Before);
  TDatabase Db;
  if (!Db.Open(C.Location, C.Cipher)) {
    std::cout << "failed open: " << Db.Error() << std::endl;
    return 1;
  }
  ::access("/crashtest/unit-begins", F_OK);
  bool Ok = Db.Run(Unit);
  std::cout << (Ok ? "ok" : "failed " + Db.Error()) << std::endl;
  if (!Ok && Args.Has("retry")) {
    Ok = Db.Run(Unit);
    std::cout << (Ok ? "retry ok" : "retry failed " + Db.Error()) << std::endl;
  }
  ::access("/crashtest/unit-ends", F_OK);
  const int Status = Ok ? 0 : 1;
  if (Args.Has("exit-open")) std::exit(Status);
  Db.Close();
  return Status;
}

// What unit U does, one step a line.
int Show(const TCommon& C, const TArgs& Args) {
  const int64_t No = Args.IntValue("unit", 1, INT32_MAX).value_or(1);
  const TUnit Unit = MakeUnit(C.Seed, No, StatesUpTo(C.Seed, No - 1).back());
  std::cout << "unit " << No << (Unit.Transaction ? ": a transaction\n" : ": autocommit\n");
  for (const TStep& Step : Unit.Steps) std::cout << "  " << StepText(Step) << "\n";
  return 0;
}

int Verify(const TCommon& C, const TArgs& Args) {
  const int64_t Acked = Args.IntValue("acked", 0, INT32_MAX).value_or(0);
  const bool Exact = Args.Has("exact");
  TDatabase Db;
  TState Found;
  if (!Db.Open(C.Location, C.Cipher) || !Db.Read(Found)) {
    std::cout << "unreadable: " << Db.Error() << "\n";
    return kVerifyUnreadable;
  }
  Db.Close();
  const std::vector<TState> All = StatesUpTo(C.Seed, Acked + 1);
  const int64_t Last = Exact ? Acked : Acked + 1;
  for (int64_t M = Last; M >= Acked; --M)
    if (All[size_t(M)] == Found) {
      std::cout << "state " << M << "\n";
      return 0;
    }
  // Each table as one of the two states leaves it, the two not together: the unit
  // after the acknowledged one was committed for some of its tables only. (Such a
  // state may also equal an earlier one, when that unit undid the one before.)
  const TState& Before = All[size_t(Acked)];
  const TState& After = All[size_t(Acked + 1)];
  if (!Exact && (Found.Heap == Before.Heap || Found.Heap == After.Heap) &&
      (Found.Tree == Before.Tree || Found.Tree == After.Tree)) {
    std::cout << "no state of the workload: unit " << Acked + 1 << " is in table "
              << (Found.Heap == After.Heap ? "h" : "p") << " but not in table " << (Found.Heap == After.Heap ? "p" : "h")
              << "\n";
    return kVerifyMixed;
  }
  for (int64_t M = Acked - 1; M >= 0; --M)
    if (All[size_t(M)] == Found) {
      std::cout << "state " << M << "\nlost " << Acked - M << "\n";
      return kVerifyLost;
    }
  std::cout << "no state of the workload: " << Difference(Before, Found);
  if (!Exact) std::cout << "; against the next: " << Difference(After, Found);
  std::cout << "\n";
  return kVerifyMixed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: crashdriver setup|work|one|verify DB [options]\n";
    return 2;
  }
  try {
    const std::string Command = argv[1];
    std::vector<std::string> Words(argv + 2, argv + argc);
    const TArgs Args = TArgs::Parse(kOptions, Words);
    if (Args.Positionals().size() != 1) throw tdbtool::TUsageError("one database expected");
    TCommon C;
    C.Location = Args.Positionals()[0];
    if (!ParseCipher(Args.ValueOr("cipher", "none"), C.Cipher)) throw tdbtool::TUsageError("unknown --cipher");
    C.Seed = uint64_t(Args.IntValue("seed", 0, INT64_MAX).value_or(1));
    if (Command == "setup") return Setup(C, Args);
    if (Command == "work") return Work(C, Args);
    if (Command == "one") return One(C, Args);
    if (Command == "verify") return Verify(C, Args);
    if (Command == "show") return Show(C, Args);
    throw tdbtool::TUsageError("unknown command " + Command);
  } catch (const tdbtool::TUsageError& E) {
    std::cerr << "crashdriver: " << E.what() << "\n";
    return 2;
  }
}
