// Termination signals through a self-pipe: the handler writes, a QSocketNotifier
// on the GUI thread reads. The three signals are masked against each other while
// the handler runs, but that holds for one thread only: two signals sent at once
// may run it on two threads, so which one came first is settled by one atomic
// exchange, which is lock-free and so safe in a handler.
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// Process-wide by nature: a signal handler can reach nothing else.
int gPipe[2] = {-1, -1};
bool gInstalled = false;
std::array<struct sigaction, kSignals.size()> gPrevious{};
std::atomic<int> gSignalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnTerminationSignal(int signo) {
  if (gSignalled.exchange(signo) != 0) {
    // The program is already closing: end now, as the signal would without us.
    // The signal stays blocked until the handler returns, then kills.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    return;
  }
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t written = write(gPipe[1], &byte, 1);
  errno = savedErrno;
}

void DrainPipe() {
  unsigned char bytes[16];
  while (read(gPipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

int InstallTerminationHandlers() {
  if (gInstalled) return gPipe[0];
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  DrainPipe();
  gSignalled = 0;
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signo : kSignals) sigaddset(&action.sa_mask, signo);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &gPrevious[i]);
    if (gPrevious[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &action, nullptr);
  }
  gInstalled = true;
  return gPipe[0];
}

void RemoveTerminationHandlers() {
  if (!gInstalled) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  gInstalled = false;
}

TTerminationSignals::TTerminationSignals(std::function<void(int)> onSignal) : FOnSignal(std::move(onSignal)) {
  const int fd = InstallTerminationHandlers();
  if (fd < 0) return;  // no pipe: the signals keep their default action
  FNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { ReadSignal(); });
}

TTerminationSignals::~TTerminationSignals() {
  FNotifier.reset();
  RemoveTerminationHandlers();
}

void TTerminationSignals::ReadSignal() {
  unsigned char signo = 0;
  if (read(gPipe[0], &signo, 1) != 1) return;
  // Only the first signal is reported; the handler deals with any later one.
  FNotifier->setEnabled(false);
  if (FOnSignal) FOnSignal(signo);
}
