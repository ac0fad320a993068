#include "http/connection.hpp"

#include <array>
#include <atomic>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/event_channel.hpp"
#include "http/intake.hpp"
#include "http/pumps.hpp"
#include "http/sse.hpp"
#include "http/wire.hpp"
#include "port/process.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Bodies from this size on are "large": their memory is handed back afterwards.
constexpr size_t kLargeBody = 1 << 20;
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kFirstRead = 4096;

// The answer for a failure that escaped a handler; must run inside a catch block.
// Wherever a handler runs (on the loop, on a worker, in a deferred answer) it is
// caught whatever its type: the client gets its answer, and nothing escapes to the
// event loop or the worker pool.
Reply handler_failure(const Request& request) { return failure_reply(exchange_name(request)); }

// Giving up a place or a turn may start the next one in line: off the loop.
void drop_deferred(asio::thread_pool& workers, std::shared_ptr<Deferred> deferred) {
  asio::post(workers, [deferred = std::move(deferred)]() mutable { deferred.reset(); });
}

}  // namespace

struct Connection::Outgoing {
  explicit Outgoing(bhttp::response<bhttp::string_body>&& r) : res(std::move(r)), sr(res) {}
  bhttp::response<bhttp::string_body> res;
  bhttp::response_serializer<bhttp::string_body> sr;
};

Connection::Connection(const Context& context, tcp::socket socket)
    : context_(context), socket_(std::move(socket)), timer_(context.loop) {}

void Connection::start() { await_request(); }

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (waiting_) drop_deferred(context_.workers, std::move(waiting_));
  timer_.cancel();
  socket_.close();
}

void Connection::enter(Phase p) {
  phase_ = p;
  // Only idle and reading connections are ever compared by age.
  if (p != Phase::busy) since_ = Clock::now();
}

// ---- reading a request: first byte, head, body -------------------------------

template <class Start, class Next>
void Connection::read(std::chrono::milliseconds limit, Start&& start, Next next) {
  socket_.timed(limit, std::forward<Start>(start), [self = shared_from_this(), next](error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->on_read_error(ec);
    next(*self, n);
  });
}

void Connection::await_request() {
  if (closed_) return;
  parser_.emplace();
  parser_->body_limit(context_.options.body_limit);
  parser_->header_limit(kHeaderLimit);
  enter(Phase::idle);
  if (buffer_.size() > 0) return read_head();  // the next request has begun already
  read(
      answered_before_ ? context_.options.idle_timeout : context_.options.first_request_timeout,
      [this](tcp::socket& s, auto done) { s.async_read_some(buffer_.prepare(kFirstRead), std::move(done)); },
      [](Connection& c, size_t n) {
        c.buffer_.commit(n);
        c.read_head();
      });
}

// The whole head must arrive within the head time-out of its first byte.
void Connection::read_head() {
  enter(Phase::reading);
  // Mostly the whole head has arrived with its first bytes: parsed at once.
  error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec && ec != bhttp::error::need_more) return on_read_error(ec);
  if (parser_->is_header_done()) return on_head();
  read(
      context_.options.header_timeout,
      [this](tcp::socket& s, auto done) { bhttp::async_read_header(s, buffer_, *parser_, std::move(done)); },
      [](Connection& c, size_t) { c.on_head(); });
}

void Connection::on_head() {
  if (auto refusal = framing_refusal(parser_->get())) {
    // What the peer meant by the message is unclear, so is where the next one begins.
    keep_alive_ = false;
    cors_origin_.clear();
    return write_json(Reply::error(400, *refusal));
  }
  read_body();
}

// The body may take as long as it needs while it keeps coming.
void Connection::read_body() {
  if (parser_->is_done()) return handle(parser_->release());
  read(
      context_.options.body_timeout,
      [this](tcp::socket& s, auto done) { bhttp::async_read_some(s, buffer_, *parser_, std::move(done)); },
      [](Connection& c, size_t) { c.read_body(); });
}

