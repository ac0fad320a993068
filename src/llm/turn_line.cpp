/*
 * Passes a single turn from holder to holder in order of request. held_ and line_ are touched only
 * under mu_, while the callbacks run after it is released, so they may call back into the line.
 */
#include "llm/turn_line.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

namespace hm::llm {

void TurnLine::take() {
  // Shared, because the giver may still be inside set_value() when this returns.
  auto turn = std::make_shared<std::promise<void>>();
  auto came = turn->get_future();
  request([turn] { turn->set_value(); });
  came.wait();
}

TurnLine::Ticket TurnLine::request(std::function<void()> granted) {
  Ticket ticket;
  {
    port::MutexLock g(mu_);
    ticket = next_ticket_++;
    if (!take_if_free()) {
      line_.push_back({ticket, std::move(granted)});
      return ticket;
    }
  }
  // Runs before the caller has its ticket, so the callback cannot count on knowing it.
  granted();
  return ticket;
}

bool TurnLine::try_take() {
  port::MutexLock g(mu_);
  return take_if_free();
}

// The caller holds mu_.
bool TurnLine::take_if_free() {
  if (held_ || !line_.empty()) return false;
  held_ = true;
  return true;
}

bool TurnLine::cancel(Ticket ticket) {
  port::MutexLock g(mu_);
  auto it = std::find_if(line_.begin(), line_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
  if (it == line_.end()) return false;
  line_.erase(it);
  return true;
}

void TurnLine::release() {
  std::function<void()> next;
  {
    port::MutexLock g(mu_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true: the turn goes straight to the front waiter, and no newcomer can take it in
    // between.
    next = std::move(line_.front().granted);
    line_.pop_front();
  }
  next();
}

size_t TurnLine::waiting() const {
  port::MutexLock g(mu_);
  return line_.size();
}

}  // namespace hm::llm
