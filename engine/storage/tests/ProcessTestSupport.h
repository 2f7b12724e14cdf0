// The other process of the process-crossing tests: a fresh run of this test program
// that executes one child body and exits with its result.
//
// A bare fork() of a test that has threads running (a container's lock thread, the
// page manager's threads) leaves the child holding copies of locks whose owners do
// not exist there: the sanitizers' allocator lock among them, so such a child can
// hang forever. It also inherits the parent's caches, handles and open file
// descriptions (whose lock bytes are shared). The child here therefore execs this
// program again at once: between fork and exec it only closes descriptors and calls
// execve, both safe after a fork.
//
// A body is a plain function (a lambda without captures) of this program; it runs
// in the child with nothing of the parent's memory, so everything it needs comes as
// arguments (Arg) or from the files it opens itself. The child finds the body by its
// distance from a fixed function of this program, which is the same in every run of
// the same executable. A live child talks with its parent through Signal pipes it is
// handed (every other descriptor is closed in the child).
//
// Thread: the parent's calls come from the test's thread; a Child is joined (or
// killed, then joined) by its destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace proctest {

// Arguments of a child: names and values, read there with Arg(name).
using TArgs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* KBodyVariable = "QUILLORY_CHILD_BODY";
inline constexpr const char* KArgPrefix = "QUILLORY_CHILD_ARG_";
inline constexpr const char* KSuite = "QuilloryChildProcess";
inline constexpr const char* KTest = "Body";

// The fixed point functions are found from.
inline void Anchor() {}

// A function of this program as text another run of it can turn back into the function.
template <class F>
std::string FunctionText(F* Fn) {
  return std::to_string(intptr_t(reinterpret_cast<uintptr_t>(Fn) - reinterpret_cast<uintptr_t>(&Anchor)));
}
template <class F>
F* FunctionFromText(const std::string& Text) {
  return reinterpret_cast<F*>(reinterpret_cast<uintptr_t>(&Anchor) + uintptr_t(std::stoll(Text)));
}

// In the child: argument Name (an empty string when the parent gave none).
inline std::string Arg(const std::string& Name) {
  const char* Value = getenv((KArgPrefix + Name).c_str());
  return Value ? Value : "";
}
inline int ArgInt(const std::string& Name) { return std::stoi(Arg(Name)); }
// A function handed as an argument (see FunctionArg).
template <class F>
F* ArgFunction(const std::string& Name) {
  return FunctionFromText<F>(Arg(Name));
}
template <class F>
std::pair<std::string, std::string> FunctionArg(const std::string& Name, F* Fn) {
  return {Name, FunctionText(Fn)};
}

// A pipe used to signal between a parent and its child. Handed to a child as an
// argument (Pass), and rebuilt there from it (the named constructor).
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe(Fd), 0); }
  // In the child: the pipe the parent passed as argument Name.
  explicit Signal(const std::string& Name) {
    if (sscanf(Arg(Name).c_str(), "pipe:%d,%d", &Fd[0], &Fd[1]) != 2) throw std::runtime_error("no pipe " + Name);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() {
    close(Fd[0]);
    close(Fd[1]);
  }
  std::pair<std::string, std::string> Pass(const std::string& Name) const {
    return {Name, "pipe:" + std::to_string(Fd[0]) + "," + std::to_string(Fd[1])};
  }
  void Post() { EXPECT_EQ(write(Fd[1], "x", 1), 1); }
  // False when nothing arrives within a minute (a child that died cannot hang the test).
  bool Wait() {
    struct pollfd P {Fd[0], POLLIN, 0};
    if (poll(&P, 1, 60000) != 1) return false;
    char C;
    return read(Fd[0], &C, 1) == 1;
  }

 private:
  int Fd[2] = {-1, -1};
};