void Connection::on_read_error(error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted) {
    return close();
  }
  keep_alive_ = false;
  cors_origin_.clear();
  if (ec == bhttp::error::body_limit) return write_json(Reply::error(413, "Request body too large"));
  write_json(Reply::error(400, "Malformed HTTP request"));
}

// ---- handling ------------------------------------------------------------------

void Connection::handle(Message message) {
  enter(Phase::busy);
  keep_alive_ = message.keep_alive();
  large_ = message.body().size() >= kLargeBody;
  auto decision = decide(context_.site, std::move(message));
  cors_origin_ = std::move(decision.cors_origin);
  if (auto* a = std::get_if<Answer>(&decision.action)) {
    allow_header_ = std::move(a->allow);
    return write_json(std::move(a->reply));
  }
  if (auto* p = std::get_if<PreflightAnswer>(&decision.action)) return send(std::move(p->response));
  hand_off(std::move(std::get<Handoff>(decision.action)));
}

void Connection::hand_off(Handoff handoff) {
  exchange_ = exchange_name(*handoff.request);
  const Route* route = handoff.route;
  if (!route->validate_body) return dispatch(*route, std::move(handoff.request));
  // Parsing and validating a body of up to 16 MiB takes a while: not on the loop.
  asio::post(context_.workers, [self = shared_from_this(), route, request = std::move(handoff.request),
                                problems = std::move(handoff.problems)]() mutable {
    std::optional<Reply> refused;
    try {
      refused = check_body(*route, *request, problems);
    } catch (...) {
      refused = handler_failure(*request);
    }
    if (refused) {
      request.reset();  // the parsed body goes before the answer is written
      return self->post_reply(std::move(*refused));
    }
    // A route that runs on the loop at once runs here instead, on the worker that
    // parsed its body.
    if (route->runs != Route::Runs::on_loop) return self->run_blocking(*route, std::move(request));
    asio::post(self->context_.loop, [self, route, request = std::move(request)]() mutable {
      if (self->closed_) return;
      self->dispatch(*route, std::move(request));
    });
  });
}

void Connection::dispatch(const Route& route, std::shared_ptr<Request> request) {
  switch (route.runs) {
    case Route::Runs::immediately: {
      Reply reply;
      try {
        reply = route.blocking(*request);
      } catch (...) {
        reply = handler_failure(*request);
      }
      request.reset();
      return write_reply(std::move(reply));
    }
    case Route::Runs::on_worker:
      return asio::post(context_.workers, [self = shared_from_this(), &route, request = std::move(request)]() mutable {
        self->run_blocking(route, std::move(request));
      });
    case Route::Runs::on_loop: {
      auto responded = std::make_shared<std::atomic<bool>>(false);
      Respond respond = [self = shared_from_this(), responded](Reply reply) {
        if (responded->exchange(true)) return;
        self->post_reply(std::move(reply));
      };
      try {
        route.loop(*request, respond);
      } catch (...) {
        respond(handler_failure(*request));
      }
      return;
    }
  }
}

// On a worker.
void Connection::run_blocking(const Route& route, std::shared_ptr<Request> request) {
  Reply reply;
  try {
    reply = route.blocking(*request);
  } catch (...) {
    reply = handler_failure(*request);
  }
  request.reset();  // a large body is freed before its answer is written
  post_reply(std::move(reply));
}

// From any thread.
void Connection::post_reply(Reply reply) {
  asio::post(context_.loop, [self = shared_from_this(), reply = std::move(reply)]() mutable {
    self->write_reply(std::move(reply));
  });
}

// ---- writing ---------------------------------------------------------------------

