/*
 * Sends a polled source's events as a chain of completion handlers: head, tick, write, wait, tick
 * again. The pending handler holds the pump, which is freed once a step starts no other. A
 * separate helper moves a channel's release to a worker.
 */
#include "http/pumps.hpp"

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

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
    // The interval starts when the write completes, not at the previous tick, so a slow client
    // stretches the spacing and ticks never pile up.
    connection_->after(source_->interval(), [self = shared_from_this()](error_code ec) {
      if (ec) return self->connection_->close();
      self->tick();
    });
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<TickSource> source_;
};

}  // namespace

void pump_ticks(std::shared_ptr<Connection> connection, std::shared_ptr<TickSource> source) {
  std::make_shared<TickPump>(std::move(connection), std::move(source))->start();
}

void release_on_worker(boost::asio::thread_pool& workers, std::shared_ptr<EventChannel> channel) {
  // Drops this hold inside the task; the producer goes with it unless another hold remains, such
  // as a pull under way.
  asio::post(workers, [channel = std::move(channel)]() mutable { channel.reset(); });
}

}  // namespace hm::http
