/*
 * Breaks a time_t into UTC fields with gmtime_s, whose Windows form takes the destination first.
 */
#include "port/time.hpp"

namespace hm::port {

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace hm::port
