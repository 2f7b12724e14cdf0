// A TCP client used as a reachability probe: it resolves a host, opens a
// connection with a real time-out (non-blocking connect, then poll) and closes it
// again. ConnectTimeout bounds the name look-up too: a host name is resolved on a
// helper thread that is abandoned when the time is up, since the system resolver
// cannot be interrupted. Reads and writes honour ReadTimeout. Built on POSIX
// sockets.
//
// Ownership: a TIdTCPClient owns its socket; Disconnect and the destructor close
// it. Threads: one object is used by one thread at a time; the resolver may be
// called on a helper thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace indy {

// Every failure of the client: resolution, refusal, time-out, reset.
class EIdException : public std::runtime_error {
 public:
  explicit EIdException(const std::string& message) : std::runtime_error(message) {}
};

// A failure reported by the socket layer; GetLastError() is the errno value.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int lastError, const std::string& message)
      : EIdException(message), FLastError(lastError) {}
  int GetLastError() const { return FLastError; }

 private:
  int FLastError;
};

// The peer did not answer within ConnectTimeout (connect) or ReadTimeout (read).
class EIdConnectTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdReadTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};

// The peer closed the connection while data was expected.
class EIdConnClosedGracefully : public EIdException {
 public:
  using EIdException::EIdException;
};

enum TIdIPVersion : std::uint8_t { Id_IPv4, Id_IPv6 };

// One address to connect to, as the socket layer takes it.
struct TIdSocketAddress {
  sockaddr_storage Address{};
  socklen_t Length = 0;
};

// Turns a host name into addresses of the given family; raises EIdException when
// there are none. The default asks the system resolver (getaddrinfo).
using TIdResolver = std::function<std::vector<TIdSocketAddress>(const std::string& host, int port,
                                                                TIdIPVersion version)>;
std::vector<TIdSocketAddress> ResolveWithSystem(const std::string& host, int port,
                                                TIdIPVersion version);

class TIdTCPClient {
 public:
  TIdTCPClient() = default;
  ~TIdTCPClient();
  TIdTCPClient(const TIdTCPClient&) = delete;
  TIdTCPClient& operator=(const TIdTCPClient&) = delete;

  const std::string& GetHost() const { return FHost; }
  void SetHost(std::string host) { FHost = std::move(host); }
  int GetPort() const { return FPort; }
  void SetPort(int port) { FPort = port; }
  // Milliseconds; 0 or less means wait as long as the system does.
  int GetConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int milliseconds) { FConnectTimeout = milliseconds; }
  int GetReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int milliseconds) { FReadTimeout = milliseconds; }
  // Address family used to resolve Host; IPv4 unless set otherwise.
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion version) { FIPVersion = version; }
  // Replaces the look-up of host names (address literals never need one).
  void SetResolver(TIdResolver resolver) { FResolver = std::move(resolver); }

  // Opens the connection; raises EIdException (or a subclass) on any failure.
  // Connecting an already connected client closes the old connection first.
  void Connect();
  // Closes the connection; harmless when not connected.
  void Disconnect();
  bool GetConnected() const { return FSocket >= 0; }

  // Sends all of data; raises on failure.
  void Write(std::span<const std::uint8_t> data);
  // Reads exactly count bytes, waiting at most ReadTimeout for each arrival.
  std::vector<std::uint8_t> ReadBytes(std::size_t count);

 private:
  void RequireConnected() const;
  std::vector<TIdSocketAddress> Resolve(std::optional<std::chrono::steady_clock::time_point> deadline) const;

  std::string FHost;
  int FPort = 0;
  int FConnectTimeout = 0;
  int FReadTimeout = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdResolver FResolver = ResolveWithSystem;
  int FSocket = -1;
};

}  // namespace indy
