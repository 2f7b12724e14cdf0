// TCP client over POSIX sockets. Connecting resolves the host for the chosen
// address family (address literals at once, names on a helper thread waited for
// until the deadline) and tries each address in turn with a non-blocking connect
// whose completion is awaited with poll, so that ConnectTimeout bounds the whole
// attempt; reads wait with poll for at most ReadTimeout.
#include "IdTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace indy {
namespace {

using Clock = std::chrono::steady_clock;

// Text of an errno value for exception messages.
std::string ErrnoText(int error) { return std::strerror(error); }

// Frees a getaddrinfo list when its owner goes out of scope.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Any version other than Id_IPv6 maps to IPv4.
int FamilyOf(TIdIPVersion version) { return version == Id_IPv6 ? AF_INET6 : AF_INET; }

// Addresses of host through getaddrinfo with the given extra flags.
std::vector<TIdSocketAddress> LookUp(const std::string& host, int port, TIdIPVersion version,
                                     int flags, int& rc) {
  addrinfo hints{};
  hints.ai_family = FamilyOf(version);
  hints.ai_socktype = SOCK_STREAM;
  // The port is always passed as decimal digits, so AI_NUMERICSERV skips the service look-up; a
  // caller adding AI_NUMERICHOST makes a host name fail instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  std::vector<TIdSocketAddress> addresses;
  // On failure rc keeps the getaddrinfo code for the caller and the list is empty; nothing was
  // allocated that needs freeing.
  if (rc != 0) return addresses;
  // Owns the list from here, so it is freed on every return after the copy.
  const AddrInfoPtr owner(found);
  for (const addrinfo* info = found; info; info = info->ai_next) {
    TIdSocketAddress address;
    // sockaddr_storage is large enough for an address of any family, so ai_addrlen bytes always
    // fit.
    std::memcpy(&address.Address, info->ai_addr, info->ai_addrlen);
    address.Length = info->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

// The result of a look-up running on a helper thread; shared so that an abandoned
// look-up can still finish safely.
struct PendingLookUp {
  // Every field below is written and read under Lock; Finished is the wait predicate, so a
  // notification that comes before the wait starts is not lost.
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::vector<TIdSocketAddress> Addresses;
  std::exception_ptr Failure;
};

// Milliseconds left until deadline for poll; -1 waits without limit.
int RemainingMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline already passed gives 0, not a negative count that poll would take as no limit; poll
  // then returns at once and the wait reports a time-out.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<Clock::time_point> DeadlineAfter(int milliseconds) {
  // A time-out of 0 or less gives no deadline, so later waits pass -1 to poll.
  if (milliseconds <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Waits for events on fd until the deadline; answers false on time-out.
bool WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // The time left is recomputed on each pass, so a wait interrupted by a signal still ends at
    // the same deadline.
    const int rc = poll(&entry, 1, RemainingMs(deadline));
    // Any event counts, errors and hang-ups included; callers learn which from SO_ERROR or from
    // recv.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw EIdSocketError(errno, "poll failed: " + ErrnoText(errno));
  }
}

// One non-blocking connect to address; answers the connected socket.
int ConnectOne(const TIdSocketAddress& address, std::optional<Clock::time_point> deadline,
               const std::string& where) {
  // Non-blocking, so connect returns EINPROGRESS at once instead of blocking beyond the deadline.
  const int fd = socket(address.Address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EIdSocketError(errno, "socket failed: " + ErrnoText(errno));
  try {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.Address), address.Length) != 0) {
      if (errno != EINPROGRESS) {
        throw EIdSocketError(errno, "Cannot connect to " + where + ": " + ErrnoText(errno));
      }
      // Writable means the handshake ended, in success or in failure; SO_ERROR tells which.
      if (!WaitFor(fd, POLLOUT, deadline)) {
        throw EIdConnectTimeout("Connect timed out: " + where);
      }
      int error = 0;
      socklen_t length = sizeof error;
      // If getsockopt itself fails, its own errno is reported.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        throw EIdSocketError(error, "Cannot connect to " + where + ": " + ErrnoText(error));
      }
    }
  } catch (...) {
    // Every failure closes the descriptor before the exception goes on, so none is left open.
    close(fd);
    throw;
  }
  return fd;
}

}  // namespace

