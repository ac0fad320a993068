#pragma once
// Where a reply generated on its model's decode thread hands its text.
#include <string>

namespace hm::llm {

class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // One non-empty piece of valid UTF-8, in order, on the decode thread. It may
  // wait (the generation waits with it: that is how a slow reader holds it back);
  // false stops the generation, and no piece follows.
  virtual bool piece(std::string text) = 0;
  // The generation has stopped, whichever way: after its last piece, after piece()
  // said stop, or on a failure (which the generation's owner is told about when it
  // ends the reply). Called once, last, on the decode thread.
  virtual void ended() = 0;
};

}  // namespace hm::llm
