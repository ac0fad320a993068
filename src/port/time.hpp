#pragma once
// Calendar times from the system's clock, thread-safe on every platform.
#include <ctime>

namespace hm::port {

// `t` as a UTC calendar time (gmtime_r, or gmtime_s on Windows).
std::tm utc_calendar(std::time_t t);

}  // namespace hm::port
