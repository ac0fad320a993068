#include "http/server.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <new>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "http/intake.hpp"
#include "http/sse.hpp"
#include "http/wire.hpp"
#include "config.hpp"
#include "json/writer.hpp"
#include "text/ascii.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kDefaultOrigins = "http://localhost:5173,http://127.0.0.1:5173,app://hollowmere";
constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

using Clock = std::chrono::steady_clock;

// Connections beyond the descriptor budget; see ServerOptions::max_connections.
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMinConnections = 16;
constexpr rlim_t kReservedDescriptors = 64;
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kAcceptWarningEvery{60};
constexpr std::chrono::milliseconds kSweepMin{10};
constexpr std::chrono::milliseconds kSweepMax{1000};

std::shared_ptr<spdlog::logger> server_log() { return config::get_logger("hollowmere_ai.http"); }

std::string join_verbs(const std::vector<verb>& verbs) {
  std::string out;
  for (auto v : verbs) {
    if (!out.empty()) out += ", ";
    out += std::string(bhttp::to_string(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> allowed_origins_from_env() {
  const char* v = std::getenv("BRACKEN_ALLOWED_ORIGINS");
  std::string_view list = v ? std::string_view(v) : kDefaultOrigins;
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    auto item = text::trim(list.substr(i, j - i));
    // A wildcard or the opaque "null" origin would open the service to any page.
    if (!item.empty() && item != "*" && item != "null") out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

class Session;

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router_(r),
        opts_(std::move(o)),
        pool_(opts_.workers),
        acceptor_(loop_),
        signals_(loop_, SIGINT, SIGTERM),
        accept_pause_(loop_),
        sweeper_(loop_) {
    openapi_body_ = json::write_compact(router_.openapi(opts_.title, opts_.version, opts_.summary));
  }

  void accept();
  void admit(tcp::socket socket);
  void sweep();
  size_t connection_cap() const;
  void begin_stop();
  bool origin_allowed(std::string_view origin) const {
    return std::find(opts_.allowed_origins.begin(), opts_.allowed_origins.end(), origin) != opts_.allowed_origins.end();
  }

  // Set once at construction; read from any thread.
  const Router& router_;
  const ServerOptions opts_;
  std::string openapi_body_;

  // Safe from any thread.
  asio::io_context loop_{1};
  asio::thread_pool pool_;

  // No lock guards what follows: it is touched on the loop thread only (port_ and
  // stop_hooks_ are set before the loop runs).
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer accept_pause_;
  asio::steady_timer sweeper_;  // closes connections whose read or write is overdue
  bool sweeping_ = false;
  std::optional<Clock::time_point> accept_warned_;  // when a failing accept was last logged
  unsigned short port_ = 0;
  bool stopping_ = false;
  std::vector<std::function<void()>> stop_hooks_;
  std::list<std::weak_ptr<Session>> sessions_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Where a connection stands, for choosing which one to close when there are too many.
  enum class Phase {
    idle,     // waiting for the first byte of a request
    reading,  // a request is arriving
    busy,     // a request is being handled or answered
  };

  Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)), timer_(srv.loop_) {}

  void start() { await_request(); }

  void shutdown() {
    closed_ = true;
    if (waiting_) drop_deferred(std::move(waiting_));
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  bool closed() const { return closed_; }
  Phase phase() const { return phase_; }
  Clock::time_point since() const { return since_; }
  // Whether the read or write under way has outlived its time-out (the server's
  // sweep then closes the connection).
  bool overdue(Clock::time_point now) const { return now >= deadline_; }

 private:
  void enter(Phase p) {
    phase_ = p;
    // Only idle and reading connections are ever compared by age.
    if (p != Phase::busy) since_ = Clock::now();
  }

  // Time-outs bound each read or write, from its start to its end: one deadline per
  // connection, checked by the server's sweep, costs far less than a timer per
  // operation on the path of every request.
  void arm(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
  void disarm() { deadline_ = Clock::time_point::max(); }

  // ---- reading a request: first byte, head, body ---------------------------

  void await_request() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(srv_.opts_.body_limit);
    parser_->header_limit(64 * 1024);
    enter(Phase::idle);
    if (buffer_.size() > 0) return read_head();  // the next request has begun already
    arm(srv_.opts_.idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->disarm();
      if (self->closed_) return;
      if (ec) return self->on_read_error(ec);
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  // The whole head must arrive within the head time-out of its first byte.
  void read_head() {
    enter(Phase::reading);
    // Mostly the whole head has arrived with its first bytes: parsed at once.
    beast::error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != bhttp::error::need_more) return on_read_error(ec);
    if (parser_->is_header_done()) return on_head();
    arm(srv_.opts_.header_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      if (ec) return self->on_read_error(ec);
      self->on_head();
    });
  }

  void on_head() {
    if (auto refusal = framing_refusal(parser_->get())) {
      // What the peer meant by the message is unclear, so is where the next one begins.
      keep_alive_ = false;
      cors_origin_.clear();
      return write_json(Reply::error(400, *refusal));
    }
    read_body();
  }

  // The body may take as long as it needs while it keeps coming.
  void read_body() {
    if (parser_->is_done()) return handle(parser_->release());
    arm(srv_.opts_.body_timeout);
    bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      if (ec) return self->on_read_error(ec);
      self->read_body();
    });
  }

  void on_read_error(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    keep_alive_ = false;
    cors_origin_.clear();
    if (ec == bhttp::error::body_limit) return write_json(Reply::error(413, "Request body too large"));
    write_json(Reply::error(400, "Malformed HTTP request"));
  }

  // ---- handling ------------------------------------------------------------

  void handle(bhttp::request<bhttp::string_body> req) {
    enter(Phase::busy);
    keep_alive_ = req.keep_alive();
    cors_origin_.clear();
    large_ = req.body().size() >= kLargeBody;

    if (!loopback_host(req[bhttp::field::host], srv_.port_)) {
      return write_json(Reply::error(403, "Host not allowed"));
    }

    auto origin = req[bhttp::field::origin];
    bool has_origin = !origin.empty();
    bool allowed = has_origin && srv_.origin_allowed(origin);
    if (allowed) cors_origin_ = std::string(origin);

    if (req.method() == verb::options && has_origin && req.count(bhttp::field::access_control_request_method)) {
      return preflight(req, allowed);
    }

    auto target = req.target();
    auto qpos = target.find('?');
    std::string_view path = target.substr(0, qpos);

    if (req.method() == verb::get && path == "/openapi.json") {
      Reply r;
      r.body = srv_.openapi_body_;
      return write_json(std::move(r));
    }

    const Route* route = nullptr;
    auto request = std::make_shared<Request>();
    std::vector<verb> allowed_methods;
    auto match = srv_.router_.find(req.method(), path, route, request->path_params, allowed_methods);
    exchange_ = std::string(bhttp::to_string(req.method())) + " " + std::string(path);
    if (match == Router::Match::none) return write_json(Reply::error(404, "Not Found"));
    if (match == Router::Match::wrong_method) {
      allow_header_ = join_verbs(allowed_methods);
      return write_json(Reply::error(405, "Method Not Allowed"));
    }

    request->method = req.method();
    request->path = std::string(path);
    for (const auto& f : req) request->headers[text::lower(f.name_string())] = std::string(f.value());

    schema::Problems problems;
    if (qpos != std::string_view::npos) {
      auto parsed = boost::urls::parse_origin_form(target);
      if (!parsed) return write_json(Reply::error(400, "Malformed request target"));
      for (auto p : parsed->params()) request->query.emplace(p.key, p.value);
    }
    for (const auto& [name, required] : route->query_params) {
      if (required && !request->query.count(name)) {
        problems.push_back({boost::json::array{"query", name}, "missing", "Field required", nullptr});
      }
    }
    request->body = std::move(req.body());
    if (!route->validate_body) {
      if (!problems.empty()) return write_json(refusal(problems));
      return dispatch(*route, std::move(request));
    }
    // Parsing and validating a body of up to 16 MiB takes a while: not on the loop.
    asio::post(srv_.pool_, [self = shared_from_this(), route, request = std::move(request),
                           problems = std::move(problems)]() mutable {
      std::optional<Reply> refused;
      try {
        refused = check_body(*route, *request, problems);
      } catch (...) {
        refused = failure_reply(*request);
      }
      if (refused) {
        request.reset();  // the parsed body goes before the answer is written
        return self->post_reply(std::move(*refused));
      }
      if (!route->on_loop) return self->run_blocking(*route, std::move(request));
      asio::post(self->srv_.loop_, [self, route, request = std::move(request)]() mutable {
        if (self->closed_) return;
        self->dispatch(*route, std::move(request));
      });
    });
  }

  void dispatch(const Route& route, std::shared_ptr<Request> request) {
    if (route.immediate) {
      Reply reply;
      try {
        reply = route.blocking(*request);
      } catch (...) {
        reply = failure_reply(*request);
      }
      request.reset();
      return write_reply(std::move(reply));
    }
    if (!route.on_loop) {
      return asio::post(srv_.pool_, [self = shared_from_this(), &route, request = std::move(request)]() mutable {
        self->run_blocking(route, std::move(request));
      });
    }
    auto responded = std::make_shared<std::atomic<bool>>(false);
    Respond respond = [self = shared_from_this(), responded](Reply reply) {
      if (responded->exchange(true)) return;
      self->post_reply(std::move(reply));
    };
    try {
      route.loop(*request, respond);
    } catch (...) {
      respond(failure_reply(*request));
    }
  }

  // On a worker.
  void run_blocking(const Route& route, std::shared_ptr<Request> request) {
    Reply reply;
    try {
      reply = route.blocking(*request);
    } catch (...) {
      reply = failure_reply(*request);
    }
    request.reset();  // a large body is freed before its answer is written
    post_reply(std::move(reply));
  }

  // From any thread.
  void post_reply(Reply reply) {
    asio::post(srv_.loop_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->write_reply(std::move(reply));
    });
  }

  // The answer for a failure that escaped a handler; must run inside a catch block.
  static Reply failure_reply(const Request& request) {
    return http::failure_reply(std::string(bhttp::to_string(request.method)) + " " + request.path);
  }

  void preflight(const bhttp::request<bhttp::string_body>& req, bool allowed) {
    bhttp::response<bhttp::string_body> res{allowed ? bhttp::status::ok : bhttp::status::bad_request, req.version()};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::vary, "Origin");
    if (allowed) {
      res.set(bhttp::field::access_control_allow_origin, cors_origin_);
      res.set(bhttp::field::access_control_allow_methods, kAllowMethods);
      auto requested = req[bhttp::field::access_control_request_headers];
      if (!requested.empty()) res.set(bhttp::field::access_control_allow_headers, requested);
      res.set(bhttp::field::access_control_max_age, "600");
      res.body() = "OK";
    } else {
      res.body() = "Disallowed CORS origin";
    }
    cors_origin_.clear();  // the headers above are the whole answer
    send(std::move(res));
  }

  // ---- writing -------------------------------------------------------------

  void write_reply(Reply reply) {
    if (closed_) {
      // The connection went while the handler ran: release its producer off the loop.
      if (reply.events) drop_source(std::move(reply.events));
      return;
    }
    if (reply.events) return start_pull_stream(std::move(reply.events));
    if (reply.ticks) return start_tick_stream(std::move(reply.ticks));
    if (reply.deferred) return wait_turn(std::move(reply.deferred));
    write_json(std::move(reply));
  }

  // ---- answers that wait their turn ------------------------------------------

  // Nothing is read or written while the answer waits, so a client that leaves
  // would go unnoticed: the socket is watched for its hang-up, which gives up the
  // place in line.
  void wait_turn(std::shared_ptr<Deferred> deferred) {
    waiting_ = deferred;
    watch_for_hang_up();
    deferred->wait([self = shared_from_this(), ticket = deferred.get()] {
      asio::post(self->srv_.loop_, [self, ticket] { self->turn_came(ticket); });
    });
  }

  void turn_came(const Deferred* ticket) {
    if (closed_ || waiting_.get() != ticket) return;  // the client left meanwhile
    auto deferred = std::move(waiting_);
    beast::error_code ec;
    socket_.cancel(ec);  // ends the watch
    asio::post(srv_.pool_, [self = shared_from_this(), deferred = std::move(deferred), context = exchange_]() mutable {
      Reply reply;
      try {
        reply = deferred->answer();
      } catch (...) {
        reply = http::failure_reply(context);
      }
      deferred.reset();  // the turn, unless the answer took it along
      self->post_reply(std::move(reply));
    });
  }

  void watch_for_hang_up() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->waiting_) return;  // the turn came first
      char byte;
      const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->close();
      if (n < 0) return self->watch_for_hang_up();
      // The client sent more (a pipelined request): it is read after this answer.
    });
  }

  // Giving up a place or a turn may start the next one in line: off the loop.
  void drop_deferred(std::shared_ptr<Deferred> deferred) {
    asio::post(srv_.pool_, [deferred = std::move(deferred)]() mutable { deferred.reset(); });
  }

  void write_json(Reply reply) { write_plain(reply.status, std::move(reply.body), "application/json"); }

  void write_plain(unsigned status, std::string body, std::string_view content_type) {
    enter(Phase::busy);
    head_.clear();
    write_plain_head({status, content_type, allow_header_, cors_origin_, keep_alive_, body.size()}, head_);
    allow_header_.clear();
    body_ = std::move(body);
    sent_ = 0;
    write_plain_some();
  }

  // Head and body in one gather write; piece by piece, as send() does.
  void write_plain_some() {
    std::array<asio::const_buffer, 2> pieces;
    if (sent_ < head_.size()) {
      pieces = {asio::buffer(head_) + sent_, asio::buffer(body_)};
    } else {
      pieces = {asio::const_buffer(), asio::buffer(body_) + (sent_ - head_.size())};
    }
    arm(srv_.opts_.write_timeout);
    socket_.async_write_some(pieces, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->disarm();
      if (ec) return self->close();
      self->sent_ += n;
      if (self->sent_ < self->head_.size() + self->body_.size()) return self->write_plain_some();
      std::string().swap(self->body_);  // before answered(), which may hand freed memory back
      self->answered();
    });
  }

  void add_cors(bhttp::fields& f) {
    if (cors_origin_.empty()) return;
    f.set(bhttp::field::access_control_allow_origin, cors_origin_);
    f.set(bhttp::field::vary, "Origin");
  }

  struct Outgoing {
    explicit Outgoing(bhttp::response<bhttp::string_body>&& r) : res(std::move(r)), sr(res) {}
    bhttp::response<bhttp::string_body> res;
    bhttp::response_serializer<bhttp::string_body> sr;
  };

  void send(bhttp::response<bhttp::string_body>&& res) {
    enter(Phase::busy);
    add_cors(res.base());
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    write_some(std::make_shared<Outgoing>(std::move(res)));
  }

  // Piece by piece, so that the write time-out measures progress, not the whole answer.
  void write_some(std::shared_ptr<Outgoing> out) {
    arm(srv_.opts_.write_timeout);
    bhttp::async_write_some(socket_, out->sr, [self = shared_from_this(), out](beast::error_code ec, size_t) mutable {
      self->disarm();
      if (ec) return self->close();
      if (!out->sr.is_done()) return self->write_some(std::move(out));
      out.reset();  // before answered(), which may hand freed memory back to the system
      self->answered();
    });
  }

  // One exchange is over: wait for the next request, or close.
  void answered() {
    if (large_) {
      large_ = false;
      buffer_.shrink_to_fit();
      // The memory of a large body goes back to the system, not only to the heap.
      asio::post(srv_.pool_, [] { malloc_trim(0); });
    }
    if (!keep_alive_) return close();
    await_request();
  }

  // ---- event streams ------------------------------------------------------

  template <class Then>
  void write_stream_header(Then then) {
    stream_res_ = std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, 11);
    stream_res_->set(bhttp::field::content_type, "text/event-stream");
    stream_res_->set(bhttp::field::cache_control, "no-cache");
    stream_res_->set("X-Accel-Buffering", "no");
    add_cors(stream_res_->base());
    stream_res_->keep_alive(keep_alive_);
    stream_res_->chunked(true);
    stream_ser_ = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(*stream_res_);
    arm(srv_.opts_.write_timeout);
    bhttp::async_write_header(socket_, *stream_ser_,
                              [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t) mutable {
                                self->disarm();
                                then(ec);
                              });
  }

  template <class Then>
  void write_event(const boost::json::object& payload, Then then) {
    auto data = std::make_shared<std::string>(sse_frame(payload));
    arm(srv_.opts_.write_timeout);
    asio::async_write(socket_, bhttp::make_chunk(asio::buffer(*data)),
                      [self = shared_from_this(), data, then = std::move(then)](beast::error_code ec, size_t) mutable {
                        self->disarm();
                        then(ec);
                      });
  }

  void finish_stream() {
    auto last = std::make_shared<decltype(bhttp::make_chunk_last())>(bhttp::make_chunk_last());
    arm(srv_.opts_.write_timeout);
    asio::async_write(socket_, *last, [self = shared_from_this(), last](beast::error_code ec, size_t) {
      self->disarm();
      self->stream_ser_.reset();
      self->stream_res_.reset();
      if (ec) return self->close();
      self->answered();
    });
  }

  void start_pull_stream(std::shared_ptr<EventSource> source) {
    write_stream_header([self = shared_from_this(), source](beast::error_code ec) mutable {
      if (ec) {
        self->drop_source(std::move(source));
        return self->close();
      }
      self->pull(std::move(source));
    });
  }

  void pull(std::shared_ptr<EventSource> source) {
    auto self = shared_from_this();
    asio::post(srv_.pool_, [self, source]() mutable {
      std::optional<boost::json::object> event;
      bool failed = false;
      try {
        event = source->next();
      } catch (const std::exception& e) {
        server_log()->error(config::with_trace("Exception in event stream", e));
        failed = true;
      } catch (...) {
        server_log()->error("Exception in event stream: unknown failure");
        failed = true;
      }
      asio::post(self->srv_.loop_, [self, source, event = std::move(event), failed]() mutable {
        if (self->closed_) return self->drop_source(std::move(source));
        if (failed || !event) {
          self->drop_source(std::move(source));
          return self->finish_stream();
        }
        self->write_event(*event, [self, source](beast::error_code ec) mutable {
          if (ec) {
            // The client went away, or stopped reading for the write time-out.
            self->drop_source(std::move(source));
            return self->close();
          }
          self->pull(std::move(source));
        });
      });
    });
  }

  // Releasing a producer may wait (it ends a generation), so it happens on a worker.
  void drop_source(std::shared_ptr<EventSource> source) {
    asio::post(srv_.pool_, [source = std::move(source)]() mutable { source.reset(); });
  }

  void start_tick_stream(std::shared_ptr<TickSource> source) {
    write_stream_header([self = shared_from_this(), source](beast::error_code ec) {
      if (ec) return self->close();
      self->tick(source);
    });
  }

  void tick(std::shared_ptr<TickSource> source) {
    if (closed_) return;
    auto t = source->tick();
    write_event(t.payload, [self = shared_from_this(), source, last = t.last](beast::error_code ec) {
      if (ec) return self->close();
      if (last) return self->finish_stream();
      self->timer_.expires_after(source->interval());
      self->timer_.async_wait([self, source](beast::error_code ec) {
        if (ec) return self->close();
        self->tick(source);
      });
    });
  }

  void close() {
    if (closed_) return;
    shutdown();
  }

  // Bodies from this size on are "large": their memory is handed back afterwards.
  static constexpr size_t kLargeBody = 1 << 20;

  // No lock: a session's state is touched on the loop thread only (workers get the
  // request and hand back the reply by value).
  Server::Impl& srv_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> stream_res_;
  std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> stream_ser_;
  std::shared_ptr<Deferred> waiting_;  // an answer waiting its turn
  std::string exchange_;               // "POST /api/chat": names the request in failure logs
  std::string cors_origin_;
  std::string allow_header_;
  std::string head_;  // of the plain answer being written
  std::string body_;
  size_t sent_ = 0;   // bytes of head_ and body_ written so far
  bool keep_alive_ = true;
  bool closed_ = false;
  bool large_ = false;
  Phase phase_ = Phase::idle;
  Clock::time_point since_ = Clock::now();
  Clock::time_point deadline_ = Clock::time_point::max();
};

