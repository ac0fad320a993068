#include "port/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace hm::port {

// Windows raises no signal for a closed peer, limits sockets by memory only, and
// its heap returns large blocks to the system by itself. What it does need: the
// C runtime writes "\r\n" for every "\n" on a standard stream in text mode, so the
// READY line and the log would differ from every other platform's bytes; and a
// crash must end the process rather than wait on an error dialog nobody sees.
void prepare_service_process() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void release_free_memory() {}

std::optional<uint64_t> descriptor_limit() { return std::nullopt; }

}  // namespace hm::port
