#include "http/reply.hpp"

#include "base/busy.hpp"
#include "config.hpp"
#include "json/writer.hpp"

namespace hm::http {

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

Reply failure_reply(std::string_view context) {
  try {
    throw;
  } catch (const HttpError& e) {
    return Reply::error(e.status(), e.what());
  } catch (const Busy& e) {
    // No fault of this service's: said plainly, with no trace.
    config::get_logger("hollowmere_ai.http")->warn("{} in {}", e.what(), context);
    return Reply::error(503, e.what());
  } catch (...) {
    config::log_failure(*config::get_logger("hollowmere_ai.http"), "Exception in " + std::string(context));
  }
  return Reply::error(500, "Internal Server Error");
}

}  // namespace hm::http
