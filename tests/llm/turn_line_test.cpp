// The engine lock's line: one permit, handed out strictly in the order it was asked
// for, to callers that wait for it and to callers that asked to be called.
#include "llm/turn_line.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hm::llm {
namespace {

using namespace std::chrono_literals;

// What the callers did, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard g(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> read() {
    std::lock_guard g(mu);
    return entries;
  }
};

TEST(TurnLine, GrantsAtOnceWhenFreeAndInOrderOfRequestOtherwise) {
  TurnLine line;
  Journal journal;
  line.request([&] { journal.add("a"); });  // free: granted on this thread, now
  ASSERT_EQ(journal.read(), std::vector<std::string>{"a"});
  for (const char* name : {"b", "c", "d"}) line.request([&journal, name] { journal.add(name); });
  EXPECT_EQ(line.waiting(), 3u);
  for (const char* expected : {"b", "c", "d"}) {
    line.release();
    EXPECT_EQ(journal.read().back(), expected);
  }
  line.release();
  EXPECT_EQ(line.waiting(), 0u);
  // Free again: the next request is granted at once.
  line.request([&] { journal.add("e"); });
  EXPECT_EQ(journal.read().back(), "e");
  // try_take takes the permit only when it is free and nobody waits, and never joins
  // the line.
  EXPECT_FALSE(line.try_take());
  line.request([&] { journal.add("f"); });
  line.release();
  EXPECT_EQ(journal.read().back(), "f");
  EXPECT_FALSE(line.try_take());
  EXPECT_EQ(line.waiting(), 0u);
  line.release();
  ASSERT_TRUE(line.try_take());
  line.request([&] { journal.add("g"); });
  EXPECT_EQ(journal.read().back(), "f");
  line.release();
  EXPECT_EQ(journal.read().back(), "g");
  line.release();
}

TEST(TurnLine, CancelledRequestIsSkippedAndGrantedOneCannotBeCancelled) {
  TurnLine line;
  Journal journal;
  const auto first = line.request([&] { journal.add("first"); });
  const auto second = line.request([&] { journal.add("second"); });
  const auto third = line.request([&] { journal.add("third"); });
  EXPECT_FALSE(line.cancel(first));  // holds the permit already
  EXPECT_TRUE(line.cancel(second));
  EXPECT_FALSE(line.cancel(second));
  line.release();
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"first", "third"}));
  EXPECT_FALSE(line.cancel(third));
  line.release();
}

// A thread that waits with take() keeps its place among the callers that asked to
// be called, and gets the permit from whichever thread gives it back.
TEST(TurnLine, WaitingCallersKeepTheirPlaceAmongCallbacks) {
  TurnLine line;
  Journal journal;
  line.request([&] { journal.add("holder"); });
  line.request([&] { journal.add("called 1"); });
  auto taker = std::async(std::launch::async, [&] {
    line.take();
    journal.add("taker");
    line.release();
  });
  // The taker must be in line before the next request is made.
  while (line.waiting() < 2) std::this_thread::sleep_for(1ms);
  line.request([&] { journal.add("called 2"); });

  std::thread giver([&] { line.release(); });  // the holder gives it back elsewhere
  giver.join();
  EXPECT_EQ(journal.read().back(), "called 1");
  line.release();   // from "called 1" to the taker, who passes it on to "called 2"
  taker.get();
  EXPECT_EQ(journal.read(), (std::vector<std::string>{"holder", "called 1", "taker", "called 2"}));
  line.release();
  EXPECT_EQ(line.waiting(), 0u);
}

}  // namespace
}  // namespace hm::llm