std::vector<TIdSocketAddress> ResolveWithSystem(const std::string& host, int port,
                                                TIdIPVersion version) {
  int rc = 0;
  auto addresses = LookUp(host, port, version, 0, rc);
  // Flags 0 allow a real name look-up; gai_strerror turns the code into text.
  if (rc != 0) throw EIdException("Cannot resolve host " + host + ": " + gai_strerror(rc));
  return addresses;
}

TIdTCPClient::~TIdTCPClient() { Disconnect(); }

std::vector<TIdSocketAddress> TIdTCPClient::Resolve(std::optional<Clock::time_point> deadline) const {
  // Checked before any look-up so that bad settings fail at once; only ports 1 to 65535 pass.
  if (FHost.empty()) throw EIdException("No host to connect to");
  if (FPort <= 0 || FPort > 65535) throw EIdException("Invalid port " + std::to_string(FPort));
  int rc = 0;
  auto literal = LookUp(FHost, FPort, FIPVersion, AI_NUMERICHOST, rc);
  if (rc == 0) return literal;
  if (!FResolver) throw EIdException("Cannot resolve host " + FHost);

  auto pending = std::make_shared<PendingLookUp>();
  // The thread captures copies and the shared PendingLookUp, never this object, so it may outlive
  // both the call and the client when abandoned after a time-out; being detached, nothing waits
  // for its end.
  std::thread([pending, resolver = FResolver, host = FHost, port = FPort, version = FIPVersion] {
    std::vector<TIdSocketAddress> addresses;
    std::exception_ptr failure;
    try {
      // A resolver exception is kept and raised again on the calling thread.
      addresses = resolver(host, port, version);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard guard(pending->Lock);
    pending->Addresses = std::move(addresses);
    pending->Failure = failure;
    pending->Finished = true;
    pending->Done.notify_all();
  }).detach();

  std::unique_lock guard(pending->Lock);
  const auto finished = [&] { return pending->Finished; };
  if (deadline) {
    // With the predicate, wait_until answers false only when the deadline passed with no result.
    if (!pending->Done.wait_until(guard, *deadline, finished)) {
      throw EIdConnectTimeout("Resolving " + FHost + " timed out");
    }
  } else {
    pending->Done.wait(guard, finished);
  }
  if (pending->Failure) std::rethrow_exception(pending->Failure);
  return std::move(pending->Addresses);
}

void TIdTCPClient::Connect() {
  // Any old socket is closed first, so a failed Connect leaves the client disconnected.
  Disconnect();
  // One deadline is fixed before resolving, so the look-up and every connect attempt share the
  // same ConnectTimeout budget.
  const auto deadline = DeadlineAfter(FConnectTimeout);
  const auto addresses = Resolve(deadline);
  const std::string where = FHost + " port " + std::to_string(FPort);
  // Every address is tried within the one time-out; the last failure is reported.
  std::optional<EIdSocketError> lastFailure;
  for (const TIdSocketAddress& address : addresses) {
    try {
      FSocket = ConnectOne(address, deadline, where);
      return;
    } catch (const EIdSocketError& e) {
      lastFailure = e;
    }
  }
  if (lastFailure) throw *lastFailure;
  // Reached only when the address list is empty, as a custom resolver may return.
  throw EIdException("No address for " + where);
}

void TIdTCPClient::Disconnect() {
  // A second call finds -1 and does nothing, so the destructor may follow an explicit Disconnect.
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
  // Write uses ReadTimeout, with one deadline for the whole buffer rather than one for each chunk.
  const auto deadline = DeadlineAfter(FReadTimeout);
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t rc = send(FSocket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (rc >= 0) {
      sent += static_cast<std::size_t>(rc);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is non-blocking, so a full send buffer gives EAGAIN; wait until it is writable,
      // then retry.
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
  // With count 0 the loop never runs and an empty vector returns without waiting.
  while (received < count) {
    // A fresh deadline for each wait: ReadTimeout limits each gap between arrivals, not the whole
    // read; three bytes arriving 150 ms apart succeed under a 200 ms time-out.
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
