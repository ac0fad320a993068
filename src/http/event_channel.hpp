#pragma once
// The one way an event stream's events go from their producer to the client: a
// channel with a named limit that the producer fills and the connection drains, as
// Beast's advanced server queues the responses of a session up to its limit.
//
// The life of a chat token, from the decode to the socket:
//   1. The reply's generation (ChatReply::generate, llm/chat_model.hpp) samples it on
//      the model's decode thread and hands its text to the chat route's sink, which
//      makes the `token` event and put()s it here: queued, and the connection woken
//      if it waits for one.
//   2. On the event loop the connection takes every event queued, frames each as one
//      chunk (http/sse.hpp), and writes them in one write. Meanwhile the decode thread
//      computes the next token.
//   3. The write's completion frees their places. A producer that waited for room
//      (kLimit events unwritten: the client reads slowly) or for its events to be
//      written (flush(): the first piece of a reply goes out before the next decode
//      takes the cores) goes on.
//   4. When the client goes away (a write fails, or stalls past the write time-out and
//      the server closes the connection) the channel closes: the producer's put or
//      wait returns false at once and it stops, and the channel is released on a
//      worker, which releases the producer (the reply gives the engine back).
// A producer that has no thread of its own, or whose thread is done, is pulled: when
// nobody fills the channel and its last event is written, a worker calls the
// producer's next() and queues what it gives (a chat's `done`, which stores the
// reply; each event of an ingestion).
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/json/object.hpp>

namespace hm::http {

class Connection;

// A stream producer, pulled one event at a time on worker threads while nobody fills
// its channel, each pull once the event before is written. Pulls never overlap but
// may run on different threads. Destroying it before the end releases whatever it
// holds (the client went away).
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next payload, or nothing when the stream is over. May block.
  virtual std::optional<boost::json::object> next() = 0;
};

class EventChannel {
 public:
  // Events put and not yet written, at most. A producer that would exceed it waits
  // until a write makes room: a client that reads slowly holds its producer back
  // instead of letting events pile up in memory, while a generation may still
  // compute the next token as one is written.
  static constexpr size_t kLimit = 2;

  // The stream of `producer`'s events. Nothing is pulled until it is read.
  explicit EventChannel(std::shared_ptr<EventSource> producer);
  // Closes the channel (a producer's waits and puts fail at once), then releases the
  // producer, which may wait (it ends a generation): never on the event loop.
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  struct State;

  // A producer's own thread filling the channel. While one fills it (from fill() to
  // done()), the producer is not pulled. Any thread but the event loop; one at a
  // time. It may outlive the channel: its calls then fail.
  class Filler {
   public:
    // Queues `event`, first waiting while kLimit events are unwritten. False once
    // the channel is closed (the client went away): the event is dropped, and the
    // producer should stop.
    bool put(boost::json::object event);
    // Waits until every event put has been written. False once the channel is closed.
    bool flush();
    // Puts no more: the rest of the stream is pulled from the producer.
    void done();

   private:
    friend class EventChannel;
    explicit Filler(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  // Before the channel is drained, or from a pull.
  Filler fill();

  // For a reader that is a thread rather than a connection (a test, a tool): the
  // next event, waiting while it is being put, or pulled from the producer here;
  // nothing at the end. An event taken counts as written. Not with drain().
  std::optional<boost::json::object> next();

 private:
  friend void drain(std::shared_ptr<Connection> connection, std::shared_ptr<EventChannel> channel);
  std::shared_ptr<State> state_;
  std::shared_ptr<EventSource> producer_;
};

// On the event loop: writes `channel` as the answer of `connection`: the stream's
// head, then each event as it comes, one chunk each, then the last chunk once the
// producer has no more. A failed write closes the connection; a closed connection
// closes the channel. The channel is released on a worker.
void drain(std::shared_ptr<Connection> connection, std::shared_ptr<EventChannel> channel);

}  // namespace hm::http
