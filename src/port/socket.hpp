#pragma once
// Sockets as the system names them, and what Asio does not tell about them.
#include <cstdint>
#include <optional>

namespace hm::port {

// A socket as the system names it: a descriptor, or a SOCKET handle on Windows.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// No socket (-1, or INVALID_SOCKET).
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// Whether the peer of the connected stream socket `socket` has gone (closed its
// end, or the connection failed), leaving what it sent unread; nothing when there
// is nothing to tell yet (no byte and no end waiting). Never blocks.
std::optional<bool> peer_hung_up(NativeSocket socket);

}  // namespace hm::port
