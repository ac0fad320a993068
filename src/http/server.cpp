#include "http/server.hpp"

#include <algorithm>
#include <csignal>
#include <list>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "api/sse.hpp"
#include "config.hpp"
#include "json/writer.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kDefaultOrigins = "http://localhost:5173,http://127.0.0.1:5173,app://hollowmere";
constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::shared_ptr<spdlog::logger> server_log() { return config::get_logger("hollowmere_ai.http"); }

bool is_json_media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto media = lower(trim(content_type.substr(0, semi)));
  return media == "application/json";
}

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
  std::string_view text = v ? std::string_view(v) : kDefaultOrigins;
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    auto item = trim(text.substr(i, j - i));
    // A wildcard or the opaque "null" origin would open the service to any page.
    if (!item.empty() && item != "*" && item != "null") out.emplace_back(item);
    i = j + 1;
  }
  return out;
}

class Session;

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r), opts(std::move(o)), pool(opts.workers), acceptor(loop), signals(loop, SIGINT, SIGTERM) {
    openapi_body = json::write_compact(router.openapi(opts.title, opts.version, opts.summary));
  }

  void accept();
  void begin_stop();
  bool origin_allowed(std::string_view origin) const {
    return std::find(opts.allowed_origins.begin(), opts.allowed_origins.end(), origin) != opts.allowed_origins.end();
  }
  bool host_allowed(std::string_view host) const;

  const Router& router;
  ServerOptions opts;
  std::string openapi_body;
  asio::io_context loop{1};
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  unsigned short port = 0;
  bool stopping = false;
  std::vector<std::function<void()>> stop_hooks;
  std::list<std::weak_ptr<Session>> sessions;  // touched on the loop only
};