size_t Server::Impl::connection_cap() const {
  if (opts_.max_connections) return opts_.max_connections;
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t usable = l.rlim_cur > kReservedDescriptors ? l.rlim_cur - kReservedDescriptors : 0;
  return std::clamp<size_t>(usable, kMinConnections, kMaxConnections);
}

void Server::Impl::accept() {
  acceptor_.async_accept(loop_, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or memory): accepting again at once would fail again at
      // once. Serve the open connections, and try again shortly.
      auto now = Clock::now();
      if (!accept_warned_ || now - *accept_warned_ >= kAcceptWarningEvery) {
        accept_warned_ = now;
        server_log()->warn("Cannot accept connections ({}); retrying shortly", ec.message());
      }
      accept_pause_.expires_after(kAcceptPause);
      accept_pause_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping_) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Session> oldest_idle, oldest_reading;
  size_t open = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto s = it->lock();
    if (!s || s->closed()) {
      it = sessions_.erase(it);
      continue;
    }
    ++open;
    auto& pick = s->phase() == Session::Phase::idle      ? oldest_idle
                 : s->phase() == Session::Phase::reading ? oldest_reading
                                                         : s;  // busy: never closed for another
    if (pick != s && (!pick || s->since() < pick->since())) pick = s;
    ++it;
  }
  if (open >= connection_cap()) {
    auto victim = oldest_idle ? oldest_idle : oldest_reading;
    if (!victim) return;  // every connection is at work: the new one is closed
    victim->shutdown();
  }
  auto session = std::make_shared<Session>(*this, std::move(socket));
  sessions_.push_back(session);
  session->start();
  if (!sweeping_) sweep();
}