void Connection::write_reply(Reply reply) {
  if (closed_) {
    // The connection went while the handler ran: release its producer off the loop.
    if (reply.events) release_on_worker(context_.workers, std::move(reply.events));
    if (reply.deferred) drop_deferred(context_.workers, std::move(reply.deferred));
    return;
  }
  if (reply.events) return drain(shared_from_this(), std::move(reply.events));
  // The rest of a stream already open is no stream (its answer failed, and was
  // logged): the stream ends where it stands.
  if (stream_open_) return end_stream();
  if (reply.ticks) return pump_ticks(shared_from_this(), std::move(reply.ticks));
  if (reply.deferred && !reply.opening.empty()) return open_then_wait(std::move(reply.opening), std::move(reply.deferred));
  if (reply.deferred) return wait_turn(std::move(reply.deferred));
  write_json(std::move(reply));
}

// The client hears at once that its answer has begun; then it waits like any
// other. The answer is held in waiting_ only, so that whoever closes the
// connection meanwhile releases it off the loop.
void Connection::open_then_wait(std::vector<boost::json::object> opening, std::shared_ptr<Deferred> deferred) {
  waiting_ = std::move(deferred);
  auto events = std::make_shared<std::vector<boost::json::object>>(std::move(opening));
  write_stream_head([self = shared_from_this(), events](error_code ec) {
    if (ec) return self->close();
    self->write_opening(events, 0);
  });
}

void Connection::write_opening(std::shared_ptr<std::vector<boost::json::object>> events, size_t next) {
  if (closed_ || !waiting_) return;
  if (next == events->size()) return wait_turn(waiting_);
  write_event((*events)[next], [self = shared_from_this(), events, next](error_code ec) {
    if (ec) return self->close();
    self->write_opening(events, next + 1);
  });
}

// Nothing is read or written while the answer waits, so a client that leaves would
// go unnoticed: the socket is watched for its hang-up, which gives up the place in
// line.
void Connection::wait_turn(std::shared_ptr<Deferred> deferred) {
  waiting_ = deferred;
  watch_for_hang_up();
  deferred->wait([self = shared_from_this(), ticket = deferred.get()] {
    asio::post(self->context_.loop, [self, ticket] { self->turn_came(ticket); });
  });
}

void Connection::turn_came(const Deferred* ticket) {
  if (closed_ || waiting_.get() != ticket) return;  // the client left meanwhile
  auto deferred = std::move(waiting_);
  socket_.cancel();  // ends the watch
  asio::post(context_.workers,
             [self = shared_from_this(), deferred = std::move(deferred), context = exchange_]() mutable {
               Reply reply;
               try {
                 reply = deferred->answer();
               } catch (...) {
                 reply = failure_reply(context);
               }
               deferred.reset();  // the turn, unless the answer took it along
               self->post_reply(std::move(reply));
             });
}

void Connection::watch_for_hang_up() {
  socket_.await_readable([self = shared_from_this()](error_code ec) {
    if (ec || self->closed_ || !self->waiting_) return;  // the turn came first
    auto gone = self->socket_.hung_up();
    if (!gone) return self->watch_for_hang_up();
    if (*gone) return self->close();
    // The client sent more (a pipelined request): it is read after this answer.
  });
}

void Connection::write_json(Reply reply) { write_plain(reply.status, std::move(reply.body), "application/json"); }

void Connection::write_plain(unsigned status, std::string body, std::string_view content_type) {
  enter(Phase::busy);
  head_.clear();
  write_plain_head({status, content_type, allow_header_, cors_origin_, keep_alive_, body.size()}, head_);
  allow_header_.clear();
  body_ = std::move(body);
  sent_ = 0;
  write_plain_some();
}

// Head and body in one gather write; piece by piece, as send() does.
void Connection::write_plain_some() {
  std::array<asio::const_buffer, 2> pieces;
  if (sent_ < head_.size()) {
    pieces = {asio::buffer(head_) + sent_, asio::buffer(body_)};
  } else {
    pieces = {asio::const_buffer(), asio::buffer(body_) + (sent_ - head_.size())};
  }
  socket_.timed(
      context_.options.write_timeout,
      [pieces](tcp::socket& s, auto done) { s.async_write_some(pieces, std::move(done)); },
      [self = shared_from_this()](error_code ec, size_t n) {
        if (ec) return self->close();
        self->sent_ += n;
        if (self->sent_ < self->head_.size() + self->body_.size()) return self->write_plain_some();
        std::string().swap(self->body_);  // before answered(), which may hand freed memory back
        self->answered();
      });
}

