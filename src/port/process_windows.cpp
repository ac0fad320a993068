#include "port/process.hpp"

namespace hm::port {

// Windows raises no signal for a closed peer, limits sockets by memory only, and
// its heap returns large blocks to the system by itself.
void prepare_service_process() {}

void release_free_memory() {}

std::optional<uint64_t> descriptor_limit() { return std::nullopt; }

}  // namespace hm::port