// Runs while connections are open, often enough that a time-out is kept to within
// an eighth of the shortest one (at most a second late).
void Server::Impl::sweep() {
  sweeping_ = true;
  auto shortest = std::min({opts_.header_timeout, opts_.body_timeout, opts_.idle_timeout, opts_.write_timeout});
  sweeper_.expires_after(std::clamp<std::chrono::milliseconds>(shortest / 8, kSweepMin, kSweepMax));
  sweeper_.async_wait([this](beast::error_code ec) {
    if (ec || stopping_) {
      sweeping_ = false;
      return;
    }
    auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto s = it->lock();
      if (!s || s->closed()) {
        it = sessions_.erase(it);
        continue;
      }
      if (s->overdue(now)) s->shutdown();
      ++it;
    }
    if (sessions_.empty()) {
      sweeping_ = false;
      return;
    }
    sweep();
  });
}

void Server::Impl::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  server_log()->info("Shutting down");
  beast::error_code ec;
  acceptor_.close(ec);
  signals_.cancel(ec);
  accept_pause_.cancel();
  sweeper_.cancel();
  for (auto& hook : stop_hooks_) hook();
  for (auto& w : sessions_) {
    if (auto s = w.lock()) s->shutdown();
  }
  sessions_.clear();
  loop_.stop();
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->pool_.stop();
  impl_->pool_.join();
}

void Server::serve(int native_socket) {
  auto& im = *impl_;
  im.acceptor_.assign(tcp::v4(), native_socket);
  im.port_ = im.acceptor_.local_endpoint().port();
  im.acceptor_.listen(asio::socket_base::max_listen_connections);
  im.signals_.async_wait([&im](beast::error_code ec, int) {
    if (!ec) im.begin_stop();
  });
  server_log()->info("Serving on 127.0.0.1:" + std::to_string(im.port_));
  im.accept();
  im.loop_.run();
}

void Server::stop() {
  asio::post(impl_->loop_, [im = impl_.get()] { im->begin_stop(); });
}

void Server::on_stop(std::function<void()> hook) { impl_->stop_hooks_.push_back(std::move(hook)); }

}  // namespace hm::http
