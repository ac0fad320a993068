/*
 * Runs one libcurl transfer at a time and turns its result into an End. The constructor points
 * libcurl's header, body and progress callbacks at the Impl. The first two go through deliver() to
 * the caller's handlers, and the third watches for cancellation and silence. A callback can end a
 * transfer only through its return value, so the reason is left in Impl (a flag or a kept
 * exception) for perform() to read once libcurl has returned. Handlers and header fields are
 * installed before perform().
 */
#include "download/curl.hpp"

#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>

#include <curl/curl.h>

namespace hm::download {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_global_init() {
  // Threads racing on first use wait here until the set-up has finished, so none reaches
  // curl_easy_init() before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct CurlRequest::Impl {
  Impl(CurlLimits l, const std::atomic<bool>* c) : limits_(l), cancel_(c) {}
  ~Impl() {
    // The handle goes before the list, since libcurl keeps only a pointer to the header fields.
    // Either may still be null: no field was added, or the constructor threw for want of a handle.
    if (curl_) curl_easy_cleanup(curl_);
    if (fields_) curl_slist_free_all(fields_);
  }

  bool cancel_requested() const { return cancel_ && cancel_->load(); }

  // The callbacks run on the thread of perform(). A handler that stops or throws
  // ends the transfer: libcurl is told so with `refused`, and perform() reports it.
  size_t deliver(const Handler& handler, char* data, size_t len, size_t refused) {
    last_activity_ = Clock::now();
    if (!handler) return len;
    try {
      handler(std::string_view(data, len));
    } catch (...) {
      // libcurl is C: nothing may be thrown through it, so whatever the handler
      // threw waits here for perform() to hand it on.
      failure_ = std::current_exception();
      return refused;
    }
    // stop() only sets a flag, so it is read after the handler returns. Any count other than len
    // makes libcurl give up the transfer.
    return stopped_ ? refused : len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<Impl*>(self);
    return r->deliver(r->header_, data, size * n, 0);
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<Impl*>(self);
    // Not 0 as for headers: libcurl may hand over an empty body piece, for which 0 would mean
    // accepted.
    return r->deliver(r->body_, data, size * n, CURL_WRITEFUNC_ERROR);
  }

  // The watchdog: any change of the counts is life, and so is a header line or a
  // body piece (marked by the callbacks above).
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* r = static_cast<Impl*>(self);
    if (r->cancel_requested()) return 1;
    const auto now = Clock::now();
    const auto counts = std::make_tuple(dltotal, dlnow, ulnow);
    // With a stall time of 30 s and the last sign of life at second 10, the first call at second
    // 40 or later with unchanged counts ends the transfer.
    if (counts != r->seen_) {
      r->seen_ = counts;
      r->last_activity_ = now;
    } else if (now - r->last_activity_ >= r->limits_.stall_timeout) {
      r->stalled_ = true;
      return 1;
    }
    return 0;
  }

  // Set once at construction.
  const CurlLimits limits_;
  const std::atomic<bool>* const cancel_;
  CURL* curl_ = nullptr;

  // Set up before perform().
  curl_slist* fields_ = nullptr;
  Handler header_;
  Handler body_;

  // State of the running transfer.
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Clock::time_point last_activity_;
  std::tuple<curl_off_t, curl_off_t, curl_off_t> seen_{0, 0, 0};
  bool stalled_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::string error_;
};

CurlRequest::CurlRequest(const std::string& url, CurlLimits limits, const std::atomic<bool>* cancel)
    : impl_(std::make_unique<Impl>(limits, cancel)) {
  ensure_global_init();
  CURL* h = impl_->curl_ = curl_easy_init();
  if (!h) throw std::runtime_error("could not create an HTTP client handle");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl writes to this buffer through the pointer, so it lives in Impl, whose destructor
  // cleans up the handle while the buffer still exists.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: requests run on many threads
  curl_easy_setopt(h, CURLOPT_USERAGENT, "hollowmere-ai");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, impl_.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
  // Progress calls are off by default; without this line on_progress would not run, and neither a
  // stall nor a cancellation would end a silent transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, impl_.get());
}

CurlRequest::~CurlRequest() = default;

void CurlRequest::on_header(Handler handler) { impl_->header_ = std::move(handler); }

void CurlRequest::on_body(Handler handler) { impl_->body_ = std::move(handler); }

void CurlRequest::add_field(const std::string& field) {
  // A failed append returns null and leaves the old list as it was, so the result is checked
  // before it replaces fields_, which the destructor still frees.
  curl_slist* grown = curl_slist_append(impl_->fields_, field.c_str());
  if (!grown) throw std::bad_alloc();
  impl_->fields_ = grown;
  curl_easy_setopt(impl_->curl_, CURLOPT_HTTPHEADER, impl_->fields_);
}

void CurlRequest::receive_buffer(size_t bytes) {
  curl_easy_setopt(impl_->curl_, CURLOPT_BUFFERSIZE, static_cast<long>(bytes));
}

void CurlRequest::accept_compressed() { curl_easy_setopt(impl_->curl_, CURLOPT_ACCEPT_ENCODING, ""); }

// Takes effect when the running handler returns. perform() clears the flag at its start, so a call
// made before it is lost.
void CurlRequest::stop() { impl_->stopped_ = true; }

CurlRequest::End CurlRequest::perform() {
  Impl& r = *impl_;
  r.errbuf_[0] = 0;
  r.seen_ = {0, 0, 0};
  r.stalled_ = false;
  r.stopped_ = false;
  r.failure_ = nullptr;
  r.error_.clear();
  // The stall clock starts here, not at the first byte, so time spent connecting and waiting for
  // the first header line counts too.
  r.last_activity_ = Clock::now();
  const CURLcode rc = curl_easy_perform(r.curl_);
  // Success is tested first: a cancel flag set just as the transfer completes does not undo it.
  // For other codes the recorded reasons come before libcurl's own, which shows only that a
  // callback refused.
  if (rc == CURLE_OK) return End::complete;
  if (r.cancel_requested()) return End::cancelled;
  if (r.failure_) return End::handler_threw;
  if (r.stopped_) return End::stopped;
  if (r.stalled_) return End::stalled;
  // libcurl does not fill the buffer for every error; the generic text for the code stands in when
  // it is empty.
  r.error_ = r.errbuf_[0] ? std::string(r.errbuf_) : std::string(curl_easy_strerror(rc));
  return End::failed;
}

long CurlRequest::status() const {
  long code = 0;
  curl_easy_getinfo(impl_->curl_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

const std::exception_ptr& CurlRequest::handler_exception() const { return impl_->failure_; }

const std::string& CurlRequest::error() const { return impl_->error_; }

}  // namespace hm::download
