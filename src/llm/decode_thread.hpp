#pragma once
// The one thread on which a model's decodes run, whichever thread asks for them.
//
// ggml built with OpenMP (llama.cpp built from source) keeps a team of compute
// threads for each thread that calls it, and a team that has finished spins for
// milliseconds in wait for its next job. The chat route decodes each token on
// whichever HTTP worker pulls the stream, so without this thread every token would
// leave one team spinning beside the team at work: cores taken from the decode on a
// machine that has no cores to spare.
#include <memory>
#include <string_view>

#include <llama.h>

#include "llm/batch.hpp"

namespace hm::llm {

class DecodeThread {
 public:
  DecodeThread();
  ~DecodeThread();  // after the last decode has returned
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  // decode_or_throw(ctx, batch, what) on the thread; the caller waits for it, and
  // its failure (with llama.cpp's reason) is thrown here. One caller at a time.
  void decode(llama_context* ctx, const Batch& batch, std::string_view what);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hm::llm
