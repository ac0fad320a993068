#pragma once
// The processor as this process may use it.

namespace hm::port {

// The physical cores among the processors this process may run on (hyper-threads
// of one core count once, since they share its arithmetic units); the logical
// processors when the system does not tell cores apart; at least 1. Computed once.
int physical_cores();

}  // namespace hm::port
