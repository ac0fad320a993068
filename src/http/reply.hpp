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

#include "base/error.hpp"
#include "http/event_channel.hpp"
#include "schemas/record.hpp"

namespace hm::http {

// How the service answers a failure of each kind: the one place where kinds
// become statuses.
//
//   kind           status  detail                     log
//   invalid_input  400     the message                nothing
//   not_found      404     the message                nothing
//   conflict       409     the message                nothing
//   unavailable    503     the message                a warning, no trace
//   damaged_file   500     the message                a warning, no trace
//   cancelled      503     the message                a warning, no trace
//   internal       500     "Internal Server Error"    an error with the trace
//
// A failure that is no hm::Error is internal. An internal failure's message names
// the service's insides and is for the log only; the others are written for the
// client. A damaged file answers 500 as the model load route always has for a file
// it cannot load, but says what is wrong with the file. Cancelled work answers
// 503: the service stopped it because it is stopping (a request whose client left
// is answered to nobody). Inside an event stream the status is 200 already and only
// the message travels, in the stream's error event.
struct FailureAnswer {
  enum class Log { nothing, warning, error_with_trace };
  unsigned status;
  bool shows_message;  // else the detail is "Internal Server Error"
  Log log;
};
FailureAnswer failure_answer(ErrorKind kind);

// A refusal written as the status it answers: the hm::Error of the kind that
// answers with that status (400, 404, 409 or 503; any other status names no
// refusal and makes an internal failure).
class HttpError : public Error {
 public:
  HttpError(unsigned status, const std::string& detail);
  unsigned status() const { return failure_answer(kind()).status; }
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

// The answer for `failure`, raised while serving `context` (an exchange's name,
// "POST /api/models/load"), as failure_answer() says for its kind; logged there
// as "<message> in <context>" (a warning) or "Exception in <context>" with the
// trace (an error), on the logger "hollowmere_ai.http".
Reply failure_reply(const std::exception& failure, std::string_view context);
// The same for the failure being handled; call it only inside a catch block. A
// failure that is no std::exception is internal.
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
  // {"detail": detail} with `status`: for the HTTP layer's own answers about the
  // exchange itself (a malformed head, no such route, a body too large). A failure
  // of the service is answered by failure_reply, as its kind says.
  static Reply error(unsigned status, std::string_view detail);
  // A stream pulled from `source` (its channel made here), or one whose producer
  // fills `channel` itself (http/event_channel.hpp).
  static Reply stream(std::shared_ptr<EventSource> source);
  static Reply stream(std::shared_ptr<EventChannel> channel);
  static Reply stream(std::shared_ptr<TickSource> source);
  static Reply after(std::shared_ptr<Deferred> deferred);
};

}  // namespace hm::http
