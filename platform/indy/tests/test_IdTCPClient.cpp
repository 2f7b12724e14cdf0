// The probe client against real loopback sockets: a listener that accepts, a port
// nobody listens on, and a listener whose backlog is full so that the kernel drops
// further SYNs and a connect can only time out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IdTCPClient.h"

namespace {

using namespace indy;
using Clock = std::chrono::steady_clock;

// A listening loopback socket on a free port.
class Listener {
 public:
  // A zeroed address has port 0, so bind takes a free port, which getsockname then reads back.
  Listener(TIdIPVersion version, int backlog) {
    const int family = version == Id_IPv6 ? AF_INET6 : AF_INET;
    FFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(FFd, 0);
    sockaddr_storage address{};
    // Set in both branches, then reused by getsockname as an in-out size.
    socklen_t length;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    EXPECT_EQ(bind(FFd, reinterpret_cast<sockaddr*>(&address), length), 0) << errno;
    EXPECT_EQ(listen(FFd, backlog), 0);
    EXPECT_EQ(getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port comes back in network byte order.
    FPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { Close(); }
  // Closing early frees the port while its number stays known.
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }
  int Port() const { return FPort; }
  // Blocks until a queued connection exists.
  int Accept() { return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int FFd = -1;
  int FPort = 0;
};

// Answers whether ::1 can be bound, so the IPv6 case is skipped on hosts without it.
bool HaveIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// One test parameter: the family to ask for and the host text, a literal or a name.
struct Endpoint {
  TIdIPVersion Version;
  const char* Host;
};

class TcpClientTest : public ::testing::TestWithParam<Endpoint> {
 protected:
  void SetUp() override {
    if (GetParam().Version == Id_IPv6 && !HaveIPv6Loopback()) GTEST_SKIP() << "no ::1";
  }
};

// The client connects before Accept runs: the kernel completes the handshake into the backlog.
TEST_P(TcpClientTest, ConnectsExchangesBytesAndDisconnects) {
  Listener listener(GetParam().Version, 4);
  TIdTCPClient client;
  client.SetIPVersion(GetParam().Version);
  client.SetHost(GetParam().Host);
  client.SetPort(listener.Port());
  client.SetConnectTimeout(2000);
  client.SetReadTimeout(2000);
  client.Connect();
  EXPECT_TRUE(client.GetConnected());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  const std::vector<std::uint8_t> hello{'h', 'i', '\n'};
  client.Write(hello);
  char echoed[3];
  // MSG_WAITALL keeps recv waiting until all 3 bytes are in.
  ASSERT_EQ(recv(peer, echoed, 3, MSG_WAITALL), 3);
  ASSERT_EQ(send(peer, echoed, 3, 0), 3);
  EXPECT_EQ(client.ReadBytes(3), hello);

  // The peer never sends more: the read gives up after ReadTimeout.
  client.SetReadTimeout(200);
  EXPECT_THROW(client.ReadBytes(1), EIdReadTimeout);
  // The peer closes: a read reports it instead of waiting.
  close(peer);
  EXPECT_THROW(client.ReadBytes(1), EIdConnClosedGracefully);
  client.Disconnect();
  EXPECT_FALSE(client.GetConnected());
  // After Disconnect, reading fails in RequireConnected with the base EIdException.
  EXPECT_THROW(client.ReadBytes(1), EIdException);
}

TEST_P(TcpClientTest, ClosedPortIsRefusedWithoutWaitingForTheTimeout) {
  int port;
  {
    // The listener closes when this block ends, leaving a port with no listener; loopback answers
    // with a reset, so connect fails with ECONNREFUSED.
    Listener listener(GetParam().Version, 1);
    port = listener.Port();
  }
  TIdTCPClient client;
  client.SetIPVersion(GetParam().Version);
  client.SetHost(GetParam().Host);
  client.SetPort(port);
  client.SetConnectTimeout(20000);
  const auto start = Clock::now();
  try {
    client.Connect();
    FAIL() << "connect to a closed port succeeded";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.GetLastError(), ECONNREFUSED) << e.what();
  }
  // Far under the 20 s ConnectTimeout: the refusal did not wait for it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(client.GetConnected());
}

TEST_P(TcpClientTest, PeerThatNeverAnswersTimesOut) {
  // listen(1) queues at most two finished handshakes; once they are queued and
  // never accepted, the kernel drops the SYNs of further connects.
  Listener listener(GetParam().Version, 1);
  // std::list keeps each filler in place: TIdTCPClient can be neither copied nor moved, and its
  // connection must stay queued for the rest of the test.
  std::list<TIdTCPClient> fillers;
  bool full = false;
  // At most 16 tries; the first connect that times out shows the backlog is full.
  for (int i = 0; i < 16 && !full; ++i) {
    fillers.emplace_back();
    TIdTCPClient& filler = fillers.back();
    filler.SetIPVersion(GetParam().Version);
    filler.SetHost(GetParam().Host);
    filler.SetPort(listener.Port());
    filler.SetConnectTimeout(300);
    try {
      filler.Connect();
    } catch (const EIdConnectTimeout&) {
      full = true;
    }
  }
  ASSERT_TRUE(full) << "backlog never filled";

  TIdTCPClient client;
  client.SetIPVersion(GetParam().Version);
  client.SetHost(GetParam().Host);
  client.SetPort(listener.Port());
  client.SetConnectTimeout(400);
  const auto start = Clock::now();
  EXPECT_THROW(client.Connect(), EIdConnectTimeout);
  const auto elapsed = Clock::now() - start;
  // The lower bound shows the connect waited for the 400 ms time-out rather than failing early;
  // the upper bound, that it did not run on long past it.
  EXPECT_GE(elapsed, std::chrono::milliseconds(350));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_FALSE(client.GetConnected());
}

// localhost is the one case that goes through the resolver; the other two are literals.
INSTANTIATE_TEST_SUITE_P(Loopback, TcpClientTest,
                         ::testing::Values(Endpoint{Id_IPv4, "127.0.0.1"},
                                           Endpoint{Id_IPv4, "localhost"},
                                           Endpoint{Id_IPv6, "::1"}),
                         [](const auto& info) {
                           // Names the instances by index, since host texts such as "::1" are not
                           // valid test names.
                           return info.index == 0 ? std::string("IPv4")
                                  : info.index == 1 ? std::string("IPv4ByName")
                                                    : std::string("IPv6");
                         });

// Each setting fails before any connection: ports 0 and 70000 are out of range, an empty host is
// refused, and an IPv4 literal fails the IPv6 numeric look-up, after which the test expects the
// system resolver to reject it as well.
TEST(TcpClient, BadSettingsRaiseCatchableErrors) {
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(0);
  EXPECT_THROW(client.Connect(), EIdException);
  client.SetPort(70000);
  EXPECT_THROW(client.Connect(), EIdException);
  client.SetHost("");
  client.SetPort(80);
  EXPECT_THROW(client.Connect(), EIdException);
  client.SetIPVersion(Id_IPv6);
  client.SetHost("127.0.0.1");  // an IPv4 literal cannot resolve as IPv6
  EXPECT_THROW(client.Connect(), EIdException);
}

// Name look-ups count against ConnectTimeout: a resolver that hangs (as the system
// one does without a network) is abandoned when the time is up.
TEST(TcpClient, NameLookUpIsBoundedByTheConnectTimeout) {
  Listener listener(Id_IPv4, 4);
  // Maps only ads.test to loopback and raises for any other name, so the look-up path can be seen
  // both working and failing.
  const TIdResolver toLoopback = [&](const std::string& host, int port, TIdIPVersion version) {
    if (host != "ads.test") throw EIdException("unknown host " + host);
    return ResolveWithSystem("127.0.0.1", port, version);
  };
  // Sleeps far longer than the 400 ms time-out.
  const TIdResolver hanging = [](const std::string&, int, TIdIPVersion) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::vector<TIdSocketAddress>{};
  };
  TIdTCPClient client;
  client.SetPort(listener.Port());
  client.SetConnectTimeout(400);
  client.SetResolver(toLoopback);
  client.SetHost("ads.test");
  // ads.test is no literal, so this connect goes through the resolver thread.
  client.Connect();
  EXPECT_TRUE(client.GetConnected());
  client.SetHost("other.test");
  // The resolver's exception reaches the caller, and the earlier connection is already closed.
  EXPECT_THROW(client.Connect(), EIdException);
  EXPECT_FALSE(client.GetConnected());

  client.SetResolver(hanging);
  client.SetHost("ads.test");
  const auto start = Clock::now();
  // The look-up is abandoned after about 400 ms while the helper thread sleeps on in the
  // background.
  EXPECT_THROW(client.Connect(), EIdConnectTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  client.SetHost("127.0.0.1");  // literals never ask the resolver
  client.Connect();
  EXPECT_TRUE(client.GetConnected());
}

}  // namespace
