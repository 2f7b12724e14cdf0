// Shared pieces of the program's tests (see AppTestSupport.h).
#include "AppTestSupport.h"

#include "ShellAPI.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One application object for the whole test program.
class TApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The last argument 0 keeps a platform already set in the caller's environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    FApp = std::make_unique<vcl::TApplication>(FArgc, FArgv);
    FApp->SetTitle(QStringLiteral("Quillory"));
  }
  void TearDown() override { FApp.reset(); }

 private:
  // The argument count and strings are members, so they stay valid for as long as the application
  // object built from them.
  int FArgc = 1;
  char FName[16] = "app_test";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<vcl::TApplication> FApp;
};

// Registered during static initialisation, so the application exists before any test runs;
// googletest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);

// Each setter appends a text entry to the shared log; connection state lives in the log, so a test
// can read it after the window has dropped the component.
class TLoggedDatabase final : public ICatalogDatabase {
 public:
  explicit TLoggedDatabase(std::shared_ptr<TCatalogLog> log) : FLog(std::move(log)) {}
  void SetLocation(const QString& path) override { FLog->Calls.push_back("db:location=" + path.toStdString()); }
  void SetLoginPrompt(bool value) override { FLog->Calls.push_back(value ? "db:prompt" : "db:noprompt"); }
  void SetPassword(const QString& password) override {
    FLog->Calls.push_back("db:password=" + password.toStdString());
  }
  void SetConnected(bool value) override {
    FLog->Calls.push_back(value ? "db:connect" : "db:disconnect");
    // The attempt is logged before the throw, and a failed connect leaves Connected unchanged.
    if (value && FLog->FailConnect) throw std::runtime_error("engine: cannot open");
    FLog->Connected = value;
  }
  bool GetConnected() const override { return FLog->Connected; }

 private:
  std::shared_ptr<TCatalogLog> FLog;
};

class TLoggedQuery final : public ICatalogQuery {
 public:
  explicit TLoggedQuery(std::shared_ptr<TCatalogLog> log) : FLog(std::move(log)) {}
  void SetSQL(const QString& sql) override { FSQL = sql; }
  QString GetSQL() const override { return FSQL; }
  void SetActive(bool value) override {
    // An open logs the SQL set at that moment, for example "query:open=SELECT ...".
    FLog->Calls.push_back(value ? "query:open=" + FSQL.toStdString() : "query:close");
    if (value && FLog->FailOpen) throw std::runtime_error("engine: cannot run");
    FActive = value;
  }
  bool GetActive() const override { return FActive; }
  // Reports zero records for every query.
  int GetRecordCount() const override { return 0; }

 private:
  std::shared_ptr<TCatalogLog> FLog;
  QString FSQL;
  bool FActive = false;
};

}  // namespace

TMessageBoxes::TMessageBoxes() {
  vcl::Application->SetMessageBoxHook([this](const vcl::TMessageBoxRequest& request) {
    Shown.push_back(request);
    // Queued answers are used first, in order; once the queue is empty, Yes/No boxes get Yes and
    // all others get OK.
    if (!FAnswers.empty()) {
      const vcl::TModalResult answer = FAnswers.front();
      FAnswers.pop_front();
      return answer;
    }
    return request.Buttons == vcl::mbbYesNo ? vcl::mrYes : vcl::mrOk;
  });
}

// Removes the hook so that boxes shown after this object is gone are not recorded into it.
TMessageBoxes::~TMessageBoxes() { vcl::Application->SetMessageBoxHook(nullptr); }

QStringList TMessageBoxes::Texts() const {
  QStringList texts;
  for (const auto& request : Shown) texts << request.Text;
  return texts;
}

TShellOpens::TShellOpens() {
  win::SetShellOpenHook([this](const QString& target) { Targets << target; });
}

TShellOpens::~TShellOpens() { win::SetShellOpenHook(nullptr); }

