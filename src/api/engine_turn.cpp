#include "api/engine_turn.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/mutex.hpp"

namespace hm::api {
namespace {

class EngineWait : public http::Deferred, public std::enable_shared_from_this<EngineWait> {
 public:
  // In the line from here on; the turn may come before the server waits for it.
  static std::shared_ptr<EngineWait> join(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer) {
    auto wait = std::make_shared<EngineWait>(engine, std::move(answer));
    wait->ticket_ = engine.request_turn([weak = std::weak_ptr<EngineWait>(wait)](llm::EngineTurn turn) {
      const auto self = weak.lock();
      if (!self) return;  // the client left as the turn came: it passes on
      std::function<void()> ready;
      {
        port::MutexLock g(self->mu_);
        self->turn_.emplace(std::move(turn));
        ready = std::move(self->ready_);
      }
      if (ready) ready();
    });
    return wait;
  }

  EngineWait(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer)
      : engine_(engine), answer_(std::move(answer)) {}

  // Still in line: leave it. Granted already: the turn, if not taken, goes with this.
  ~EngineWait() override {
    if (ticket_) engine_.cancel_turn(*ticket_);
  }

  void wait(std::function<void()> ready) override {
    {
      port::MutexLock g(mu_);
      if (!turn_) {
        ready_ = std::move(ready);
        return;
      }
    }
    ready();
  }

  http::Reply answer() override {
    std::optional<llm::EngineTurn> turn;
    {
      port::MutexLock g(mu_);
      turn.swap(turn_);
    }
    if (!turn) throw std::logic_error("an answer computed before its turn");
    return answer_(std::move(*turn));
  }

 private:
  llm::LlmEngine& engine_;
  const std::function<http::Reply(llm::EngineTurn)> answer_;
  std::optional<llm::TurnLine::Ticket> ticket_;  // set once, right after construction
  port::Mutex mu_;
  std::optional<llm::EngineTurn> turn_ GUARDED_BY(mu_);  // set when the turn comes, on the giver's thread
  std::function<void()> ready_ GUARDED_BY(mu_);          // the server's, until the turn comes
};

}  // namespace

http::Reply with_engine_turn(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer) {
  return http::Reply::after(EngineWait::join(engine, std::move(answer)));
}

}  // namespace hm::api
