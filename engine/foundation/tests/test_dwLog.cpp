// The rotating log: line layout in both formats, numbering, rotation by size, the
// file count limit, renumbering past 9999, and creation failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "TempDir.h"
#include "dwLog.h"

using namespace tdb;
using tdbtest::ReadFile;
using tdbtest::SplitLines;
using tdbtest::TTempDir;

namespace {

// Points the log at logs/Log.txt under the temporary directory. The tests show that files take a
// four-digit number before the extension, so Log.txt becomes Log0001.txt, and that nothing is
// created until a threshold opens the log.
std::unique_ptr<TdwLog> MakeLog(const TTempDir& dir, TdwLogFormat format) {
  auto log = std::make_unique<TdwLog>();
  log->SetFilePath(TdbUtf8ToUtf16(dir / "logs/Log.txt"));
  log->SetLogFormat(format);
  return log;
}

const char* const kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

}  // namespace

TEST(TdwLog, ClosedByDefaultAndWritesNothing) {
  TTempDir dir;
  auto log = MakeLog(dir, lfFormatted);
  // A threshold of -1 keeps the log closed, so Log answers true but writes nothing and no logs
  // directory appears.
  EXPECT_EQ(log->GetSeverityThreshold(), -1);
  EXPECT_EQ(log->GetLogFileSize(), 20480000u);
  EXPECT_EQ(log->GetLogFileCount(), 5);
  EXPECT_TRUE(log->Log(0, u"Page Manager", u"nothing"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "logs"));
}

TEST(TdwLog, FormattedLinesBySeverity) {
  TTempDir dir;
  auto log = MakeLog(dir, lfFormatted);
  // Raising the threshold to 2 opens the log at once, so the current file name is known before any
  // line is written.
  log->SetSeverityThreshold(2);  // creates logs/ and Log0001.txt
  EXPECT_EQ(log->GetCurrentFileName(), dir / "logs/Log0001.txt");
  // Arguments fill the %s and %d placeholders. Severity 0 shows as three blanks, 1 as ERR and 2 as
  // War, each followed by a space.
  log->Log(0, u"Page Manager", u"Storage \"%s\" opened.", {u"a.tdbt"});
  log->Log(1, u"Page Manager", u"failed: %d", {5});
  log->Log(2, u"Page Manager", u"There are %d open storages", {3});
  // Severity 3 is above the threshold 2 and is dropped, so four of the five calls produce lines.
  log->Log(3, u"Page Manager", u"above the threshold");
  // A text argument for %d leaves the format text as written instead of failing, as the fourth
  // expected line shows.
  log->Log(1, u"Page Manager", u"bad %d format", {u"text"});
  // Destroying the log closes the file, so its contents can be read back complete.
  log.reset();
  std::vector<std::string> lines = SplitLines(ReadFile(dir / "logs/Log0001.txt"));
  ASSERT_EQ(lines.size(), 4u);
  const std::string expected[] = {"    STAMP Storage \"a.tdbt\" opened.", "ERR STAMP failed: 5",
                                  "War STAMP There are 3 open storages", "ERR STAMP bad %d format"};
  for (size_t i = 0; i < 4; ++i) {
    // Each STAMP marker becomes the timestamp pattern and the whole line must match. For example,
    // "ERR STAMP failed: 5" needs the prefix, one timestamp and the message, nothing more.
    std::string pattern = std::regex_replace(expected[i], std::regex("STAMP"), kStamp);
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i];
  }
}

TEST(TdwLog, CsvRotatesBySizeAndKeepsFileCount) {
  TTempDir dir;
  auto log = MakeLog(dir, lfCSV);
  log->SetLogFileSize(100);
  log->SetLogFileCount(3);
  const TdbFormatArg headerArgs[] = {u"v1"};
  // The header line is the fixed column names followed by this formatted text, as the first line
  // of Log0005.txt shows.
  log->SetLogHeader(u"\"OPERATION\";\"%s\"", headerArgs);
  log->SetSeverityThreshold(4);
  // Severity 4 equals the threshold, so all ten lines are written.
  for (int i = 1; i <= 10; ++i) log->Log(4, u"Sub", u"line %d", {i});
  log.reset();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path() / "logs"))
    files.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  // The header (53 bytes) and two lines (40 bytes each) reach 100: two lines per
  // file, so ten lines fill five files of which the last three remain.
  EXPECT_EQ(files, (std::vector<std::string>{"Log0003.txt", "Log0004.txt", "Log0005.txt"}));
  std::vector<std::string> last = SplitLines(ReadFile(dir / "logs/Log0005.txt"));
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], "\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";\"OPERATION\";\"v1\"");
  // In CSV, severity 4 shows as three blanks, then the timestamp, subsystem and message, separated
  // by semicolons.
  EXPECT_TRUE(std::regex_match(last[1], std::regex(std::string("   ;") + kStamp + ";Sub;line 9")))
      << last[1];
  EXPECT_TRUE(last[2].ends_with(";Sub;line 10"));
}

