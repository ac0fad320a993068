#include "http/event_channel.hpp"

#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/mutex.hpp"
#include "config.hpp"
#include "http/connection.hpp"
#include "http/pumps.hpp"
#include "http/sse.hpp"

namespace hm::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Shared by the producer's thread, the pulling worker and the reader; it may outlive
// the channel (a producer's thread keeps it until it stops).
struct EventChannel::State {
  port::Mutex mu;
  // Signalled on each change a waiter may wait for: an event queued or written,
  // the filling done, the channel closed.
  port::CondVar changed{mu};
  std::deque<boost::json::object> queued GUARDED_BY(mu);  // not yet handed to a write
  size_t unwritten GUARDED_BY(mu) = 0;                    // queued, or being written
  bool filling GUARDED_BY(mu) = false;                    // a thread of the producer's own puts
  bool pulling GUARDED_BY(mu) = false;                    // a worker pulls the producer
  bool ended GUARDED_BY(mu) = false;                      // the producer has no more
  bool closed GUARDED_BY(mu) = false;                     // the reader went away
  // The connection's writer while it waits for something to write: whoever gives it
  // something (an event, the end of the filling) takes it and runs it, which posts
  // the writer to the loop.
  std::function<void()> wake GUARDED_BY(mu);

  // No more events get through; a producer waiting in put() or flush() returns.
  void close() {
    std::function<void()> writer;  // dropped after the lock: it may hold the last hold on the writer
    {
      port::MutexLock lock(mu);
      closed = true;
      queued.clear();
      writer = std::exchange(wake, nullptr);
    }
    changed.signal_all();
  }

  // Queues `event`, with the lock held; the writer to wake, if it waits.
  std::function<void()> queue(boost::json::object event) REQUIRES(mu) {
    queued.push_back(std::move(event));
    ++unwritten;
    return std::exchange(wake, nullptr);
  }
};

namespace {

// The connection's end of one channel. Its members are the loop's, but for the
// pulls, which run on a worker and share only the channel's state.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(std::shared_ptr<Connection> connection, std::shared_ptr<EventChannel> channel,
        std::shared_ptr<EventChannel::State> state, EventSource& producer)
      : connection_(std::move(connection)), channel_(std::move(channel)), s_(std::move(state)), producer_(producer) {}

  void start() {
    connection_->write_stream_head([self = shared_from_this()](error_code ec) {
      if (ec) return self->stop_after_failed_write();
      self->write_more();
    });
  }

 private:
  // Writes what is queued, in one write; or waits for it (pulling the producer when
  // nobody fills the channel); or ends the stream.
  void write_more() {
    if (!channel_ || writing_) return;
    if (connection_->closed()) return stop();
    std::vector<boost::json::object> batch;
    bool end = false;
    bool pull = false;
    {
      port::MutexLock lock(s_->mu);
      batch.assign(std::make_move_iterator(s_->queued.begin()), std::make_move_iterator(s_->queued.end()));
      s_->queued.clear();
      if (batch.empty()) {
        end = s_->ended && !s_->pulling;
        if (!end) {
          s_->wake = [self = shared_from_this()] {
            asio::post(self->connection_->context().loop, [self] { self->write_more(); });
          };
        }
      }
      // A pulled producer is pulled once its last event is written, as it always was:
      // a client that leaves is noticed before more of its work is done.
      pull = !s_->ended && !s_->filling && !s_->pulling && s_->unwritten == 0;
      s_->pulling = s_->pulling || pull;
    }
    if (end) {
      stop();
      return connection_->end_stream();
    }
    if (pull) {
      // The pull keeps its own hold on the channel, so that releasing it on the loop
      // never takes the producer from under a pull.
      asio::post(connection_->context().workers, [self = shared_from_this(), channel = channel_] { self->pull(); });
    }
    if (batch.empty()) return;
    auto chunks = std::make_shared<std::string>();
    for (const auto& event : batch) append_sse_chunk(*chunks, event);
    writing_ = true;
    connection_->write_chunks(std::move(chunks),
                              [self = shared_from_this(), n = batch.size()](error_code ec) { self->on_written(ec, n); });
  }

  void on_written(error_code ec, size_t n) {
    writing_ = false;
    if (ec) return stop_after_failed_write();
    {
      port::MutexLock lock(s_->mu);
      s_->unwritten -= n;
    }
    s_->changed.signal_all();  // room, or every event written
    write_more();
  }

  // On a worker: one pull, queued for writing.
  void pull() {
    std::optional<boost::json::object> event;
    try {
      event = producer_.next();
    } catch (...) {
      // A worker's edge: a producer that fails, whatever it throws, ends its stream
      // like one that is over.
      config::log_failure(*config::get_logger("hollowmere_ai.http"), "Exception in event stream");
      event.reset();
    }
    std::function<void()> writer;
    {
      port::MutexLock lock(s_->mu);
      s_->pulling = false;
      if (s_->closed) return;  // the reader went: the event is dropped
      if (event) {
        writer = s_->queue(std::move(*event));
      } else {
        s_->ended = true;
        writer = std::exchange(s_->wake, nullptr);
      }
    }
    if (writer) writer();
  }

  void stop_after_failed_write() {
    stop();
    connection_->close();
  }

  // Nothing more is written or pulled; the channel is released on a worker (a pull
  // under way keeps its own hold until it ends, and its event is dropped).
  void stop() {
    s_->close();
    if (channel_) release_on_worker(connection_->context().workers, std::move(channel_));
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<EventChannel> channel_;  // released (null) once stopped
  std::shared_ptr<EventChannel::State> s_;
  EventSource& producer_;  // the channel's, alive while a hold on the channel is
  bool writing_ = false;
};

}  // namespace

