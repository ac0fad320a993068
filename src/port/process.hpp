#pragma once
// Process-wide settings the service makes once, first thing at start-up, and the
// limits the system sets the process.
#include <cstdint>
#include <optional>

namespace hm::port {

// Makes the process fit for serving: a peer closing its end of a pipe or socket
// ends only that exchange (no SIGPIPE), the descriptor limit is raised as far as
// the system allows (every connection, download, model and archive holds one),
// and large blocks of memory go back to the system when freed. Where the platform
// has no such limits (Windows) these are left as they are; there the standard
// streams are switched to write bytes as given (no carriage return added before a
// line feed), and a crash ends the process without an error dialog.
void prepare_service_process();

// Gives memory the allocator keeps but no longer uses back to the system, where
// the allocator can (glibc); elsewhere it does nothing.
void release_free_memory();

// How many descriptors (files, sockets) the process may hold open at once, or
// nothing where the system sets no such limit (Windows: sockets and handles are
// bounded by memory only) or sets it to unlimited.
std::optional<uint64_t> descriptor_limit();

}  // namespace hm::port
