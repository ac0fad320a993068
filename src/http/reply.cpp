/*
 * Builds the answers handlers return and turns failures into them. A Reply is plain JSON, or
 * carries a channel, a tick source or deferred work in its own field. Failures pass through one
 * table from kind to status, visibility and logging; HttpError reads the same table backwards, so
 * the two directions cannot disagree.
 */
#include "http/reply.hpp"

#include "config.hpp"
#include "json/writer.hpp"

namespace hm::http {
namespace {

// The detail of an answer that does not show its failure's message.
constexpr std::string_view kInternalDetail = "Internal Server Error";

// The kinds a handler may name by their status (HttpError).
constexpr ErrorKind kRefusals[] = {ErrorKind::invalid_input, ErrorKind::not_found, ErrorKind::conflict,
                                   ErrorKind::unavailable};

}  // namespace

Reply Reply::json(const boost::json::value& v, unsigned status) {
  Reply r;
  r.status = status;
  r.body = hm::json::write_compact(v);
  return r;
}

Reply Reply::error(unsigned status, std::string_view detail) {
  return json(boost::json::object{{"detail", detail}}, status);
}

Reply Reply::stream(std::shared_ptr<EventSource> source) {
  return stream(std::make_shared<EventChannel>(std::move(source)));
}

Reply Reply::stream(std::shared_ptr<EventChannel> channel) {
  Reply r;
  r.events = std::move(channel);
  return r;
}

Reply Reply::stream(std::shared_ptr<TickSource> source) {
  Reply r;
  r.ticks = std::move(source);
  return r;
}

Reply Reply::after(std::shared_ptr<Deferred> deferred) {
  Reply r;
  r.deferred = std::move(deferred);
  return r;
}

FailureAnswer failure_answer(ErrorKind kind) {
  using Log = FailureAnswer::Log;
  switch (kind) {
    case ErrorKind::invalid_input: return {400, true, Log::nothing};
    case ErrorKind::not_found: return {404, true, Log::nothing};
    case ErrorKind::conflict: return {409, true, Log::nothing};
    // No fault of this service's: said plainly, with no trace.
    case ErrorKind::unavailable: return {503, true, Log::warning};
    case ErrorKind::damaged_file: return {500, true, Log::warning};
    case ErrorKind::cancelled: return {503, true, Log::warning};
    case ErrorKind::internal: break;
  }
  // Shared by internal and by a value outside the enumerators, so an unknown kind hides its
  // message.
  return {500, false, Log::error_with_trace};
}

namespace {

// Finds the kind whose answer has this status, looking only at kRefusals. That keeps 503 meaning
// unavailable though cancelled answers 503 too, and 500 meaning internal rather than damaged_file.
// For example, 404 gives not_found, while 418 matches nothing, becomes internal and is answered as
// 500 with its detail hidden.
ErrorKind refusal_kind(unsigned status) {
  for (const ErrorKind kind : kRefusals) {
    if (failure_answer(kind).status == status) return kind;
  }
  return ErrorKind::internal;
}

}  // namespace

HttpError::HttpError(unsigned status, const std::string& detail) : Error(refusal_kind(status), detail) {}

Reply failure_reply(const std::exception& failure, std::string_view context) {
  const FailureAnswer answer = failure_answer(kind_of(failure));
  switch (answer.log) {
    case FailureAnswer::Log::nothing: break;
    case FailureAnswer::Log::warning:
      config::get_logger("hollowmere_ai.http")->warn("{} in {}", failure.what(), context);
      break;
    case FailureAnswer::Log::error_with_trace:
      config::get_logger("hollowmere_ai.http")
          ->error(config::with_trace("Exception in " + std::string(context), failure));
      break;
  }
  // The view into what() is only needed during this call: the detail is written into the reply's
  // own body before it returns.
  return Reply::error(answer.status, answer.shows_message ? std::string_view(failure.what()) : kInternalDetail);
}

Reply failure_reply(std::string_view context) {
  try {
    // Rethrows the current exception to recover its type, so a std::exception gets the answer of
    // its kind. With no exception being handled, this would terminate the process.
    throw;
  } catch (const std::exception& e) {
    return failure_reply(e, context);
  } catch (...) {
    // The failure being handled may be of any type at all, and is answered all the same.
    config::log_failure(*config::get_logger("hollowmere_ai.http"), "Exception in " + std::string(context));
  }
  return Reply::error(failure_answer(ErrorKind::internal).status, kInternalDetail);
}

}  // namespace hm::http
