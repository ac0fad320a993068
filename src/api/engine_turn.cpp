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
  EngineWait(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer)
      : engine_(engine), answer_(std::move(answer)) {}

  // Still in line: leave it. Granted already: the turn, if not taken, goes with this.
  ~EngineWait() override {
    if (ticket_) engine_.cancel_turn(*ticket_);
  }

  void wait(std::function<void()> ready) override {
    ticket_ = engine_.request_turn([weak = weak_from_this(), ready = std::move(ready)](llm::EngineTurn turn) {
      const auto self = weak.lock();
      if (!self) return;  // the client left as the turn came: it passes on
      {
        port::MutexLock g(self->mu_);
        self->turn_.emplace(std::move(turn));
      }
      ready();
    });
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
  std::optional<llm::TurnLine::Ticket> ticket_;
  port::Mutex mu_;
  std::optional<llm::EngineTurn> turn_ GUARDED_BY(mu_);  // set when the turn comes, on the giver's thread
};

}  // namespace

http::Reply with_engine_turn(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer) {
  return http::Reply::after(std::make_shared<EngineWait>(engine, std::move(answer)));
}

}  // namespace hm::api
