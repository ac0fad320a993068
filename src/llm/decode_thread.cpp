#include "llm/decode_thread.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "base/mutex.hpp"

namespace hm::llm {

struct DecodeThread::State {
  struct Job {
    llama_context* ctx;
    const Batch* batch;
    std::string_view what;
  };

  port::Mutex mu;
  port::CondVar changed{mu};
  const Job* job GUARDED_BY(mu) = nullptr;
  bool done GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::exception_ptr failure GUARDED_BY(mu);
  std::thread thread;

  void run() {
    for (;;) {
      Job current{};
      {
        port::MutexLock lock(mu);
        while (!job && !stop) changed.wait();
        if (!job) return;
        current = *std::exchange(job, nullptr);
      }
      std::exception_ptr failed;
      try {
        decode_or_throw(current.ctx, *current.batch, current.what);
      } catch (...) {
        failed = std::current_exception();
      }
      port::MutexLock lock(mu);
      failure = failed;
      done = true;
      changed.signal_all();
    }
  }
};

DecodeThread::DecodeThread() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

DecodeThread::~DecodeThread() {
  {
    port::MutexLock lock(state_->mu);
    state_->stop = true;
    state_->changed.signal_all();
  }
  state_->thread.join();
}

void DecodeThread::decode(llama_context* ctx, const Batch& batch, std::string_view what) {
  const State::Job job{ctx, &batch, what};
  std::exception_ptr failure;
  {
    port::MutexLock lock(state_->mu);
    state_->job = &job;
    state_->done = false;
    state_->changed.signal_all();
    while (!state_->done) state_->changed.wait();
    failure = std::exchange(state_->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hm::llm
