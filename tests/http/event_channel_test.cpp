// The channel between a stream's producer and its reader, read here by a thread (the
// server's drain of it is tested in server_test.cpp): order, the limit that holds a
// producer back, the wait for the first events to be written, the rest pulled once
// the producer's thread is done, and closing.
#include "http/event_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hm::http {
namespace {

boost::json::object event(int n) { return boost::json::object{{"n", n}}; }
int n_of(const std::optional<boost::json::object>& e) { return e ? static_cast<int>(e->at("n").as_int64()) : -1; }

// Gives `from` to `to`, then nothing; a throwing one fails at its first pull.
struct Numbers : EventSource {
  Numbers(int from, int to, std::atomic<int>* released = nullptr) : n(from), to(to), released(released) {}
  ~Numbers() override {
    if (released) released->fetch_add(1);
  }
  std::optional<boost::json::object> next() override {
    if (n > to) return std::nullopt;
    ++pulls;
    return event(n++);
  }
  int n;
  int to;
  int pulls = 0;
  std::atomic<int>* released;
};

struct Failing : EventSource {
  std::optional<boost::json::object> next() override { throw std::runtime_error("broken"); }
};

TEST(EventChannel, PulledProducerGivesItsEventsInOrderThenEnds) {
  EventChannel channel(std::make_shared<Numbers>(1, 3));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(n_of(channel.next()), n);
  EXPECT_EQ(channel.next(), std::nullopt);
  EXPECT_EQ(channel.next(), std::nullopt);
}

// What a producer's own thread puts comes first; once it is done the producer is
// pulled for the rest, as a chat's `done` follows its tokens.
TEST(EventChannel, EventsPutComeBeforeThoseThenPulled) {
  auto producer = std::make_shared<Numbers>(4, 5);
  EventChannel channel(producer);
  auto filler = channel.fill();
  std::thread thread([&filler] {
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(filler.put(event(n)));
    filler.done();
  });
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(n_of(channel.next()), n);
  EXPECT_EQ(channel.next(), std::nullopt);
  thread.join();
  EXPECT_EQ(producer->pulls, 2) << "the producer was pulled while its thread filled the channel";
}

// However fast the producer, it is never more than the limit ahead of its reader:
// a slow client holds it back instead of letting events pile up.
TEST(EventChannel, ProducerWaitsAtTheLimitUntilItsReaderTakesOne) {
  constexpr int kEvents = 200;
  EventChannel channel(std::make_shared<Numbers>(1, 0));
  auto filler = channel.fill();
  std::atomic<int> put{0};
  std::thread thread([&] {
    for (int n = 1; n <= kEvents; ++n) {
      ASSERT_TRUE(filler.put(event(n)));
      put.fetch_add(1);
    }
    filler.done();
  });
  for (int taken = 0; taken < kEvents; ++taken) {
    std::this_thread::yield();  // a slow reader
    ASSERT_LE(put.load(), taken + static_cast<int>(EventChannel::kLimit)) << "after " << taken << " taken";
    ASSERT_EQ(n_of(channel.next()), taken + 1);
  }
  EXPECT_EQ(channel.next(), std::nullopt);
  thread.join();
}

TEST(EventChannel, FlushReturnsOnceEveryEventPutIsTaken) {
  EventChannel channel(std::make_shared<Numbers>(1, 0));
  auto filler = channel.fill();
  std::atomic<bool> flushed{false};
  std::thread thread([&] {
    ASSERT_TRUE(filler.put(event(1)));
    ASSERT_TRUE(filler.put(event(2)));
    EXPECT_TRUE(filler.flush());
    flushed = true;
    filler.done();
  });
  EXPECT_EQ(n_of(channel.next()), 1);
  EXPECT_FALSE(flushed.load()) << "flush returned with an event not taken";
  EXPECT_EQ(n_of(channel.next()), 2);
  EXPECT_EQ(channel.next(), std::nullopt);  // waits for done(), which follows the flush
  EXPECT_TRUE(flushed.load());
  thread.join();
}

// The reader going away stops a producer at once, whether it waits for room, for
// its events to be written, or puts later; and the producer is released.
TEST(EventChannel, ClosingFailsTheProducersWaitsAndPutsAndReleasesIt) {
  enum class Waits { for_room, for_flush };
  for (const Waits waits : {Waits::for_room, Waits::for_flush}) {
    SCOPED_TRACE(waits == Waits::for_room ? "waiting for room" : "waiting for its events to be written");
    std::atomic<int> released{0};
    auto channel = std::make_unique<EventChannel>(std::make_shared<Numbers>(1, 0, &released));
    auto filler = channel->fill();
    std::atomic<bool> waiting{false};
    std::atomic<bool> failed{false};
    std::thread thread([&] {
      for (int n = 1; n <= static_cast<int>(EventChannel::kLimit); ++n) ASSERT_TRUE(filler.put(event(n)));
      waiting = true;
      const bool ok = waits == Waits::for_room ? filler.put(event(0)) : filler.flush();
      failed = !ok && !filler.put(event(0));
    });
    while (!waiting) std::this_thread::yield();
    channel.reset();
    thread.join();
    EXPECT_TRUE(failed.load());
    EXPECT_EQ(released.load(), 1);
  }
}

// A pulled producer that fails throws to the thread that reads, and the stream is
// over.
TEST(EventChannel, FailingPullThrowsToTheReaderAndEndsTheStream) {
  EventChannel channel(std::make_shared<Failing>());
  EXPECT_THROW(channel.next(), std::runtime_error);
  EXPECT_EQ(channel.next(), std::nullopt);
}

}  // namespace
}  // namespace hm::http
