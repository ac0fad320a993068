/*
 * Names error kinds and sorts any exception into one of them.
 */
#include "base/error.hpp"

namespace hm {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_input: return "invalid_input";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::damaged_file: return "damaged_file";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::internal: return "internal";
  }
  // Reached only by a value outside the enumerators.
  return "internal";
}

ErrorKind kind_of(const std::exception& failure) noexcept {
  // The pointer cast gives null instead of throwing, and matches subclasses such as Busy.
  if (const auto* e = dynamic_cast<const Error*>(&failure)) return e->kind();
  return ErrorKind::internal;
}

}  // namespace hm
