#include "http/pumps.hpp"

#include <deque>
#include <optional>

#include <boost/asio/post.hpp>

#include "base/mutex.hpp"
#include "config.hpp"
#include "http/connection.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Pulls run on a worker, one at a time, and hand their events to the loop, which
// writes them in order. A worker goes on pulling while no event waits for its
// write, or only one for a producer that pulls ahead; otherwise it stops, and the
// write that makes room sends a new pull to a worker.
class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  EventPump(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  // On the loop: the head, then the first pull.
  void start() { write_head(true); }

  // On the worker that made the reply: the pulls begin here while the loop writes
  // the head, and the events they give wait for it.
  void start_here() {
    auto source = source_;
    asio::post(connection_->context().loop, [self = shared_from_this()] {
      if (self->connection_->closed()) return self->stop();
      self->write_head(false);
    });
    pull(*source);
  }

 private:
  struct Pulled {
    std::optional<boost::json::object> event;  // nothing: the stream is over
    bool failed = false;
  };

  // On the loop: the stream's head; then the first pull, unless the pulls have begun,
  // and the events that waited for it.
  void write_head(bool then_pull) {
    connection_->write_stream_head([self = shared_from_this(), then_pull](error_code ec) {
      if (ec) return self->stop_after_failed_write();
      self->head_written_ = true;
      if (then_pull) self->start_pulls();
      self->write_next();
    });
  }

  // On the loop: the pulls go on with a worker of their own. The worker keeps its
  // own hold on the producer, so that releasing it on the loop never pulls the
  // producer out from under a pull.
  void start_pulls() {
    asio::post(connection_->context().workers, [self = shared_from_this(), source = source_] { self->pull(*source); });
  }

  // On a worker.
  void pull(EventSource& source) {
    while (true) {
      Pulled p;
      try {
        p.event = source.next();
      } catch (...) {
        config::log_failure(*config::get_logger("hollowmere_ai.http"), "Exception in event stream");
        p.failed = true;
      }
      const bool last = p.failed || !p.event;
      const int limit = source.pulls_ahead() ? 2 : 1;
      bool more = false;
      {
        port::MutexLock lock(mu_);
        ++unwritten_;
        ended_ = ended_ || last;
        limit_ = limit;
        more = !last && !stopped_ && unwritten_ < limit_;
        pulling_ = more;
      }
      asio::post(connection_->context().loop, [self = shared_from_this(), p = std::move(p)]() mutable {
        self->on_pulled(std::move(p));
      });
      if (!more) return;
    }
  }

  void on_pulled(Pulled p) {
    waiting_.push_back(std::move(p));
    write_next();
  }

  void write_next() {
    if (!head_written_ || writing_ || waiting_.empty() || !source_) return;
    Pulled p = std::move(waiting_.front());
    waiting_.pop_front();
    if (connection_->closed()) return stop();
    if (p.failed || !p.event) {
      stop();
      return connection_->end_stream();
    }
    writing_ = true;
    connection_->write_event(*p.event, [self = shared_from_this()](error_code ec) { self->on_written(ec); });
  }

  void on_written(error_code ec) {
    writing_ = false;
    if (ec) return stop_after_failed_write();
    bool resume = false;
    {
      port::MutexLock lock(mu_);
      --unwritten_;
      resume = !pulling_ && !ended_ && !stopped_ && unwritten_ < limit_;
      pulling_ = pulling_ || resume;
    }
    if (resume) start_pulls();
    write_next();
  }

  void stop_after_failed_write() {
    stop();
    connection_->close();
  }

  // No further pull begins; the producer is released on a worker (a pull under way
  // keeps its own hold until it ends, and its event is dropped).
  void stop() {
    {
      port::MutexLock lock(mu_);
      stopped_ = true;
    }
    waiting_.clear();
    release_on_worker(connection_->context().workers, std::move(source_));
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<EventSource> source_;  // released (null) once the pump stops
  // The loop's own.
  std::deque<Pulled> waiting_;
  bool head_written_ = false;
  bool writing_ = false;
  // Shared by the pulling worker and the loop.
  port::Mutex mu_;
  int unwritten_ GUARDED_BY(mu_) = 0;  // handed to the loop, not yet written
  int limit_ GUARDED_BY(mu_) = 1;      // pulls stop at this many unwritten events
  bool pulling_ GUARDED_BY(mu_) = true;  // a worker pulls (or will, once the head is written)
  bool ended_ GUARDED_BY(mu_) = false;    // the producer gave its last event
  bool stopped_ GUARDED_BY(mu_) = false;  // the loop wants no more
};

class TickPump : public std::enable_shared_from_this<TickPump> {
 public:
  TickPump(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  void start() {
    connection_->write_stream_head([self = shared_from_this()](error_code ec) {
      if (ec) return self->connection_->close();
      self->tick();
    });
  }

 private:
  void tick() {
    if (connection_->closed()) return;
    auto t = source_->tick();
    connection_->write_event(t.payload,
                             [self = shared_from_this(), last = t.last](error_code ec) { self->on_written(ec, last); });
  }

  void on_written(error_code ec, bool last) {
    if (ec) return connection_->close();
    if (last) return connection_->end_stream();
    connection_->after(source_->interval(), [self = shared_from_this()](error_code ec) {
      if (ec) return self->connection_->close();
      self->tick();
    });
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<TickSource> source_;
};

}  // namespace

void pump_events(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source) {
  std::make_shared<EventPump>(std::move(connection), std::move(source))->start();
}

void pump_events_from_worker(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source) {
  std::make_shared<EventPump>(std::move(connection), std::move(source))->start_here();
}

void pump_ticks(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source) {
  std::make_shared<TickPump>(std::move(connection), std::move(source))->start();
}

void release_on_worker(boost::asio::thread_pool& workers, std::shared_ptr<EventSource> source) {
  asio::post(workers, [source = std::move(source)]() mutable { source.reset(); });
}

}  // namespace hm::http
