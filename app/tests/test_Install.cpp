// `cmake --install` of this build into a temporary prefix: both programs, a desktop
// entry that desktop-file-validate accepts and whose command starts the installed
// program in the user's cache directory (where a signal still ends it cleanly),
// and the icon as SVG and in every PNG size.
#include "AppTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wraps the text in single quotes for the shell, so nothing in it is expanded; each embedded quote
// becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a command; answers its exit status and what it wrote to both outputs.
std::pair<int, std::string> RunCommand(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += Quote(a) + " ";
  // Each quoted argument is followed by a space, so the appended 2>&1 redirects the command's
  // errors into the same pipe that is read below.
  FILE* pipe = popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  std::array<char, 4096> buffer;
  while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // pclose gives a wait status; a command ended by a signal rather than by exit is answered as -1.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The keys of a desktop file's main group, values as written.
std::map<std::string, std::string> DesktopEntry(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(ReadFile(path));
  std::string line;
  // Starts false, so key lines before any group header are ignored; a later group header ends the
  // main group.
  bool inMain = false;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    // A repeated key keeps its last value; localized keys such as Name[hu] are stored under their
    // full text, so keys["Name"] is only the plain one.
    if (inMain && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// The arguments of an Exec value as a launcher reads them: first the escapes of
// every string value (\\, \s, \n, \t, \r), then Exec's quoting (arguments in
// double quotes, inside which \", \`, \$ and \\ stand for the character).
std::vector<std::string> ExecArguments(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[++i];
    const std::map<char, char> escapes{{'\\', '\\'}, {'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}};
    const auto found = escapes.find(next);
    // Unknown escapes keep their backslash, so the second pass still sees \" and \$ inside quotes.
    text += found != escapes.end() ? std::string(1, found->second) : std::string{'\\', next};
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, only these four characters are escaped; elsewhere a backslash stays literal.
    if (quoted && c == '\\' && i + 1 < text.size() && std::string("\"`$\\").find(text[i + 1]) != std::string::npos) {
      current += text[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // A quote marks the argument as started, so "" yields an empty argument; for a "b c" "" the
      // result is a, b c and an empty string.
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) args.push_back(current);
      current.clear();
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  if (started) args.push_back(current);
  return args;
}

// The first executable candidate in PATH order wins; with none found, the bare name is answered
// unchanged.
std::string FindInPath(const std::string& name, const std::string& path) {
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

class InstallTest : public ::testing::Test {
 protected:
  // Runs once per suite; DesktopLaunchTest inherits it, so that suite installs again into its own
  // fresh prefix.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quillory-install.XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the created
    // directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FPrefix = pattern;
    const auto [status, output] =
        RunCommand({EnvOrEmpty("QUILLORY_CMAKE"), "--install", EnvOrEmpty("QUILLORY_BUILD_DIR"), "--prefix", FPrefix});
    // A failed install aborts the suite setup, and the output explains why.
    ASSERT_EQ(status, 0) << output;
  }
  static void TearDownTestSuite() { fs::remove_all(FPrefix); }

  static std::string Installed(const std::string& relative) { return FPrefix + "/" + relative; }
  static std::string DesktopFile() { return Installed("share/applications/quillory.desktop"); }

  static inline std::string FPrefix;
};

TEST_F(InstallTest, ProgramsAndAValidDesktopEntry) {
  for (const char* program : {"bin/quillory", "bin/tdb"}) {
    EXPECT_EQ(access(Installed(program).c_str(), X_OK), 0) << program;
  }
  const auto [status, output] = RunCommand({"desktop-file-validate", DesktopFile()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << "no warnings or hints either";

  auto keys = DesktopEntry(DesktopFile());
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Quillory");
  EXPECT_EQ(keys["GenericName"], "Gyógynövény-katalógus");
  EXPECT_FALSE(keys["Comment"].empty());
  EXPECT_EQ(keys["TryExec"], "quillory");
  // Indexing a missing key inserts an empty value, so an absent TryExec fails the check above
  // rather than crashing.
  EXPECT_TRUE(FileExists(Installed("bin/" + keys["TryExec"])));
  EXPECT_TRUE(FileExists(Installed("share/icons/hicolor/scalable/apps/" + keys["Icon"] + ".svg")));
}

TEST_F(InstallTest, IconInEverySize) {
  EXPECT_EQ(ReadFile(Installed("share/icons/hicolor/scalable/apps/quillory.svg")),
            ReadFile(EnvOrEmpty("QUILLORY_SOURCE_DIR") + "/app/desktop/quillory.svg"));
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    QImage icon;
    ASSERT_TRUE(icon.load(QString::fromStdString(Installed("share/icons/hicolor/" + dim + "/apps/quillory.png"))));
    EXPECT_EQ(icon.size(), QSize(size, size));
    // A rounded tile: clear corners, an opaque middle.
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    // For size 16 this checks pixel (8,8); the corner pixel at (0,0) must be fully transparent.
    EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255);
  }
}

struct TLaunchCase {
  const char* Name;
  bool CacheHomeSet;
};

class DesktopLaunchTest : public InstallTest, public ::testing::WithParamInterface<TLaunchCase> {};

// What a menu does: run Exec with the installed programs on the PATH.
TEST_P(DesktopLaunchTest, StartsInTheCacheDirectoryAndEndsOnSignal) {
  TTempCurrentDir scratch;
  const std::string home = scratch.File("home");
  const std::string cacheHome = scratch.File("cache");
  // With XDG_CACHE_HOME set, the program is expected in <cache>/quillory; otherwise in
  // <home>/.cache/quillory.
  const std::string startDir = (GetParam().CacheHomeSet ? cacheHome : home + "/.cache") + "/quillory";
  std::vector<std::pair<std::string, std::string>> env{
      {"HOME", home}, {"PATH", Installed("bin") + ":" + EnvOrEmpty("PATH")}, {"QT_QPA_PLATFORM", "offscreen"}};
  if (GetParam().CacheHomeSet) env.emplace_back("XDG_CACHE_HOME", cacheHome);
  fs::create_directory(home);

  std::vector<std::string> args = ExecArguments(DesktopEntry(DesktopFile())["Exec"]);
  ASSERT_FALSE(args.empty());
  // The Exec command's program is resolved against the PATH given to the child, the way a menu
  // would find it.
  args[0] = FindInPath(args[0], env[1].second);
  TChild program(args, env, {"XDG_CACHE_HOME"});
  // The image appearing in the start directory shows the program is running there; only then is it
  // sent SIGTERM.
  ASSERT_TRUE(WaitForFile(startDir + "/Data.tdbd", program, 60s));
  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  const std::optional<int> status = program.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the shell gave way to the program";
  // A clean end on the signal also removes the extracted image.
  EXPECT_FALSE(FileExists(startDir + "/Data.tdbd"));
}

// The generator names the instances CacheInHome and CacheHomeSet after each case's Name.
INSTANTIATE_TEST_SUITE_P(Launch, DesktopLaunchTest,
                         ::testing::Values(TLaunchCase{"CacheInHome", false}, TLaunchCase{"CacheHomeSet", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