TEST(TdwLog, NumberingContinuesAndRenumbersPast9999) {
  TTempDir dir;
  // Three positively numbered logs are created, plus names that must be ignored: number 0,
  // non-digits and another prefix.
  std::filesystem::create_directories(dir.Path() / "logs");
  for (const char* name : {"Log0007.txt", "Log9998.txt", "Log9999.txt", "Log0000.txt", "Logabcd.txt",
                           "Other0001.txt"})
    std::ofstream(dir / (std::string("logs/") + name)) << name;
  auto log = MakeLog(dir, lfFormatted);
  // Threshold 0 opens the log, which prunes and renumbers the old files before creating the new
  // one.
  log->SetSeverityThreshold(0);
  // The oldest numbered file goes (5 - 1 = 4 may stay, 3 were there), the other two
  // are renumbered in order and the new file follows them.
  EXPECT_EQ(log->GetCurrentFileName(), dir / "logs/Log0004.txt");
  log.reset();
  // Each file was written with its old name as content, so reading the new name shows where it
  // came from.
  EXPECT_EQ(ReadFile(dir / "logs/Log0001.txt"), "Log0007.txt");
  EXPECT_EQ(ReadFile(dir / "logs/Log0002.txt"), "Log9998.txt");
  EXPECT_EQ(ReadFile(dir / "logs/Log0003.txt"), "Log9999.txt");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/Log9999.txt"));
  // Files that are not positively numbered are left alone.
  for (const char* name : {"Log0000.txt", "Logabcd.txt", "Other0001.txt"})
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string("logs/") + name))) << name;
}

TEST(TdwLog, DefaultPathUsesTemporaryDirectory) {
  TTempDir dir;
  // Both variables are saved and restored at the end. TEMP is unset so that the %TEMP% default
  // resolves through TMPDIR.
  std::string savedTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  const char* savedTemp = getenv("TEMP");
  std::string temp = savedTemp ? savedTemp : "";
  unsetenv("TEMP");
  setenv("TMPDIR", dir.Path().c_str(), 1);
  {
    TdwLog log;
    EXPECT_EQ(log.GetFilePath(), u"%TEMP%\\Log.txt");
    log.SetSeverityThreshold(0);
    EXPECT_EQ(log.GetCurrentFileName(), dir / "Log0001.txt");
  }
  if (savedTmp.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", savedTmp.c_str(), 1);
  if (savedTemp) setenv("TEMP", temp.c_str(), 1);
}

TEST(TdwLog, UncreatableFileRaisesAndLogReportsFailure) {
  TTempDir dir;
  // A plain file named blocker makes blocker/ impossible to create as a directory.
  std::ofstream(dir / "blocker") << "x";
  TdwLog log;
  log.SetFilePath(TdbUtf8ToUtf16(dir / "blocker/Log.txt"));
  try {
    // Setting a threshold creates the first file immediately, so the failure surfaces here as
    // EFCreateError naming Log0001.txt.
    log.SetSeverityThreshold(1);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.GetMessage(), u"Cannot create log file \"" + TdbUtf8ToUtf16(dir / "blocker/Log0001.txt") + u"\"");
  }
  // Log answers false while no file can be opened. After the path changes, the next call opens
  // one.
  EXPECT_FALSE(log.Log(1, u"Sub", u"lost"));
  // Once the path is usable again, the next line opens a file.
  log.SetFilePath(TdbUtf8ToUtf16(dir / "ok/Log.txt"));
  EXPECT_TRUE(log.Log(1, u"Sub", u"kept"));
  EXPECT_EQ(log.GetCurrentFileName(), dir / "ok/Log0001.txt");
}

// Several threads log while the files rotate underneath them: every line arrives
// whole, once, and in its thread's order.
TEST(TdwLog, ConcurrentWritersKeepLinesWhole) {
  TTempDir dir;
  auto log = MakeLog(dir, lfCSV);
  // Small files and a high count limit make the log rotate many times without deleting any file,
  // so every line stays readable.
  log->SetLogFileSize(2000);
  log->SetLogFileCount(1000);
  log->SetSeverityThreshold(1);
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log->Log(1, u"T", u"thread %d line %d", {t, i});
    });
  for (auto& thread : threads) thread.join();
  log.reset();

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path() / "logs")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  EXPECT_GT(files.size(), 10u);
  // next[t] is the line number expected next from thread t. Files are read in name order, so each
  // thread's lines must keep their order across rotations.
  std::vector<int> next(kThreads, 0);
  const std::regex line(std::string("ERR;") + kStamp + R"(;T;thread (\d) line (\d+))");
  for (const auto& file : files) {
    std::vector<std::string> lines = SplitLines(ReadFile(file.string()));
    ASSERT_FALSE(lines.empty());
    // Every file, rotated ones included, starts with the CSV header.
    EXPECT_TRUE(lines[0].starts_with("\"SEVERITY\""));
    for (size_t k = 1; k < lines.size(); ++k) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[k], m, line)) << lines[k];
      int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
  }
  // Each thread's 150 lines arrived exactly once.
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}
