#pragma once
// What shuts the extraction helper off from the machine before it reads anything, so
// that a parser taken over by a hostile document can do no more than answer on its
// channel: no files (so no database and no model), no network, no new processes.
// That is the Linux helper (sandbox_linux.cpp). The Windows helper has only the
// limits of the job its service starts it in (port/helper_process.hpp): it cannot
// start processes or reach the desktop's user interface, its memory and CPU time are
// bounded, but it keeps its user's rights to open files and connect (no restricted
// token yet; sandbox_windows.cpp).
#include <string>

namespace hm::kb {

// What enter_sandbox managed beyond what it always does.
struct Sandbox {
  bool user_namespace = false;     // the process is in a user namespace of its own
  bool network_namespace = false;  // ... and a network namespace without interfaces
  bool mount_namespace = false;    // ... and a mount namespace of its own
};

// Shuts the calling process off, for good. On Linux:
//  - RLIMIT_FSIZE 0 (no file can be written), RLIMIT_NOFILE kMaxFiles, RLIMIT_NPROC 0;
//  - new user, network and mount namespaces, where the machine allows them;
//  - no capabilities: none effective, permitted, inheritable or ambient, and an
//    empty bounding set where it may be emptied;
//  - no_new_privs;
//  - a seccomp filter (on every thread) that lets through only what reading a
//    mapped document, receiving requests with a descriptor and answering on a
//    socket need: memory, reads and writes on open descriptors, receiving and
//    sending on sockets it holds, time, and ending. Every other call fails with
//    EPERM: opening a file by path, making or connecting a socket, starting a
//    process or a thread, signalling another process. A call of another
//    architecture ends the process.
// Throws std::runtime_error when a step that every Linux machine allows fails.
// On Windows it only keeps the system from waiting on a dialog for the helper (a
// critical error, a file it cannot open), and enters nothing.
Sandbox enter_sandbox();

// The descriptors the process may hold at once: its standard streams, its socket, a
// document and a few spare for the libraries.
inline constexpr int kMaxFiles = 8;

}  // namespace hm::kb
