// The program as a process: it ends on SIGTERM, SIGINT and SIGHUP as a confirmed
// exit does (status 0, the image deleted), a second signal while it closes ends
// it at once, and scripts/run-headless shows its window on a virtual display,
// drawn as a whole twice as large at scale 2, and ends it on Ctrl-C.
#include "AppTestSupport.h"
#include "TerminationSignals.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Generous bounds: a loaded CI machine may start Qt slowly.
constexpr auto kStartBound = 60s;
constexpr auto kEndBound = 30s;

std::string ProgramPath() { return EnvOrEmpty("QUILLORY_APP_EXE"); }

// --- signals to the real program ----------------------------------------------

struct TSignalCase {
  const char* Name;
  int Signal;
};

class ProgramSignalTest : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(ProgramSignalTest, EndsAsAConfirmedExitDoes) {
  ASSERT_FALSE(ProgramPath().empty()) << "QUILLORY_APP_EXE names the program";
  TTempCurrentDir dir;
  const std::string image = dir.File("Data.tdbd");
  TChild program({ProgramPath()}, {{"QT_QPA_PLATFORM", "offscreen"}});
  // The image is written by the start-up, inside the message loop; the handlers
  // are in place from before it, so the signal must reach the clean-up.
  ASSERT_TRUE(WaitForFile(image, program, kStartBound)) << "the program writes " << image;
  ASSERT_EQ(kill(program.Pid(), GetParam().Signal), 0);
  const std::optional<int> status = program.Wait(kEndBound);
  ASSERT_TRUE(status) << "the program ends within " << kEndBound.count() << " s";
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(FileExists(image));
}

