#pragma once
// A failure that passes: something shared with another process (the database
// file, when a second service runs on the same data directory) stayed taken for as
// long as the caller could wait. Nothing was done, and the same request may succeed
// later. The HTTP layer answers it with 503 and its message (http/reply.hpp).
#include <stdexcept>

namespace hm {

class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hm
