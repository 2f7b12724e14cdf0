// Connections against real servers: the fixture's server for logging in and the
// refusals, a loopback listener that never greets for the connect time-out, and a
// private server that is frozen and then stopped while a table is open on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Uni.h"
#include "UniTestSupport.h"

namespace {

using namespace unidac;
using Clock = std::chrono::steady_clock;

// A loopback port with a listener that accepts connections but never says a word.
class SilentListener {
 public:
  SilentListener() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(FFd, 8), 0);
    getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
  }
  ~SilentListener() { close(FFd); }
  int Port() const { return FPort; }

 private:
  int FFd;
  int FPort;
};

int ClosedPort() {
  SilentListener listener;
  return listener.Port();  // closed again when the listener goes
}

// A server of this test's own, started and stopped with the fixture's script.
class PrivateServer {
 public:
  PrivateServer() : FDir(std::filesystem::temp_directory_path() /
                         ("unidac-private-" + std::to_string(getpid()))) {
    const std::string command = unitest::TestServerScript() + " start " + FDir.string() +
                                " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("private server did not start");
    std::ifstream in(FDir / "server.env");
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) FValues[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  ~PrivateServer() { Stop(); }
  void Stop() {
    if (FStopped) return;
    FStopped = true;
    Signal(SIGCONT);
    const std::string command = unitest::TestServerScript() + " stop " + FDir.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove_all(FDir);
  }
  // Sends signal to the server; a SIGSTOP is waited for until every thread of the
  // server has stopped, since the signal takes effect asynchronously and a query
  // sent meanwhile could still be answered.
  void Signal(int signal) {
    const int pid = std::stoi(FValues.at("QUILLORY_AD_PID"));
    kill(pid, signal);
    if (signal != SIGSTOP) return;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!AllThreadsStopped(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static bool AllThreadsStopped(int pid) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the parenthesised command name.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    return !error;
  }
  void Configure(TUniConnection& connection) {
    connection.SetServer(FValues.at("QUILLORY_AD_HOST"));
    connection.SetPort(std::stoi(FValues.at("QUILLORY_AD_PORT")));
    connection.SetUsername(FValues.at("QUILLORY_AD_USER"));
    connection.SetPassword(FValues.at("QUILLORY_AD_PASSWORD"));
    connection.SetDatabase(FValues.at("QUILLORY_AD_DATABASE"));
  }

 private:
  std::filesystem::path FDir;
  std::map<std::string, std::string> FValues;
  bool FStopped = false;
};

TEST(UniConnection, LogsInToTheAdvertisementDatabase) {
  TUniConnection connection;
  unitest::Configure(connection, "tarnic_RKLM");
  EXPECT_FALSE(connection.GetConnected());
  connection.SetConnected(true);
  EXPECT_TRUE(connection.GetConnected());
  EXPECT_EQ(*connection.Query("SELECT DATABASE()").Rows.at(0).at(0), "tarnic_RKLM");

  TUniTable campaigns(&connection);
  campaigns.SetTableName("tbl_Hdetes_sum");
  TUniTable details(&connection);
  details.SetTableName("tbl_Hdetes");
  campaigns.SetActive(true);
  details.Open();
  EXPECT_NE(campaigns.FindField("HATRALEVOKLIKK"), nullptr);
  EXPECT_EQ(details.FieldByName("KEP").GetDataType(), ftBlob);
  // Disconnecting closes the tables on the connection.
  connection.SetConnected(false);
  EXPECT_FALSE(campaigns.GetActive());
  EXPECT_FALSE(details.GetActive());
  // Opening a table connects again.
  campaigns.Open();
  EXPECT_TRUE(connection.GetConnected());
}

TEST(UniConnection, RefusalsRaiseWithTheServersReason) {
  const TUniServerSettings good = ReadAdServerSettings();
  struct Case {
    const char* What;
    int Port;
    std::string Password;
    std::string Database;
    std::string Provider;
    std::vector<int> Codes;
  };
  const std::vector<Case> cases = {
      {"wrong password", good.Port, good.Password + "x", "", "MySQL", {1045}},
      {"unknown database", good.Port, good.Password, "nincs_ilyen", "MySQL", {1049}},
      {"closed port", ClosedPort(), good.Password, "", "MySQL", {2002, 2003}},
      {"other provider", good.Port, good.Password, "", "Oracle", {0}},
  };
  for (const Case& c : cases) {
    TUniConnection connection;
    unitest::Configure(connection, c.Database);
    connection.SetPort(c.Port);
    connection.SetPassword(c.Password);
    connection.SetProviderName(c.Provider);
    const auto start = Clock::now();
    try {
      connection.Connect();
      ADD_FAILURE() << c.What << ": connected";
    } catch (const EUniError& e) {
      EXPECT_NE(std::find(c.Codes.begin(), c.Codes.end(), e.GetErrorCode()), c.Codes.end())
          << c.What << ": " << e.GetErrorCode() << " " << e.what();
    }
    EXPECT_FALSE(connection.GetConnected()) << c.What;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << c.What;
  }
}

TEST(UniConnection, SilentPeerIsGivenUpAfterTheConnectTimeout) {
  SilentListener listener;
  TUniConnection connection;
  unitest::Configure(connection);
  connection.SetPort(listener.Port());
  connection.SetConnectionTimeout(1);
  const auto start = Clock::now();
  EXPECT_THROW(connection.Connect(), EUniError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(connection.GetConnected());
}

TEST(UniConnection, ServerFrozenOrStoppedMidRun) {
  PrivateServer server;
  TUniConnection connection;
  server.Configure(connection);
  connection.SetCommandTimeout(1);
  TUniTable campaigns(&connection);
  campaigns.SetTableName("tbl_Hdetes_sum");
  campaigns.Open();

  // A server that stops answering: the refresh gives up after the command time-out,
  // and the connection closes itself so that the next use reconnects.
  server.Signal(SIGSTOP);
  const auto start = Clock::now();
  try {
    campaigns.Refresh();
    ADD_FAILURE() << "refresh against a frozen server succeeded";
  } catch (const EUniError& e) {
    EXPECT_EQ(e.GetErrorCode(), 2013) << e.what();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(connection.GetConnected());
  EXPECT_FALSE(campaigns.GetActive());
  server.Signal(SIGCONT);
  campaigns.Open();
  EXPECT_TRUE(connection.GetConnected());

  // A server that is gone: the error is raised, nothing crashes or waits.
  server.Stop();
  EXPECT_THROW(campaigns.Refresh(), EUniError);
  EXPECT_FALSE(connection.GetConnected());
  EXPECT_FALSE(campaigns.GetActive());
  EXPECT_THROW(connection.SetConnected(true), EUniError);
  EXPECT_THROW(campaigns.Open(), EUniError);
}

TEST(UniConnection, ServerSettingsComeFromTheEnvironmentOrItsFile) {
  const std::string fixtureFile = std::getenv("QUILLORY_AD_ENV_FILE");
  const TUniServerSettings fromFile = ReadAdServerSettings();
  EXPECT_EQ(fromFile.Host, "127.0.0.1");
  EXPECT_FALSE(fromFile.Password.empty());

  unsetenv("QUILLORY_AD_ENV_FILE");
  setenv("QUILLORY_AD_HOST", "ads.example.org", 1);
  setenv("QUILLORY_AD_PORT", "3307", 1);
  setenv("QUILLORY_AD_USER", "hirdeto", 1);
  setenv("QUILLORY_AD_PASSWORD", "jelszó=1", 1);
  const TUniServerSettings fromEnvironment = ReadAdServerSettings();
  EXPECT_EQ(fromEnvironment.Host, "ads.example.org");
  EXPECT_EQ(fromEnvironment.Port, 3307);
  EXPECT_EQ(fromEnvironment.Username, "hirdeto");
  EXPECT_EQ(fromEnvironment.Password, "jelszó=1");
  setenv("QUILLORY_AD_PORT", "33o6", 1);
  EXPECT_THROW(ReadAdServerSettings(), EUniError);
  for (const char* key :
       {"QUILLORY_AD_HOST", "QUILLORY_AD_PORT", "QUILLORY_AD_USER", "QUILLORY_AD_PASSWORD"}) {
    unsetenv(key);
  }
  EXPECT_EQ(ReadAdServerSettings().Port, 3306);
  setenv("QUILLORY_AD_ENV_FILE", "/nonexistent/server.env", 1);
  EXPECT_THROW(ReadAdServerSettings(), EUniError);
  setenv("QUILLORY_AD_ENV_FILE", fixtureFile.c_str(), 1);
}

}  // namespace