// The start-up timing switch: the program ends by itself once the grid has
// painted the catalogue's first rows, cleaned up as a signal would.
TEST(ProgramFirstRows, EndsByItselfAfterTheGridPaintedItsRows) {
  ASSERT_FALSE(ProgramPath().empty()) << "QUILLORY_APP_EXE names the program";
  TTempCurrentDir dir;
  TChild program({ProgramPath()}, {{"QT_QPA_PLATFORM", "offscreen"},
                                   {"QUILLORY_EXIT_AFTER_FIRST_ROWS", "1"},
                                   {"QUILLORY_PROBE_HOST", "127.0.0.1"},
                                   {"QUILLORY_PROBE_PORT", std::to_string(ClosedLoopbackPort())}});
  const std::optional<int> status = program.Wait(kStartBound);
  ASSERT_TRUE(status) << "the program ends by itself within " << kStartBound.count() << " s";
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(FileExists(dir.File("Data.tdbd")));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignalTest,
                         ::testing::Values(TSignalCase{"SIGTERM", SIGTERM}, TSignalCase{"SIGINT", SIGINT},
                                           TSignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- the handlers in a forked child ---------------------------------------------

// A child that installs the handlers (with `ignoredAtStart` ignored first, as
// nohup does), reports that it is ready, reads the first signal from the pipe as
// the message loop would, reports it, and then hangs as a clean-up that never
// ends would.
pid_t ForkClosingChild(int ignoredAtStart, int reportFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (ignoredAtStart != 0) signal(ignoredAtStart, SIG_IGN);
  const int fd = InstallTerminationHandlers();
  unsigned char byte = 0;
  if (fd < 0 || write(reportFd, &byte, 1) != 1) _exit(3);
  pollfd readable{fd, POLLIN, 0};
  while (poll(&readable, 1, -1) != 1) {
  }
  if (read(fd, &byte, 1) != 1 || write(reportFd, &byte, 1) != 1) _exit(4);
  for (;;) pause();
}

// Reads one byte from `fd` within the bound; -1 when none came.
int ReadReport(int fd, std::chrono::milliseconds bound) {
  pollfd readable{fd, POLLIN, 0};
  unsigned char byte = 0;
  if (poll(&readable, 1, static_cast<int>(bound.count())) != 1 || read(fd, &byte, 1) != 1) return -1;
  return byte;
}

struct TClosingCase {
  const char* Name;
  int IgnoredAtStart;        // 0: none
  std::vector<int> Signals;  // sent in order, after the child is ready
  int Reported;              // the signal the message loop sees
  int KilledBy;              // the signal that ends the hanging clean-up
};

class ClosingSignalTest : public ::testing::TestWithParam<TClosingCase> {};

TEST_P(ClosingSignalTest, FirstSignalReachesTheLoopAndALaterOneEndsAtOnce) {
  const TClosingCase& c = GetParam();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  TChild child(ForkClosingChild(c.IgnoredAtStart, report[1]));
  close(report[1]);
  ASSERT_EQ(ReadReport(report[0], kStartBound), 0) << "the child installed its handlers";
  bool reported = false;
  for (const int signo : c.Signals) {
    ASSERT_EQ(kill(child.Pid(), signo), 0);
    if (signo == c.Reported && !reported) {
      EXPECT_EQ(ReadReport(report[0], kEndBound), c.Reported);
      reported = true;
    }
  }
  close(report[0]);
  const std::optional<int> status = child.Wait(kEndBound);
  ASSERT_TRUE(status) << "a later signal ends the hanging clean-up";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), c.KilledBy);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ClosingSignalTest,
    ::testing::Values(TClosingCase{"AnotherSignal", 0, {SIGTERM, SIGINT}, SIGTERM, SIGINT},
                      TClosingCase{"TheSameSignalAgain", 0, {SIGHUP, SIGHUP}, SIGHUP, SIGHUP},
                      // Ignored signals are dropped when sent: neither the first
                      // nor the last SIGHUP reaches the handler or kills.
                      TClosingCase{"IgnoredByNohup", SIGHUP, {SIGHUP, SIGTERM, SIGHUP, SIGINT}, SIGTERM, SIGINT}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- the headless run -------------------------------------------------------------

// The bounding box of what is not the black root window, and how much of it is
// light (a window's face).
struct TFound {
  QRect Box;
  double LightShare = 0;
};

TFound FindWindow(const QImage& screen) {
  TFound found;
  int left = screen.width(), top = screen.height(), right = -1, bottom = -1;
  for (int y = 0; y < screen.height(); ++y) {
    for (int x = 0; x < screen.width(); ++x) {
      if (qGray(screen.pixel(x, y)) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return found;
  found.Box = QRect(QPoint(left, top), QPoint(right, bottom));
  long light = 0;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) light += qGray(screen.pixel(x, y)) >= 200;
  }
  found.LightShare = static_cast<double>(light) / (static_cast<double>(found.Box.width()) * found.Box.height());
  return found;
}

std::string HeadlessScript() {
  const std::string script = EnvOrEmpty("QUILLORY_RUN_HEADLESS");
  if (script.empty() || ProgramPath().empty()) {
    ADD_FAILURE() << "QUILLORY_RUN_HEADLESS and QUILLORY_APP_EXE name the script and the program";
  }
  return script;
}

// Starts the program through scripts/run-headless in the current directory, as if
// from a machine without a display (on `terminal` when one is given).
std::unique_ptr<TChild> StartHeadless(const std::string& script, const std::string& scale, int terminal = -1) {
  return std::make_unique<TChild>(std::vector<std::string>{script, ProgramPath()},
                                  std::vector<std::pair<std::string, std::string>>{{"QUILLORY_SHOT_INTERVAL", "1"},
                                                                                   {"QT_SCALE_FACTOR", scale}},
                                  std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"},
                                  terminal);
}

// Waits until the picture of the screen in `shot` shows a window, within the
// start bound and while `run` runs; answers what the last picture showed.
TFound WaitForWindowShot(const std::string& shot, TChild& run, QSize& screenSize) {
  TFound found;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline && !run.Wait(0ms)) {
    QImage screen;
    if (FileExists(shot) && screen.load(QString::fromStdString(shot))) {
      screenSize = screen.size();
      found = FindWindow(screen);
      if (found.Box.width() >= 100 && found.LightShare > 0.5) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  return found;
}

// Runs the program through scripts/run-headless at `scale` until a picture of the
// screen shows a window, then ends it with a Ctrl-C; answers the window's box.
QRect RunHeadless(const std::string& scale) {
  const std::string script = HeadlessScript();
  if (script.empty()) return {};
  TTempCurrentDir dir;
  const std::string shot = dir.File("screen.png");
  const std::unique_ptr<TChild> run = StartHeadless(script, scale);
  QSize screenSize;
  const TFound found = WaitForWindowShot(shot, *run, screenSize);
  EXPECT_TRUE(FileExists(dir.File("Data.tdbd"))) << "the program started in the current directory";
  // Ctrl-C in a terminal: SIGINT to the whole foreground process group.
  EXPECT_EQ(kill(-run->Pid(), SIGINT), 0);
  const std::optional<int> status = run->Wait(kEndBound);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "run-headless ends with the program's status 0";
  EXPECT_FALSE(FileExists(dir.File("Data.tdbd")));
  EXPECT_GT(found.LightShare, 0.5) << "a window's light face in " << shot;
  // A screen large enough for the windows at that scale.
  EXPECT_EQ(screenSize, QSize(1280, 1024) * std::ceil(std::stod(scale)));
  // The program's windows sit in the middle of the screen (a message box a little
  // above it, where the toolkit expects a title bar).
  EXPECT_NEAR(found.Box.center().x(), screenSize.width() / 2, screenSize.width() / 10);
  EXPECT_NEAR(found.Box.center().y(), screenSize.height() / 2, screenSize.height() / 10);
  return found.Box;
}

TEST(HeadlessRunTest, ShowsTheWindowWholeAtScaleOneAndTwoAndEndsOnCtrlC) {
  const QRect atOne = RunHeadless("1");
  ASSERT_GE(atOne.width(), 100);
  ASSERT_GE(atOne.height(), 50);
  const QRect atTwo = RunHeadless("2");
  // Everything doubles: no part keeps its size in device pixels.
  EXPECT_NEAR(atTwo.width(), 2 * atOne.width(), 4);
  EXPECT_NEAR(atTwo.height(), 2 * atOne.height(), 4);
}

// The terminal window that runs it is closed: the script gets SIGHUP and from then
// on cannot write a word to the terminal, yet it still ends the program as a
// confirmed exit does and waits for it before it takes the display away.
TEST(HeadlessRunTest, ClosingItsTerminalEndsTheProgramCleanly) {
  const std::string script = HeadlessScript();
  ASSERT_FALSE(script.empty());
  TTempCurrentDir dir;
  int leader = -1, follower = -1;
  ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
  // Only this process may hold the leader side, or closing it here would not close
  // the terminal.
  ASSERT_EQ(fcntl(leader, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(fcntl(follower, F_SETFD, FD_CLOEXEC), 0);
  const std::unique_ptr<TChild> run = StartHeadless(script, "1", follower);
  close(follower);
  QSize screenSize;
  EXPECT_GT(WaitForWindowShot(dir.File("screen.png"), *run, screenSize).LightShare, 0.5);
  ASSERT_TRUE(FileExists(dir.File("Data.tdbd"))) << "the program started in the current directory";
  close(leader);
  const std::optional<int> status = run->Wait(kEndBound);
  ASSERT_TRUE(status) << "run-headless ends within " << kEndBound.count() << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the program's status, 0";
  EXPECT_FALSE(FileExists(dir.File("Data.tdbd")));
}

}  // namespace
