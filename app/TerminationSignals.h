// Ends the program cleanly on SIGTERM, SIGINT and SIGHUP (a `kill`, Ctrl-C, a
// closed session).
//
// The signal handler does only what is safe in a handler: it writes the first
// signal's number to a pipe, which TTerminationSignals watches on the GUI thread
// and reports once through its callback, from whichever event loop runs (the main
// one or a modal one: a message box, the detail window). A further signal that
// arrives after the first one ends the process at once with that signal's default
// action, so a clean-up that hangs can still be cut short.
//
// A signal that was ignored when the program started (`nohup` ignores SIGHUP)
// stays ignored.
//
// Process-wide: at most one TTerminationSignals at a time; it installs the handlers
// when created and puts the previous dispositions back when destroyed. Create and
// destroy it on the GUI thread, after the application object exists.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// The handlers alone, without the watcher: installs them (idempotent) and answers
// the descriptor from which each handled signal's number can be read as one byte.
// Uses only async-signal-safe calls, so a forked child may call it.
int InstallTerminationHandlers();
// Puts back the dispositions that were in force before InstallTerminationHandlers.
void RemoveTerminationHandlers();

class TTerminationSignals {
 public:
  // `onSignal` receives the number of the first signal, on the GUI thread.
  explicit TTerminationSignals(std::function<void(int)> onSignal);
  ~TTerminationSignals();
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;

 private:
  void ReadSignal();
  std::function<void(int)> FOnSignal;
  std::unique_ptr<QSocketNotifier> FNotifier;
};
