// TCP client over POSIX sockets. Connecting resolves the host for the chosen
// address family and tries each address in turn with a non-blocking connect whose
// completion is awaited with poll, so that ConnectTimeout bounds the whole attempt;
// reads wait with poll for at most ReadTimeout.
#include "IdTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace indy {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int error) { return std::strerror(error); }

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr Resolve(const std::string& host, int port, TIdIPVersion version) {
  if (host.empty()) throw EIdException("No host to connect to");
  if (port <= 0 || port > 65535) throw EIdException("Invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = version == Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw EIdException("Cannot resolve host " + host + ": " + gai_strerror(rc));
  }
  return AddrInfoPtr(found);
}

// Milliseconds left until deadline for poll; -1 waits without limit.
int RemainingMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<Clock::time_point> DeadlineAfter(int milliseconds) {
  if (milliseconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Waits for events on fd until the deadline; answers false on time-out.
bool WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int rc = poll(&entry, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw EIdSocketError(errno, "poll failed: " + ErrnoText(errno));
  }
}

// One non-blocking connect to address; answers the connected socket.
int ConnectOne(const addrinfo& address, std::optional<Clock::time_point> deadline,
               const std::string& where) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) throw EIdSocketError(errno, "socket failed: " + ErrnoText(errno));
  try {
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        throw EIdSocketError(errno, "Cannot connect to " + where + ": " + ErrnoText(errno));
      }
      if (!WaitFor(fd, POLLOUT, deadline)) {
        throw EIdConnectTimeout("Connect timed out: " + where);
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        throw EIdSocketError(error, "Cannot connect to " + where + ": " + ErrnoText(error));
      }
    }
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

}  // namespace

TIdTCPClient::~TIdTCPClient() { Disconnect(); }

void TIdTCPClient::Connect() {
  Disconnect();
  const auto deadline = DeadlineAfter(FConnectTimeout);
  const AddrInfoPtr addresses = Resolve(FHost, FPort, FIPVersion);
  const std::string where = FHost + " port " + std::to_string(FPort);
  // Every address is tried within the one time-out; the last failure is reported.
  std::optional<EIdSocketError> lastFailure;
  for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
    try {
      FSocket = ConnectOne(*address, deadline, where);
      return;
    } catch (const EIdConnectTimeout&) {
      throw;
    } catch (const EIdSocketError& e) {
      lastFailure = e;
    }
  }
  if (lastFailure) throw *lastFailure;
  throw EIdException("No address for " + where);
}

void TIdTCPClient::Disconnect() {
  if (FSocket >= 0) {
    close(FSocket);
    FSocket = -1;
  }
}

void TIdTCPClient::RequireConnected() const {
  if (FSocket < 0) throw EIdException("Not connected");
}

void TIdTCPClient::Write(std::span<const std::uint8_t> data) {
  RequireConnected();
  const auto deadline = DeadlineAfter(FReadTimeout);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t rc = send(FSocket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (rc >= 0) {
      sent += static_cast<std::size_t>(rc);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(FSocket, POLLOUT, deadline)) throw EIdReadTimeout("Write timed out");
    } else if (errno != EINTR) {
      throw EIdSocketError(errno, "send failed: " + ErrnoText(errno));
    }
  }
}

std::vector<std::uint8_t> TIdTCPClient::ReadBytes(std::size_t count) {
  RequireConnected();
  std::vector<std::uint8_t> result(count);
  std::size_t received = 0;
  while (received < count) {
    if (!WaitFor(FSocket, POLLIN, DeadlineAfter(FReadTimeout))) {
      throw EIdReadTimeout("Read timed out");
    }
    const ssize_t rc = recv(FSocket, result.data() + received, count - received, 0);
    if (rc > 0) {
      received += static_cast<std::size_t>(rc);
    } else if (rc == 0) {
      throw EIdConnClosedGracefully("Connection closed gracefully");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw EIdSocketError(errno, "recv failed: " + ErrnoText(errno));
    }
  }
  return result;
}

}  // namespace indy
