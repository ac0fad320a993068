#pragma once
// A failure that passes: something shared with another process (the database
// file, when a second service runs on the same data directory) stayed taken for as
// long as the caller could wait. Nothing was done, and the same request may succeed
// later. It is an hm::Error of the unavailable kind, named for the one place that
// raises it (db/sqlite.hpp); the HTTP layer answers it as that kind, with 503 and
// its message (http/reply.hpp).
#include <string>

#include "base/error.hpp"

namespace hm {

class Busy : public Error {
 public:
  explicit Busy(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

}  // namespace hm
