#pragma once
// One permit handed out in the order it was asked for: the engine lock.
//
// A caller either waits for the permit (take) or asks to be called when it is its
// turn (request), so that waiting need not occupy a thread. Either way the permit
// goes to the callers strictly in the order of their calls, and any thread may give
// it back. Thread-safe.
#include <cstdint>
#include <deque>
#include <functional>

#include "base/mutex.hpp"

namespace hm::llm {

class TurnLine {
 public:
  using Ticket = uint64_t;

  TurnLine() = default;
  TurnLine(const TurnLine&) = delete;
  TurnLine& operator=(const TurnLine&) = delete;

  // Waits until every earlier caller has had the permit and given it back, then
  // holds it.
  void take();

  // Without waiting: `granted` is called once the permit is this caller's (at once,
  // on this thread, when nobody holds it or waits for it; otherwise on the thread
  // that gives it back to this caller). `granted` then holds the permit and must
  // give it back (release), and it must return quickly: it runs in place of the
  // giver's own work. The ticket names this request for cancel().
  Ticket request(std::function<void()> granted);

  // Takes the permit only when nobody holds it or waits for it, without joining the
  // line otherwise. Returns whether it was taken.
  bool try_take();

  // Takes a request that was not granted yet out of the line; true when it was
  // still waiting (its `granted` is then never called), false when it was granted
  // already (or never existed).
  bool cancel(Ticket ticket);

  // Gives the permit back: to the next caller in line, if any.
  void release();

  // Callers waiting for the permit now (not counting its holder).
  size_t waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::function<void()> granted;
  };

  mutable port::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<Waiter> line_ GUARDED_BY(mu_);
  Ticket next_ticket_ GUARDED_BY(mu_) = 1;

  // Takes the permit when nobody holds it or waits for it.
  bool take_if_free() REQUIRES(mu_);
};

}  // namespace hm::llm
