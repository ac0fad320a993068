#include "llm/decode_thread.hpp"

#include <thread>
#include <utility>

#include "base/mutex.hpp"

namespace hm::llm {

struct DecodeThread::State {
  port::Mutex mu;
  // Shared by the idle worker and the waiting caller, hence signal_all.
  port::CondVar changed{mu};
  std::function<void()> job GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::exception_ptr failure GUARDED_BY(mu);
  std::thread thread;

  void run() {
    for (;;) {
      std::function<void()> current;
      {
        port::MutexLock lock(mu);
        while (!job && !stop) changed.wait();
        // A job placed before stop still runs; the thread leaves only with the slot empty.
        if (!job) return;
        current = std::exchange(job, nullptr);
      }
      std::exception_ptr failed;
      try {
        current();
      } catch (...) {
        // The thread's edge: a failure of any type goes back to the caller that
        // waits for the job (wait()), never out of the thread.
        failed = std::current_exception();
      }
      current = nullptr;  // what the job holds goes before the caller hears it is done
      port::MutexLock lock(mu);
      failure = failed;
      busy = false;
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

void DecodeThread::start(std::function<void()> job) {
  port::MutexLock lock(state_->mu);
  state_->job = std::move(job);
  // Set here rather than by the worker, so a wait() that comes before the worker wakes does not
  // return early.
  state_->busy = true;
  state_->failure = nullptr;
  state_->changed.signal_all();
}

std::exception_ptr DecodeThread::wait() {
  port::MutexLock lock(state_->mu);
  while (state_->busy) state_->changed.wait();
  return std::exchange(state_->failure, nullptr);
}

void DecodeThread::decode(llama_context* ctx, const Batch& batch, std::string_view what) {
  // Capturing batch by reference holds because wait() outlasts the job.
  start([ctx, &batch, what] { decode_or_throw(ctx, batch, what); });
  if (auto failure = wait()) std::rethrow_exception(failure);
}

}  // namespace hm::llm