EventChannel::EventChannel(std::shared_ptr<EventSource> producer)
    : state_(std::make_shared<State>()), producer_(std::move(producer)) {}

EventChannel::~EventChannel() {
  state_->close();
  producer_.reset();
}

EventChannel::Filler EventChannel::fill() {
  port::MutexLock lock(state_->mu);
  state_->filling = true;
  return Filler(state_);
}

bool EventChannel::Filler::put(boost::json::object event) {
  std::function<void()> writer;
  {
    port::MutexLock lock(state_->mu);
    while (state_->unwritten >= kLimit && !state_->closed) state_->changed.wait();
    if (state_->closed) return false;
    writer = state_->queue(std::move(event));
  }
  // Outside the lock, so that a reader woken does not wait for it.
  state_->changed.signal_all();
  if (writer) writer();
  return true;
}

bool EventChannel::Filler::flush() {
  port::MutexLock lock(state_->mu);
  while (state_->unwritten > 0 && !state_->closed) state_->changed.wait();
  return !state_->closed;
}

void EventChannel::Filler::done() {
  std::function<void()> writer;
  {
    port::MutexLock lock(state_->mu);
    state_->filling = false;
    writer = std::exchange(state_->wake, nullptr);
  }
  state_->changed.signal_all();
  if (writer) writer();
}

std::optional<boost::json::object> EventChannel::next() {
  State& s = *state_;
  {
    port::MutexLock lock(s.mu);
    while (s.queued.empty() && s.filling && !s.closed) s.changed.wait();
    if (!s.queued.empty()) {
      auto event = std::move(s.queued.front());
      s.queued.pop_front();
      --s.unwritten;
      s.changed.signal_all();  // room, or every event taken
      return event;
    }
    if (s.ended || s.closed) return std::nullopt;
  }
  std::optional<boost::json::object> event;
  try {
    event = producer_->next();
  } catch (...) {
    // Whatever failed, the stream is over; the failure goes on to the caller.
    port::MutexLock lock(s.mu);
    s.ended = true;
    throw;
  }
  if (!event) {
    port::MutexLock lock(s.mu);
    s.ended = true;
  }
  return event;
}

void drain(std::shared_ptr<Connection> connection, std::shared_ptr<EventChannel> channel) {
  auto state = channel->state_;
  EventSource& producer = *channel->producer_;
  std::make_shared<Drain>(std::move(connection), std::move(channel), std::move(state), producer)->start();
}

}  // namespace hm::http
