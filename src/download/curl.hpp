#pragma once
// The service's one way to make an HTTP(S) request: a CurlRequest owns one libcurl
// easy handle set up with what every request of the service shares:
//   - the user agent "hollowmere-ai";
//   - redirects followed, up to 20; extra header fields go with every request of
//     the chain (libcurl drops only Authorization and Cookie when the host changes);
//   - HTTP and HTTPS only, for the address asked for and for every redirect;
//   - TLS peers and host names verified against the system's CA store;
//   - a time-out for connecting, and no overall time limit;
//   - a stall watchdog: a transfer that receives nothing (no header line, no body
//     byte) for the stall time ends. It is a progress callback, called at least once
//     a second, because libcurl's low-speed check averages over a window and would
//     let a stalled answer run on for seconds after a burst;
//   - a stop signal, tested at the same points, that ends the transfer at its next
//     wait.
// libcurl's process-wide set-up (curl_global_init) runs once, on first use, from
// whichever thread comes first.
//
// Thread safety: a CurlRequest is used by one thread at a time; distinct requests
// may run at the same time on different threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hm::download {

struct CurlLimits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds stall_timeout;
};

class CurlRequest {
 public:
  // Receives each header line as libcurl gives it (with its line end; the status
  // line and head of every answer of a redirect chain come through), or a piece of
  // the final answer's body. A handler that has heard enough calls stop(). One
  // that fails may throw: the transfer ends and perform() answers `handler_threw`,
  // with the exception in handler_exception().
  using Handler = std::function<void(std::string_view)>;

  // `cancel`, when given, must outlive the request. Throws std::runtime_error when
  // libcurl cannot make a handle.
  CurlRequest(const std::string& url, CurlLimits limits, const std::atomic<bool>* cancel = nullptr);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // Set-up of one use, before perform().
  void on_header(Handler handler);
  void on_body(Handler handler);
  void add_field(const std::string& field);  // a header line such as "Range: bytes=5-"
  void receive_buffer(size_t bytes);          // the most libcurl hands to on_body at once
  void accept_compressed();                   // asks for (and decodes) any encoding libcurl knows

  // Called by a handler: the transfer ends with the piece it was handed, which
  // counts as not received, and perform() answers `stopped`.
  void stop();

  // How perform() ended, in this order of precedence.
  enum class End {
    complete,       // the final answer arrived whole, whatever its status
    cancelled,      // the stop signal was set (the transfer may have failed meanwhile)
    handler_threw,  // a handler threw: handler_exception()
    stopped,        // a handler called stop()
    stalled,        // nothing received for the stall time
    failed,         // connection, TLS or transport failure: error()
  };

  // Runs the transfer once, on the calling thread, until it ends.
  End perform();

  // The status code of the answer being received (during a handler call) or of the
  // final answer; 0 before any.
  long status() const;
  // What a handler threw, after End::handler_threw.
  const std::exception_ptr& handler_exception() const;
  // libcurl's description of the failure, after End::failed.
  const std::string& error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::download
