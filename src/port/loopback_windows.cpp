#include "port/loopback.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace hm::port {
namespace {

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::system_category(), what);
}

// Winsock counts its users; the socket library stays started for the process's life.
void start_winsock() {
  // Initialised once, even with several threads calling; a failure code is kept, so every later
  // call throws it again.
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) fail(started, "WSAStartup");
}

}  // namespace

BoundSocket bind_loopback(long long port) {
  if (port < 0 || port > 65535) {
    throw std::out_of_range("port " + std::to_string(port) + " is outside 0-65535");
  }
  start_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) fail(::WSAGetLastError(), "socket");
  BOOL one = TRUE;
  // Has to precede bind: it keeps another socket from taking the same port through SO_REUSEADDR.
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    // Read before closesocket, which may replace the last error.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    fail(err, "setsockopt(SO_EXCLUSIVEADDRUSE)");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    fail(err, "bind 127.0.0.1:" + std::to_string(port));
  }
  // For port 0 the system picks a free port, and getsockname writes that choice into addr.
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return {static_cast<NativeSocket>(s), ntohs(addr.sin_port)};
}

void close_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace hm::port