void Connection::send(bhttp::response<bhttp::string_body>&& res) {
  enter(Phase::busy);
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  write_some(std::make_shared<Outgoing>(std::move(res)));
}

// Piece by piece, so that the write time-out measures progress, not the whole answer.
void Connection::write_some(std::shared_ptr<Outgoing> out) {
  socket_.timed(
      context_.options.write_timeout,
      [&sr = out->sr](tcp::socket& s, auto done) { bhttp::async_write_some(s, sr, std::move(done)); },
      [self = shared_from_this(), out](error_code ec, size_t) mutable {
        if (ec) return self->close();
        if (!out->sr.is_done()) return self->write_some(std::move(out));
        out.reset();  // before answered(), which may hand freed memory back to the system
        self->answered();
      });
}

// One exchange is over: wait for the next request, or close.
void Connection::answered() {
  if (large_) {
    large_ = false;
    buffer_.shrink_to_fit();
    // The memory of a large body goes back to the system, not only to the heap.
    asio::post(context_.workers, [] { port::release_free_memory(); });
  }
  if (!keep_alive_) return close();
  answered_before_ = true;
  await_request();
}

// ---- event streams -----------------------------------------------------------------

void Connection::write_stream_head(Then then) {
  if (stream_open_) return then(error_code());  // sent before the answer waited its turn
  stream_open_ = true;
  stream_head_ = std::make_unique<StreamHead>(bhttp::status::ok, 11);
  stream_head_->set(bhttp::field::content_type, "text/event-stream");
  stream_head_->set(bhttp::field::cache_control, "no-cache");
  stream_head_->set("X-Accel-Buffering", "no");
  if (!cors_origin_.empty()) {
    stream_head_->set(bhttp::field::access_control_allow_origin, cors_origin_);
    stream_head_->set(bhttp::field::vary, "Origin");
  }
  stream_head_->keep_alive(keep_alive_);
  stream_head_->chunked(true);
  stream_ser_ = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(*stream_head_);
  socket_.timed(
      context_.options.write_timeout,
      [&sr = *stream_ser_](tcp::socket& s, auto done) { bhttp::async_write_header(s, sr, std::move(done)); },
      [self = shared_from_this(), then = std::move(then)](error_code ec, size_t) { then(ec); });
}

void Connection::write_event(const boost::json::object& payload, Then then) {
  auto chunk = std::make_shared<std::string>();
  append_sse_chunk(*chunk, payload);
  write_chunks(std::move(chunk), std::move(then));
}

void Connection::write_chunks(std::shared_ptr<const std::string> chunks, Then then) {
  socket_.timed(
      context_.options.write_timeout,
      [&chunks = *chunks](tcp::socket& s, auto done) { asio::async_write(s, asio::buffer(chunks), std::move(done)); },
      [self = shared_from_this(), chunks, then = std::move(then)](error_code ec, size_t) { then(ec); });
}

void Connection::end_stream() {
  auto last = std::make_shared<decltype(bhttp::make_chunk_last())>(bhttp::make_chunk_last());
  socket_.timed(
      context_.options.write_timeout,
      [&last = *last](tcp::socket& s, auto done) { asio::async_write(s, last, std::move(done)); },
      [self = shared_from_this(), last](error_code ec, size_t) {
        self->stream_open_ = false;
        self->stream_ser_.reset();
        self->stream_head_.reset();
        if (ec) return self->close();
        self->answered();
      });
}

void Connection::after(std::chrono::milliseconds interval, Then then) {
  timer_.expires_after(interval);
  timer_.async_wait([self = shared_from_this(), then = std::move(then)](error_code ec) { then(ec); });
}

}  // namespace hm::http
