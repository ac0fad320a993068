#include "http/server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <list>
#include <optional>

#include <boost/asio.hpp>

#include "config.hpp"
#include "http/connection.hpp"
#include "http/pipeline.hpp"
#include "json/writer.hpp"
#include "port/process.hpp"
#include "text/ascii.hpp"

namespace hm::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kDefaultOrigins = "http://localhost:5173,http://127.0.0.1:5173,app://hollowmere";

using Clock = std::chrono::steady_clock;

// Connections beyond the descriptor budget; see ServerOptions::max_connections.
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMinConnections = 16;
constexpr uint64_t kReservedDescriptors = 64;
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kAcceptWarningEvery{60};
constexpr std::chrono::milliseconds kSweepMin{10};
constexpr std::chrono::milliseconds kSweepMax{1000};

std::shared_ptr<spdlog::logger> server_log() { return config::get_logger("hollowmere_ai.http"); }

}  // namespace

std::vector<std::string> allowed_origins(const std::optional<std::string>& configured) {
  const std::string_view list = configured ? std::string_view(*configured) : kDefaultOrigins;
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

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : opts_(std::move(o)),
        openapi_body_(json::write_compact(r.openapi(opts_.title, opts_.version, opts_.summary))),
        site_{r, opts_.allowed_origins, openapi_body_, 0},
        pool_(opts_.workers),
        context_{loop_, pool_, opts_, site_},
        acceptor_(loop_),
        signals_(loop_, SIGINT, SIGTERM),
        accept_pause_(loop_),
        sweeper_(loop_) {}

  void accept();
  void admit(tcp::socket socket);
  void sweep();
  size_t connection_cap() const;
  void begin_stop();

  // Set once at construction (the site's port before the loop runs); read from any thread.
  const ServerOptions opts_;
  const std::string openapi_body_;
  Site site_;

  // Safe from any thread.
  asio::io_context loop_{1};
  asio::thread_pool pool_;
  const Connection::Context context_;

  // No lock guards what follows: it is touched on the loop thread only (stop_hooks_
  // is filled before the loop runs).
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer accept_pause_;
  asio::steady_timer sweeper_;  // closes connections whose read or write is overdue
  bool sweeping_ = false;
  std::optional<Clock::time_point> accept_warned_;  // when a failing accept was last logged
  bool stopping_ = false;
  std::vector<std::function<void()>> stop_hooks_;
  std::list<std::weak_ptr<Connection>> connections_;
};

size_t Server::Impl::connection_cap() const {
  if (opts_.max_connections) return opts_.max_connections;
  const std::optional<uint64_t> limit = port::descriptor_limit();
  if (!limit) return kMaxConnections;
  const uint64_t usable = *limit > kReservedDescriptors ? *limit - kReservedDescriptors : 0;
  return std::clamp<size_t>(usable, kMinConnections, kMaxConnections);
}

void Server::Impl::accept() {
  acceptor_.async_accept(loop_, [this](boost::system::error_code ec, tcp::socket socket) {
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
      accept_pause_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !stopping_) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<Connection> oldest_idle, oldest_reading;
  size_t open = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto s = it->lock();
    if (!s || s->closed()) {
      it = connections_.erase(it);
      continue;
    }
    ++open;
    auto& pick = s->phase() == Connection::Phase::idle      ? oldest_idle
                 : s->phase() == Connection::Phase::reading ? oldest_reading
                                                         : s;  // busy: never closed for another
    if (pick != s && (!pick || s->since() < pick->since())) pick = s;
    ++it;
  }
  if (open >= connection_cap()) {
    auto victim = oldest_idle ? oldest_idle : oldest_reading;
    if (!victim) return;  // every connection is at work: the new one is closed
    victim->close();
  }
  auto connection = std::make_shared<Connection>(context_, std::move(socket));
  connections_.push_back(connection);
  connection->start();
  if (!sweeping_) sweep();
}

// Runs while connections are open, often enough that a time-out is kept to within
// an eighth of the shortest one (at most a second late).
void Server::Impl::sweep() {
  sweeping_ = true;
  auto shortest = std::min({opts_.first_request_timeout, opts_.header_timeout, opts_.body_timeout, opts_.idle_timeout,
                            opts_.write_timeout});
  sweeper_.expires_after(std::clamp<std::chrono::milliseconds>(shortest / 8, kSweepMin, kSweepMax));
  sweeper_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_) {
      sweeping_ = false;
      return;
    }
    auto now = Clock::now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto s = it->lock();
      if (!s || s->closed()) {
        it = connections_.erase(it);
        continue;
      }
      if (s->overdue(now)) s->close();
      ++it;
    }
    if (connections_.empty()) {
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
  boost::system::error_code ec;
  acceptor_.close(ec);
  signals_.cancel(ec);
  accept_pause_.cancel();
  sweeper_.cancel();
  for (auto& hook : stop_hooks_) hook();
  for (auto& w : connections_) {
    if (auto s = w.lock()) s->close();
  }
  connections_.clear();
  loop_.stop();
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->pool_.stop();
  impl_->pool_.join();
}

void Server::serve(port::NativeSocket native_socket) {
  auto& im = *impl_;
  im.acceptor_.assign(tcp::v4(), native_socket);
  im.site_.port = im.acceptor_.local_endpoint().port();
  im.acceptor_.listen(asio::socket_base::max_listen_connections);
  im.signals_.async_wait([&im](boost::system::error_code ec, int) {
    if (!ec) im.begin_stop();
  });
  server_log()->info("Serving on 127.0.0.1:" + std::to_string(im.site_.port));
  im.accept();
  im.loop_.run();
}

void Server::stop() {
  asio::post(impl_->loop_, [im = impl_.get()] { im->begin_stop(); });
}

void Server::on_stop(std::function<void()> hook) { impl_->stop_hooks_.push_back(std::move(hook)); }

}  // namespace hm::http