namespace detail {

// Closes every descriptor above stderr but those in Keep (sorted); safe after fork.
inline void CloseAllBut(const std::vector<int>& Keep) {
  unsigned From = 3;
  for (int Fd : Keep) {
    if (unsigned(Fd) > From) syscall(SYS_close_range, From, unsigned(Fd) - 1, 0);
    if (unsigned(Fd) >= From) From = unsigned(Fd) + 1;
  }
  syscall(SYS_close_range, From, ~0u, 0);
}

// Starts this program again running the body `Body` ("kind:offset"); the child's id.
inline pid_t Start(const std::string& Body, const TArgs& Args) {
  std::vector<std::string> Env;
  std::vector<int> Keep;
  for (char** E = environ; *E; ++E) {
    const std::string Entry = *E;
    if (Entry.rfind(KBodyVariable, 0) == 0 || Entry.rfind(KArgPrefix, 0) == 0 || Entry.rfind("GTEST_OUTPUT=", 0) == 0)
      continue;
    Env.push_back(Entry);
  }
  Env.push_back(std::string(KBodyVariable) + "=" + Body);
  for (const auto& [Name, Value] : Args) {
    Env.push_back(KArgPrefix + Name + "=" + Value);
    int Read = -1, Write = -1;  // a passed pipe stays open in the child
    if (sscanf(Value.c_str(), "pipe:%d,%d", &Read, &Write) == 2) {
      Keep.push_back(Read);
      Keep.push_back(Write);
    }
  }
  std::sort(Keep.begin(), Keep.end());
  std::vector<char*> Envp;
  for (auto& E : Env) Envp.push_back(E.data());
  Envp.push_back(nullptr);
  std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string Filter = std::string("--gtest_filter=") + KSuite + "." + KTest, Brief = "--gtest_brief=1";
  char* Argv[] = {Self.data(), Filter.data(), Brief.data(), nullptr};
  std::cout.flush();
  std::cerr.flush();
  fflush(nullptr);
  const pid_t Pid = fork();
  if (Pid == 0) {
    CloseAllBut(Keep);
    execve(Self.c_str(), Argv, Envp.data());
    _exit(127);
  }
  return Pid;
}

template <class F>
std::string BodyText(F* Fn, char Kind) {
  return std::string(1, Kind) + ":" + FunctionText(Fn);
}

// The child's side: runs the body named in the environment and exits with its result
// (a void body: 0, or 1 when a check failed; any body: 1 when it threw).
class BodyTest : public ::testing::Test {
 public:
  void TestBody() override {
    const std::string Body = getenv(KBodyVariable);
    int Code = 1;
    try {
      if (Body[0] == 'v') {
        FunctionFromText<void()>(Body.substr(2))();
        Code = 0;
      } else {
        Code = FunctionFromText<int()>(Body.substr(2))();
      }
    } catch (const std::exception& E) {
      std::cerr << "child: " << E.what() << "\n";
      Code = 1;
    } catch (...) {
      std::cerr << "child: unknown exception\n";
      Code = 1;
    }
    if (Code == 0 && HasFailure()) Code = 1;
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    _exit(Code);
  }
};

// Ends a child run in which the body test never ran (gtest would answer success);
// a body that ran left by _exit, before any exit handler.
inline void NoBodyRun() {
  std::cerr << "child: the body test did not run\n";
  _exit(125);
}

// Only a child run registers the body test, so other runs list no extra test.
inline const bool KBodyRegistered = getenv(KBodyVariable) &&
                                    (::testing::RegisterTest(KSuite, KTest, nullptr, nullptr, __FILE__, __LINE__,
                                                             []() -> ::testing::Test* { return new BodyTest; }),
                                     std::atexit(NoBodyRun), true);

}  // namespace detail

// A child process: this program run again for Body with Args; joined (and killed if
// still running) on destruction. Join answers the exit status: a body's result, 1
// when it threw (or a void body's check failed), 128 + signal when it was killed.
class Child {
 public:
  Child(void (*Body)(), const TArgs& Args = {}) : FPid(detail::Start(detail::BodyText(Body, 'v'), Args)) {}
  Child(int (*Body)(), const TArgs& Args = {}) : FPid(detail::Start(detail::BodyText(Body, 'i'), Args)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      Join();
    }
  }
  int Join() {
    int Status = 0;
    if (FPid <= 0 || waitpid(FPid, &Status, 0) != FPid) return -1;
    FPid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  }
  pid_t Pid() const { return FPid; }

 protected:
  explicit Child(pid_t Pid) : FPid(Pid) {}

 private:
  pid_t FPid = -1;
};

// Runs Body in a child process with Args; its exit status (see Child).
inline int RunInChild(void (*Body)(), const TArgs& Args = {}) { return Child(Body, Args).Join(); }
inline int RunInChild(int (*Body)(), const TArgs& Args = {}) { return Child(Body, Args).Join(); }

}  // namespace proctest
