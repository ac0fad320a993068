#pragma once
// One client connection of the server. It reads a request under the time-outs of
// ServerOptions, has the pipeline decide it (pipeline.hpp), runs its handler where
// the route says, and writes the answer: a plain one, a preflight's, one that first
// waits its turn (Deferred), or an event stream: drained from its channel
// (event_channel.hpp) or polled (pumps.hpp); then it reads the next request, or
// closes. Every read and write goes through its
// TimedSocket; the server closes the connection when one is overdue.
//
// A connection lives on the event loop: its members are touched on the loop thread
// only, and workers get a request and hand back its reply by value.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/json/object.hpp>

#include "http/pipeline.hpp"
#include "http/server.hpp"
#include "http/timed_socket.hpp"

namespace hm::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = TimedSocket::Clock;
  using Then = std::function<void(boost::system::error_code)>;

  // What the connections of one server share; outlives them.
  struct Context {
    boost::asio::io_context& loop;
    boost::asio::thread_pool& workers;
    const ServerOptions& options;
    const Site& site;
  };

  // Where a connection stands, for choosing which one to close when there are too many.
  enum class Phase {
    idle,     // waiting for the first byte of a request
    reading,  // a request is arriving
    busy,     // a request is being handled or answered
  };

  Connection(const Context& context, boost::asio::ip::tcp::socket socket);

  void start();
  // Closes the socket, ends what is under way and gives up a place in line.
  void close();

  bool closed() const { return closed_; }
  Phase phase() const { return phase_; }
  // Since when it has been idle or its request arriving.
  Clock::time_point since() const { return since_; }
  // Whether the read or write under way has outlived its time-out.
  bool overdue(Clock::time_point now) const { return socket_.overdue(now); }

  // ---- for the streams: their channel's drain and the tick pump ---------------

  const Context& context() const { return context_; }
  // The head of an event stream (200, text/event-stream, chunked), then `then`; at
  // once when the head of this answer's stream went out before it waited its turn.
  void write_stream_head(Then then);
  // One framed event as one chunk, then `then`.
  void write_event(const boost::json::object& payload, Then then);
  // Bytes of the stream's body already cut into chunks (append_sse_chunk, sse.hpp)
  // in one write, then `then`.
  void write_chunks(std::shared_ptr<const std::string> chunks, Then then);
  // The stream's last chunk; then the next request, or closing if the write failed.
  void end_stream();
  // `then` after `interval`, on a timer that closing cancels.
  void after(std::chrono::milliseconds interval, Then then);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;
  struct Outgoing;

  void enter(Phase p);

  // One read of a request under `limit` (TimedSocket::timed); next(*this, bytes)
  // once it succeeds.
  template <class Start, class Next>
  void read(std::chrono::milliseconds limit, Start&& start, Next next);
  void await_request();
  void read_head();
  void on_head();
  void read_body();
  void on_read_error(boost::system::error_code ec);

  void handle(Message message);
  void hand_off(Handoff handoff);
  void dispatch(const Route& route, std::shared_ptr<Request> request);
  void run_blocking(const Route& route, std::shared_ptr<Request> request);
  void post_reply(Reply reply);

  void write_reply(Reply reply);
  void open_then_wait(std::vector<boost::json::object> opening, std::shared_ptr<Deferred> deferred);
  void write_opening(std::shared_ptr<std::vector<boost::json::object>> events, size_t next);
  void wait_turn(std::shared_ptr<Deferred> deferred);
  void turn_came(const Deferred* ticket);
  void watch_for_hang_up();
  void write_json(Reply reply);
  void write_plain(unsigned status, std::string body, std::string_view content_type);
  void write_plain_some();
  void send(boost::beast::http::response<boost::beast::http::string_body>&& res);
  void write_some(std::shared_ptr<Outgoing> out);
  void answered();

  const Context& context_;
  TimedSocket socket_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer timer_;
  std::optional<Parser> parser_;
  std::unique_ptr<StreamHead> stream_head_;
  std::unique_ptr<boost::beast::http::response_serializer<boost::beast::http::empty_body>> stream_ser_;
  std::shared_ptr<Deferred> waiting_;  // an answer waiting its turn
  std::string exchange_;               // names the request in failure logs (exchange_name)
  std::string cors_origin_;
  std::string allow_header_;
  std::string head_;  // of the plain answer being written
  std::string body_;
  size_t sent_ = 0;  // bytes of head_ and body_ written so far
  bool stream_open_ = false;  // its head written, its last chunk not yet
  bool keep_alive_ = true;
  bool answered_before_ = false;  // idle since an answer, or new and silent
  bool closed_ = false;
  bool large_ = false;
  Phase phase_ = Phase::idle;
  Clock::time_point since_ = Clock::now();
};

}  // namespace hm::http
