/*
 * Runs a small HTTP server on one background thread, with a coroutine for each connection. Callers
 * set routes and read the request log under a mutex; a session reads a request, logs it, copies
 * the matching route and gives both to plan_answer, which works out the whole reply without
 * touching the network. answer then sends that reply with the delays, piece size and stall it asks
 * for, and tells the session whether the connection may serve another request. stop ends the
 * thread before it destroys the sockets and the loop.
 */
#include "support/file_server.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/thread_annotations.hpp"
#include "text/ascii.hpp"

namespace hm::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// `kind` decides which fields count: `blob` for a file; `location`, `status` and `headers` for a
// redirect; `status` and `body` for a failure.
struct Route {
  enum Kind { file, redirect, failure } kind = file;
  Blob blob;
  std::string location;
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

std::string path_of(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// "bytes=N-" or "bytes=N-M"; nothing for any other form.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(std::string_view v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  // A leading dash, as in "bytes=-500", and lists of ranges count as other forms, so plan_answer
  // sends the whole file for them.
  if (dash == std::string_view::npos || dash == 0 || v.find(',') != std::string_view::npos) return std::nullopt;
  // stoull throws on text without leading digits and on values over 64 bits; either way the Range
  // field is ignored.
  try {
    uint64_t first = std::stoull(std::string(v.substr(0, dash)));
    auto rest = v.substr(dash + 1);
    if (rest.empty()) return std::make_pair(first, std::optional<uint64_t>{});
    return std::make_pair(first, std::optional<uint64_t>{std::stoull(std::string(rest))});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string head_text(unsigned status, const HeaderList& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}


// What to send for one request. Built outside the coroutines (g++ 12 mishandles
// some initialisers inside coroutine bodies).
struct Reply {
  std::string head;
  std::string body;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds piece_delay{0};
  size_t piece_size = 64 * 1024;
  bool stall = false;
  bool keep_alive = true;
};

Reply simple(unsigned status, HeaderList fields, std::string body) {
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  return Reply{head_text(status, fields), std::move(body)};
}

Reply plan_answer(const RecordedRequest& req, const std::optional<Route>& route) {
  if (!route) return simple(404, {}, "Not Found");
  if (route->kind == Route::redirect) {
    HeaderList fields{{"Location", route->location}};
    fields.insert(fields.end(), route->headers.begin(), route->headers.end());
    return simple(route->status, fields, "redirecting\n");  // a body the client must skip
  }
  if (route->kind == Route::failure) return simple(route->status, {}, route->body);

  const Blob& blob = route->blob;
  // A set content_length replaces the real size here, so ranges are checked against the pretended
  // file and not against `body`.
  const uint64_t size = blob.content_length.value_or(blob.body.size());
  HeaderList fields{{"Content-Type", blob.content_type}};
  if (blob.ranges) fields.emplace_back("Accept-Ranges", "bytes");
  if (!blob.etag.empty()) fields.emplace_back("ETag", blob.etag);
  if (!blob.last_modified.empty()) fields.emplace_back("Last-Modified", blob.last_modified);
  fields.insert(fields.end(), blob.headers.begin(), blob.headers.end());

  unsigned status = 200;
  uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  auto range = req.has("range") && blob.ranges ? parse_range(req.header("range")) : std::nullopt;
  if (range && req.has("if-range")) {
    auto v = req.header("if-range");
    // If-Range needs a strong match, so a weak tag (W/...) fails even when it equals the stored
    // one; a date must match as exact text.
    bool same = (!blob.etag.empty() && v == blob.etag && !v.starts_with("W/")) ||
                (!blob.last_modified.empty() && v == blob.last_modified);
    if (!same) range.reset();
  }
  if (range) {
    if (range->first >= size) {
      fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return simple(416, fields, "");
    }
    status = 206;
    first = range->first;
    // The end is clamped to the file: for size 1000, "bytes=900-5000" gives last = 999 and 100
    // announced bytes.
    last = std::min(range->second.value_or(size - 1), size - 1);
    fields.emplace_back("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  // An empty file needs its own case, since first and last are both 0 and the formula would give
  // 1.
  const uint64_t announced = size == 0 ? 0 : last - first + 1;
  if (!blob.no_content_length) fields.emplace_back("Content-Length", std::to_string(announced));
  Reply out;
  // The bytes that exist of the announced span.
  if (first < blob.body.size()) out.body = blob.body.substr(first, std::min<uint64_t>(announced, blob.body.size() - first));
  // A body of 100 bytes with content_length 1000 announces 1000 and sends 100, so the connection
  // cannot be reused: the client would take the next reply for the missing 900 bytes. Without
  // Content-Length, only closing marks the end.
  bool cut_short = out.body.size() < announced || blob.no_content_length;
  if (cut_short && !blob.stall) fields.emplace_back("Connection", "close");
  out.head = head_text(status, fields);
  out.head_delay = blob.head_delay;
  out.piece_delay = blob.piece_delay;
  out.piece_size = blob.piece_size;
  out.stall = blob.stall;
  out.keep_alive = !cut_short;
  return out;
}

}  // namespace

// Accepts a name in any case because session stores its keys in lower case; has() needs the name
// already lowered.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(text::lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// While the server runs, the sockets are used on thread_ alone; other threads share routes_ and
// log_ with it through mutex_. port_ is set before the thread starts and needs no lock.
struct FileServer::Impl {
  // Destroying the loop destroys every suspended session with its socket, which
  // closes the connections that stop() leaves behind.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor_ = std::make_unique<tcp::acceptor>(*io_);
  std::thread thread_;
  unsigned short port_ = 0;
  bool stopped_ = false;

  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_ GUARDED_BY(mutex_);
  std::vector<RecordedRequest> log_ GUARDED_BY(mutex_);

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(*io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Kept across requests, since a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      co_await bhttp::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // When a field is repeated, the last value wins.
      for (const auto& f : req) rec.headers[text::lower(f.name_string())] = std::string(f.value());
      std::optional<Route> route;
      {
        // The route is copied so that the lock is released before the answer first suspends; a
        // slow or stalled reply then does not block a caller that changes routes.
        std::lock_guard lock(mutex_);
        log_.push_back(rec);
        auto it = routes_.find(path_of(rec.target));
        if (it != routes_.end()) route = it->second;
      }
      bool keep = co_await answer(socket, plan_answer(rec, route));
      if (!keep || !req.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  // `bytes` is only a view, so its owner must outlive the await; answer keeps head and body in its
  // own `plan`.
  asio::awaitable<void> send(tcp::socket& socket, std::string_view bytes, beast::error_code& ec) {
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  // Suspends this coroutine only; other sessions go on being served on the same thread.
  asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(*io_, d);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Sends the answer that `plan` describes; false when the connection must close.
  asio::awaitable<bool> answer(tcp::socket& socket, Reply plan) {
    beast::error_code ec;
    if (plan.head_delay.count() > 0) co_await pause(plan.head_delay);
    co_await send(socket, plan.head, ec);
    if (ec) co_return false;
    std::string_view body = plan.body;
    // A piece size of 0 would keep the loop from advancing.
    size_t piece = std::max<size_t>(plan.piece_size, 1);
    for (size_t at = 0; at < body.size(); at += piece) {
      if (plan.piece_delay.count() > 0) co_await pause(plan.piece_delay);
      // The last piece is what remains: 150000 bytes in pieces of 65536 go out as 65536, 65536 and
      // 18928.
      co_await send(socket, body.substr(at, std::min(piece, body.size() - at)), ec);
      if (ec) co_return false;
    }
    if (plan.stall) {
      // Silent until the client gives up (its read ends) or the server stops.
      std::array<char, 1> byte{};
      co_await socket.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
      co_return false;
    }
    co_return plan.keep_alive;
  }
};

FileServer::FileServer() : impl_(std::make_shared<Impl>()) {
  auto& im = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor_->open(ep.protocol());
  im.acceptor_->bind(ep);
  im.acceptor_->listen();
  im.port_ = im.acceptor_->local_endpoint().port();
  asio::co_spawn(*im.io_, im.accept_loop(), asio::detached);
  // accept_loop is spawned first, so run() has work from the start and does not return at once.
  // The reference stays valid because stop joins the thread before impl_ is released.
  im.thread_ = std::thread([&im] { im.io_->run(); });
}

FileServer::~FileServer() { stop(); }

// Joining comes before the resets, as no coroutine may be running when its socket is destroyed,
// and the acceptor goes before the io_context it is registered with. A second call returns early,
// so the destructor may follow an explicit stop.
void FileServer::stop() {
  auto& im = *impl_;
  if (im.stopped_) return;
  im.stopped_ = true;
  im.io_->stop();
  if (im.thread_.joinable()) im.thread_.join();
  im.acceptor_.reset();
  im.io_.reset();
}

unsigned short FileServer::port() const { return impl_->port_; }
std::string FileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }
std::string FileServer::url(std::string_view path) const { return base_url() + std::string(path); }

void FileServer::serve(const std::string& path, Blob blob) {
  std::lock_guard lock(impl_->mutex_);
  Route r;
  r.kind = Route::file;
  r.blob = std::move(blob);
  // Replaces whatever the path had; a reply already planned keeps its own copy of the old route.
  impl_->routes_[path] = std::move(r);
}

void FileServer::redirect(const std::string& path, const std::string& location, unsigned status,
                          HeaderList headers) {
  std::lock_guard lock(impl_->mutex_);
  Route r;
  r.kind = Route::redirect;
  r.location = location;
  r.status = status;
  r.headers = std::move(headers);
  impl_->routes_[path] = std::move(r);
}

void FileServer::fail(const std::string& path, unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex_);
  Route r;
  r.kind = Route::failure;
  r.status = status;
  r.body = std::move(body);
  impl_->routes_[path] = std::move(r);
}

void FileServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex_);
  impl_->routes_.erase(path);
}

std::vector<RecordedRequest> FileServer::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->log_;
}

// Matches on the path alone, so a logged "/a?x=1" is returned for "/a", oldest first.
std::vector<RecordedRequest> FileServer::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log_) {
    if (path_of(r.target) == path) out.push_back(r);
  }
  return out;
}

void FileServer::clear_requests() {
  std::lock_guard lock(impl_->mutex_);
  impl_->log_.clear();
}

}  // namespace hm::test
