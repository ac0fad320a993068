#pragma once
// The service's listening socket.
#include "port/socket.hpp"

namespace hm::port {

struct BoundSocket {
  NativeSocket fd = kNoSocket;
  int port = 0;
};

// An IPv4 TCP socket bound to 127.0.0.1 and `port` (0: one the system picks), not
// listening yet, not inherited by child processes. On POSIX it carries
// SO_REUSEADDR (a restart may bind the port of a connection still in TIME_WAIT);
// on Windows SO_EXCLUSIVEADDRUSE, since there SO_REUSEADDR would let another
// program bind the same port beside it. Throws std::out_of_range for a port outside
// 0-65535 and std::system_error when it cannot be made or bound.
BoundSocket bind_loopback(long long port);

// Closes a socket that bind_loopback made and nothing else took over.
void close_socket(NativeSocket socket);

}  // namespace hm::port
