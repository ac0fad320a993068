#pragma once
// What a route handler gives back: a JSON answer, an error, or an event stream.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "http/event_channel.hpp"
#include "schemas/record.hpp"

namespace hm::http {

// Thrown by a handler to refuse a request: answered as {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, std::string detail) : std::runtime_error(detail), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// A stream producer polled on the event loop at a fixed interval; must not block.
class TickSource {
 public:
  struct Tick {
    boost::json::object payload;
    bool last = false;  // the stream ends after this event
  };
  virtual ~TickSource() = default;
  virtual Tick tick() = 0;
  virtual std::chrono::milliseconds interval() const = 0;
};

struct Reply;

// An answer that must first wait its turn for something shared (the engine), and
// waits without holding a worker thread. The server calls wait() on the event loop;
// once the turn has come it calls answer() on a worker and sends what it returns.
// Destroying it before answer() (the client went away while it waited) gives up its
// place, or its turn if that had come already.
//
// A deferred answer may open an event stream before it waits (Reply::opening): the
// head and the opening events are sent at once, then the stream waits, and answer()
// gives the rest of that same stream (a Reply with `events`), whose events follow
// the opening ones. Any other answer then ends the stream where it stands.
class Deferred {
 public:
  virtual ~Deferred() = default;
  // Joins the line; `ready` is called once, from any thread (or from within this
  // call), when the turn has come. `ready` returns quickly.
  virtual void wait(std::function<void()> ready) = 0;
  // The answer, computed while holding the turn. May block.
  virtual Reply answer() = 0;
};

// The answer for the failure being handled; call it only inside a catch block. A
// refusal (HttpError) answers its status and detail; hm::Busy (another process
// held something shared too long) answers 503 with its message as detail and is
// logged as a warning; anything else is logged with its trace as "Exception in
// <context>" and answers 500.
Reply failure_reply(std::string_view context);

struct Reply {
  unsigned status = 200;
  std::string body;  // already written JSON, for plain answers
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<TickSource> ticks;
  std::shared_ptr<Deferred> deferred;
  // With `deferred`: the events that open its stream before it waits (see Deferred).
  std::vector<boost::json::object> opening;

  // A plain answer in the compact JSON form.
  static Reply json(const boost::json::value& v, unsigned status = 200);
  template <class T>
  static Reply of(const T& value) {
    return json(schema::to_json(value));
  }
  static Reply error(unsigned status, std::string_view detail);
  // A stream pulled from `source` (its channel made here), or one whose producer
  // fills `channel` itself (http/event_channel.hpp).
  static Reply stream(std::shared_ptr<EventSource> source);
  static Reply stream(std::shared_ptr<EventChannel> channel);
  static Reply stream(std::shared_ptr<TickSource> source);
  static Reply after(std::shared_ptr<Deferred> deferred);
};

}  // namespace hm::http
