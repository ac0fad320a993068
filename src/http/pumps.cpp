#include "http/pumps.hpp"

#include <optional>

#include <boost/asio/post.hpp>

#include "config.hpp"
#include "http/connection.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  EventPump(std::shared_ptr<Connection> connection, std::shared_ptr<EventSource> source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  void start() {
    connection_->write_stream_head([self = shared_from_this()](error_code ec) { self->on_written(ec); });
  }

 private:
  // On a worker; pulls never overlap, since the next starts once this event is written.
  void pull() {
    asio::post(connection_->context().workers, [self = shared_from_this()] {
      std::optional<boost::json::object> event;
      bool failed = false;
      try {
        event = self->source_->next();
      } catch (...) {
        config::log_failure(*config::get_logger("hollowmere_ai.http"), "Exception in event stream");
        failed = true;
      }
      asio::post(self->connection_->context().loop,
                 [self, event = std::move(event), failed]() mutable { self->on_pulled(std::move(event), failed); });
    });
  }

  void on_pulled(std::optional<boost::json::object> event, bool failed) {
    if (connection_->closed()) return release();
    if (failed || !event) {
      release();
      return connection_->end_stream();
    }
    connection_->write_event(*event, [self = shared_from_this()](error_code ec) { self->on_written(ec); });
  }

  void on_written(error_code ec) {
    if (!ec) return pull();
    release();
    connection_->close();
  }

  void release() { release_on_worker(connection_->context().workers, std::move(source_)); }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<EventSource> source_;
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

void pump_ticks(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source) {
  std::make_shared<TickPump>(std::move(connection), std::move(source))->start();
}

void release_on_worker(boost::asio::thread_pool& workers, std::shared_ptr<EventSource> source) {
  asio::post(workers, [source = std::move(source)]() mutable { source.reset(); });
}

}  // namespace hm::http