bool Server::Impl::host_allowed(std::string_view host) const {
  if (host.empty()) return true;  // HTTP/1.0 without Host; browsers always send one
  std::string h = lower(host);
  std::string_view name = h;
  std::string_view port_part;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port_part = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    port_part = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  if (port_part.empty()) return true;
  return port_part == ":" + std::to_string(port);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)), timer_(srv.loop) {}

  void start() { read(); }

  void shutdown() {
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void read() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(srv_.opts.body_limit);
    parser_->header_limit(64 * 1024);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec == bhttp::error::body_limit) {
      keep_alive_ = false;
      return write_plain(413, R"({"detail":"Request body too large"})", "application/json");
    }
    if (ec) {
      keep_alive_ = false;
      return write_plain(400, R"({"detail":"Malformed HTTP request"})", "application/json");
    }
    handle(parser_->release());
  }

  void handle(bhttp::request<bhttp::string_body> req) {
    keep_alive_ = req.keep_alive();
    cors_origin_.clear();

    if (auto refusal = framing_refusal(req)) {
      // What the peer meant by the message is unclear, so is where the next one begins.
      keep_alive_ = false;
      return write_json(Reply::error(400, *refusal));
    }
    if (!srv_.host_allowed(req[bhttp::field::host])) {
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
      r.body = srv_.openapi_body;
      return write_json(std::move(r));
    }

    const Route* route = nullptr;
    auto request = std::make_shared<Request>();
    std::vector<verb> allowed_methods;
    auto match = srv_.router.find(req.method(), path, route, request->path_params, allowed_methods);
    if (match == Router::Match::none) return write_json(Reply::error(404, "Not Found"));
    if (match == Router::Match::wrong_method) {
      allow_header_ = join_verbs(allowed_methods);
      return write_json(Reply::error(405, "Method Not Allowed"));
    }

    request->method = req.method();
    request->path = std::string(path);
    for (const auto& f : req) request->headers[lower(f.name_string())] = std::string(f.value());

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
    if (route->validate_body) validate_body(*route, *request, problems);
    if (!problems.empty()) {
      return write_json(Reply::json(boost::json::object{{"detail", schema::problems_to_json(problems)}}, 422));
    }
    dispatch(*route, std::move(request));
  }

  // Heads that a lenient reading would serve with a meaning the sender may not have
  // had: a second Host (only the first would be checked), no Host in HTTP/1.1, or a
  // transfer coding besides chunked (its bytes would be taken as they are).
  static std::optional<std::string> framing_refusal(const bhttp::request_header<>& head) {
    auto hosts = head.count(bhttp::field::host);
    if (hosts > 1) return "More than one Host header";
    if (hosts == 0 && head.version() >= 11) return "Host header required";
    auto codings = head.count(bhttp::field::transfer_encoding);
    if (codings > 1 || (codings == 1 && lower(trim(head[bhttp::field::transfer_encoding])) != "chunked")) {
      return "Unsupported Transfer-Encoding";
    }
    return std::nullopt;
  }

  static void validate_body(const Route& route, Request& request, schema::Problems& problems) {
    if (request.body.empty()) {
      problems.push_back({boost::json::array{"body"}, "missing", "Field required", nullptr});
      return;
    }
    auto ct = request.headers.find("content-type");
    if (ct == request.headers.end() || !is_json_media_type(ct->second)) {
      problems.push_back({boost::json::array{"body"}, "content_type",
                          "Request body must be sent with the content type application/json", nullptr});
      return;
    }
    boost::system::error_code ec;
    boost::json::parse_options po;
    po.max_depth = 64;
    request.json = boost::json::parse(request.body, ec, {}, po);
    if (ec) {
      problems.push_back({boost::json::array{"body"}, "json_invalid", "JSON decode error: " + ec.message(),
                          nullptr});
      return;
    }
    auto found = route.validate_body(request.json);
    problems.insert(problems.end(), found.begin(), found.end());
  }

  void dispatch(const Route& route, std::shared_ptr<Request> request) {
    auto self = shared_from_this();
    if (route.on_loop) {
      auto responded = std::make_shared<std::atomic<bool>>(false);
      Respond respond = [self, responded](Reply reply) {
        if (responded->exchange(true)) return;
        asio::post(self->srv_.loop, [self, reply = std::move(reply)]() mutable { self->write_reply(std::move(reply)); });
      };
      try {
        route.loop(*request, respond);
      } catch (...) {
        respond(failure_reply(*request));
      }
      return;
    }
    asio::post(srv_.pool, [self, &route, request]() mutable {
      Reply reply;
      try {
        reply = route.blocking(*request);
      } catch (...) {
        reply = failure_reply(*request);
      }
      asio::post(self->srv_.loop, [self, reply = std::move(reply)]() mutable { self->write_reply(std::move(reply)); });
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

  void write_reply(Reply reply) {
    if (closed_) return;
    if (reply.events) return start_pull_stream(std::move(reply.events));
    if (reply.ticks) return start_tick_stream(std::move(reply.ticks));
    write_json(std::move(reply));
  }

  void write_json(Reply reply) { write_plain(reply.status, std::move(reply.body), "application/json"); }

  void write_plain(unsigned status, std::string body, std::string_view content_type) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, content_type);
    res.body() = std::move(body);
    if (!allow_header_.empty()) {
      res.set(bhttp::field::allow, allow_header_);
      allow_header_.clear();
    }
    send(std::move(res));
  }

  void add_cors(bhttp::fields& f) {
    if (cors_origin_.empty()) return;
    f.set(bhttp::field::access_control_allow_origin, cors_origin_);
    f.set(bhttp::field::vary, "Origin");
  }

  void send(bhttp::response<bhttp::string_body>&& res) {
    add_cors(res.base());
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(std::move(res));
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec || !self->keep_alive_) return self->close();
      self->read();
    });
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
    bhttp::async_write_header(stream_, *stream_ser_,
                              [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t) mutable {
                                then(ec);
                              });
  }

  template <class Then>
  void write_event(const boost::json::object& payload, Then then) {
    auto data = std::make_shared<std::string>(api::_sse(payload));
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*data)),
                      [self = shared_from_this(), data, then = std::move(then)](beast::error_code ec, size_t) mutable {
                        then(ec);
                      });
  }

  void finish_stream() {
    auto last = std::make_shared<decltype(bhttp::make_chunk_last())>(bhttp::make_chunk_last());
    asio::async_write(stream_, *last, [self = shared_from_this(), last](beast::error_code ec, size_t) {
      self->stream_ser_.reset();
      self->stream_res_.reset();
      if (ec || !self->keep_alive_) return self->close();
      self->read();
    });
  }

  void start_pull_stream(std::shared_ptr<EventSource> source) {
    write_stream_header([self = shared_from_this(), source](beast::error_code ec) mutable {
      if (ec) return self->drop_source(std::move(source));
      self->pull(std::move(source));
    });
  }

  void pull(std::shared_ptr<EventSource> source) {
    auto self = shared_from_this();
    asio::post(srv_.pool, [self, source]() mutable {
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
      asio::post(self->srv_.loop, [self, source, event = std::move(event), failed]() mutable {
        if (self->closed_) return self->drop_source(std::move(source));
        if (failed || !event) {
          self->drop_source(std::move(source));
          return self->finish_stream();
        }
        self->write_event(*event, [self, source](beast::error_code ec) mutable {
          if (ec) {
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
    asio::post(srv_.pool, [source = std::move(source)]() mutable { source.reset(); });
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

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> stream_res_;
  std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> stream_ser_;
  std::string cors_origin_;
  std::string allow_header_;
  bool keep_alive_ = true;
  bool closed_ = false;
};

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(loop), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions.remove_if([](const auto& w) { return w.expired(); });
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

void Server::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  server_log()->info("Shutting down");
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  for (auto& hook : stop_hooks) hook();
  for (auto& w : sessions) {
    if (auto s = w.lock()) s->shutdown();
  }
  sessions.clear();
  loop.stop();
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->pool.stop();
  impl_->pool.join();
}

void Server::serve(int native_socket) {
  auto& im = *impl_;
  im.acceptor.assign(tcp::v4(), native_socket);
  im.port = im.acceptor.local_endpoint().port();
  im.acceptor.listen(asio::socket_base::max_listen_connections);
  im.signals.async_wait([&im](beast::error_code ec, int) {
    if (!ec) im.begin_stop();
  });
  server_log()->info("Serving on 127.0.0.1:" + std::to_string(im.port));
  im.accept();
  im.loop.run();
}

void Server::stop() {
  asio::post(impl_->loop, [im = impl_.get()] { im->begin_stop(); });
}

void Server::on_stop(std::function<void()> hook) { impl_->stop_hooks.push_back(std::move(hook)); }

}  // namespace hm::http
