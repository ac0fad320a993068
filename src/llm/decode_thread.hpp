#pragma once
// The one thread on which a model's decodes run, whichever thread asks for them.
//
// ggml built with OpenMP (llama.cpp built from source) keeps a team of compute
// threads for each thread that calls it, and a team that has finished spins for
// milliseconds in wait for its next job. The chat route reads a prompt on whichever
// HTTP worker runs its handler, and a pulled reply decodes on whichever thread pulls
// it, so without this thread each of them would leave one team spinning beside the
// team at work: cores taken from the decode on a machine that has no cores to spare.
// A streamed reply's generation runs here as one job.
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <llama.h>

#include "llm/batch.hpp"

namespace hm::llm {

class DecodeThread {
 public:
  DecodeThread();
  ~DecodeThread();  // after the last job has returned
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  // Runs `job` on the thread and returns at once. The caller waits for the job it
  // started before it starts or decodes again; one caller at a time.
  void start(std::function<void()> job);
  // Waits until the job last started has returned, and gives what it threw, if
  // anything (null otherwise, and on a second call).
  std::exception_ptr wait();

  // decode_or_throw(ctx, batch, what) on the thread; the caller waits for it, and
  // its failure (with llama.cpp's reason) is thrown here.
  void decode(llama_context* ctx, const Batch& batch, std::string_view what);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hm::llm
