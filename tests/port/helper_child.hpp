#pragma once
// What the tests of port/helper_process.hpp ask of their helper (helper_child.cpp),
// one command per message; each but silence, spin and exit is answered with a
// length (uint32_t) and that many bytes of text.
#include <cstdint>

namespace hm::test {

enum class ChildOp : uint32_t {
  file = 1,              // "read-only: " or "writable: ", then the handed file's bytes
  arguments = 2,         // its arguments, one a line
  environment = 3,       // its environment, one NAME=value a line
  standard_streams = 4,  // what its standard streams are like
  holds = 5,             // "held" when descriptor or handle `value` is open in it
  allocate = 6,          // "allocated" or "refused": `value` bytes, touched
  silence = 7,           // no answer: the next command is answered
  spin = 8,              // spends CPU time until it is killed
  exit = 9,              // ends
};

struct ChildCommand {
  ChildOp op;
  uint32_t unused = 0;
  uint64_t value = 0;
};

// Started as `helper_child --grandchild REPORT` without a channel, it starts
// a helper of its own (itself), sets it spinning, writes that helper's process id
// into the file REPORT, and waits for it to end.
inline constexpr const char* kGrandchildFlag = "--grandchild";

}  // namespace hm::test
