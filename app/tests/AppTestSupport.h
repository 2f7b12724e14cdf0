// Shared pieces of the program's tests: the application object under Qt's
// offscreen platform, message boxes answered and recorded through the toolkit's
// hook, shell "open" calls recorded, a temporary current directory, a loopback
// listener for the reachability probe, catalogue components that record what the
// window does with them, and child processes with bounded waits.
#pragma once

#include "CatalogComponents.h"
#include "Forms.h"
#include "Resources.h"

#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Records message boxes and answers them: from a queue of answers, else Yes for
// questions and OK otherwise.
class TMessageBoxes {
 public:
  TMessageBoxes();
  ~TMessageBoxes();
  void Answer(vcl::TModalResult answer) { FAnswers.push_back(answer); }
  std::vector<vcl::TMessageBoxRequest> Shown;
  QStringList Texts() const;

 private:
  std::deque<vcl::TModalResult> FAnswers;
};

// Records the targets handed to the shell's "open".
class TShellOpens {
 public:
  TShellOpens();
  ~TShellOpens();
  QStringList Targets;
};

// A fresh directory made the current one for the test's lifetime.
class TTempCurrentDir {
 public:
  TTempCurrentDir();
  ~TTempCurrentDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
  std::string FPrevious;
};

// A TCP listener on 127.0.0.1 that the probe can reach (the kernel completes the
// connections; nobody accepts them).
class TProbeListener {
 public:
  TProbeListener();
  ~TProbeListener();
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// A loopback port that refuses connections.
int ClosedLoopbackPort();

// Points the probe at `port` on 127.0.0.1 (for windows created afterwards).
void SetProbeEnvironment(int port);

// Catalogue components that log their calls ("db:connect", "query:close", ...)
// into a shared log and fail on request.
struct TCatalogLog {
  std::vector<std::string> Calls;
  bool FailConnect = false;
  bool FailOpen = false;
  bool Connected = false;
};
TCatalogComponents MakeLoggedCatalog(std::shared_ptr<TCatalogLog> log);

// A module with one resource "Resource_1" holding `bytes`.
class TTestModule {
 public:
  explicit TTestModule(std::string bytes);
  TTestModule(const TTestModule&) = delete;
  TTestModule& operator=(const TTestModule&) = delete;
  win::TModule Module() const { return win::TModule(&FEntry, 1); }
  const std::string& Bytes() const { return FBytes; }

 private:
  std::string FBytes;
  win::TResourceEntry FEntry;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// The value of an environment variable, empty when unset.
std::string EnvOrEmpty(const char* name);

// A child process running `argv` (a path, not looked up) in the current
// directory, with `setEnv` added to and `unsetEnv` taken from this process's
// environment, in a process group of its own (so that a Ctrl-C can be sent to the
// group as a terminal would). With a `terminal` (the follower side of a pseudo
// terminal) it leads a session of its own whose controlling terminal and standard
// streams that is, as in a terminal window. Still running at the end, its group
// is asked to end with SIGTERM (so that a script can stop what it started) and
// killed if it has not within a few seconds.
class TChild {
 public:
  TChild(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& setEnv,
         const std::vector<std::string>& unsetEnv = {}, int terminal = -1);
  // Adopts a child forked by the caller.
  explicit TChild(pid_t pid) : FPid(pid) {}
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  // The wait status once the child has ended within `bound`; nothing if it did not.
  std::optional<int> Wait(std::chrono::milliseconds bound);

 private:
  pid_t FPid = -1;
  std::optional<int> FStatus;
};

// Waits at most `bound` until `path` exists; false at once if the child ends first.
bool WaitForFile(const std::string& path, TChild& child, std::chrono::milliseconds bound);