TTempCurrentDir::TTempCurrentDir() {
  char pattern[] = "/tmp/quillory-app.XXXXXX";
  // mkdtemp replaces the XXXXXX in the array itself, and FPath copies the result.
  FPath = mkdtemp(pattern);
  // With a null buffer, getcwd allocates the string, which is freed once it has been copied into
  // FPrevious.
  char* previous = getcwd(nullptr, 0);
  FPrevious = previous;
  free(previous);
  if (chdir(FPath.c_str()) != 0) ADD_FAILURE() << "chdir " << FPath;
}

TTempCurrentDir::~TTempCurrentDir() {
  if (chdir(FPrevious.c_str()) != 0) ADD_FAILURE() << "chdir back";
  // Restores the owner's permissions first, so a test that took them away cannot stop the removal.
  chmod(FPath.c_str(), 0700);
  const std::string command = "rm -rf '" + FPath + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
}

TProbeListener::TProbeListener() {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, and
  // getsockname reads the chosen one back into FPort.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(FFd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(FFd, 128) != 0 ||
      getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  FPort = ntohs(address.sin_port);
}

TProbeListener::~TProbeListener() { close(FFd); }

int ClosedLoopbackPort() {
  // Bind a port and close it again: nothing listens there right afterwards.
  TProbeListener listener;
  // The listener closes its socket at the end of this scope, so the returned port was free a
  // moment ago and nothing listens on it now.
  return listener.Port();
}

void SetProbeEnvironment(int port) {
  // Overwrites earlier values, so each test fixture can point the probe at its own listener.
  setenv("QUILLORY_PROBE_HOST", "127.0.0.1", 1);
  setenv("QUILLORY_PROBE_PORT", std::to_string(port).c_str(), 1);
}

TCatalogComponents MakeLoggedCatalog(std::shared_ptr<TCatalogLog> log) {
  return {std::make_unique<TLoggedDatabase>(log), std::make_unique<TLoggedQuery>(log)};
}

TTestModule::TTestModule(std::string bytes)
    : FBytes(std::move(bytes)),
      FEntry{"Resource_1", "RCDATA", reinterpret_cast<const std::byte*>(FBytes.data()), FBytes.size()} {}

std::string ReadFile(const std::string& path) {
  // A path that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

TChild::TChild(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& setEnv,
               const std::vector<std::string>& unsetEnv, int terminal) {
  std::vector<std::string> env;
  // Any inherited entry whose name is in unsetEnv or setEnv is dropped; the setEnv pairs are then
  // appended, so each such name appears once, with its new value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& unset : unsetEnv) drop = drop || name == unset;
    for (const auto& set : setEnv) drop = drop || name == set.first;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : setEnv) env.push_back(name + "=" + value);
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  FPid = fork();
  if (FPid == 0) {
    // Without a terminal, the child only gets a group of its own. With one, it becomes a session
    // leader, takes the terminal as its controlling terminal and duplicates it onto descriptors 0
    // to 2; any failed step exits with 126, and a failed execve exits with 127.
    if (terminal < 0) {
      setpgid(0, 0);
    } else if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0 || dup2(terminal, 0) < 0 ||
               dup2(terminal, 1) < 0 || dup2(terminal, 2) < 0) {
      _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

TChild::~TChild() {
  if (FPid <= 0) return;
  // One SIGTERM only: the program takes a second one as the order to end at once.
  if (kill(-FPid, SIGTERM) != 0) kill(FPid, SIGTERM);
  // Waits up to ten seconds, then kills both the group and the child and reaps it with a blocking
  // wait.
  if (Wait(std::chrono::seconds(10))) return;
  kill(-FPid, SIGKILL);
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
}

std::optional<int> TChild::Wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (FPid > 0) {
    int status = 0;
    // Polls every 20 ms. Once the child is reaped, FPid becomes -1 and the status is kept, so
    // later calls return it at once; a bound of 0 checks only once.
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      FStatus = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FStatus;
}

bool WaitForFile(const std::string& path, TChild& child, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is checked before the child, so a file written just before the child exits still
    // counts as found.
    if (FileExists(path)) return true;
    if (child.Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
