/*
 * Turns a pinned archive address into the address of the newest edition its server lists. The
 * address is split into a folder and a stem, the folder's listing is streamed through a scanner
 * that keeps the greatest date, and the new address is put together from the three. Failures of
 * the fetch end as a logged warning and the pinned address. The resolver runs this on its own pool
 * and lets callers asking for the same entry id share one fetch through a mutex-guarded map of
 * waiting callbacks.
 */
#include "kb/zim_resolve.hpp"

#include <atomic>
#include <map>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spdlog/spdlog.h>

#include "base/mutex.hpp"
#include "config.hpp"
#include "download/curl.hpp"

namespace hm::kb {
namespace {

// "_", four digits, "-", two digits, ".zim": the twelve characters after a stem.
constexpr size_t kSuffix = 12;

bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_dated_suffix(std::string_view s) {
  return s.size() == kSuffix && s[0] == '_' && digit(s[1]) && digit(s[2]) && digit(s[3]) && digit(s[4]) &&
         s[5] == '-' && digit(s[6]) && digit(s[7]) && s.substr(8) == ".zim";
}

// One listing fetch through the service's HTTP helper, whose stall watchdog is the
// per-wait limit.
std::optional<std::string> fetch_newest(const std::string& url, std::string stem, std::chrono::milliseconds timeout,
                                        const std::atomic<bool>* cancel) {
  EditionScanner scanner(std::move(stem));
  download::CurlRequest request(url, download::CurlLimits{timeout, timeout}, cancel);
  request.accept_compressed();  // listings compress well
  request.on_body([&scanner](std::string_view piece) { scanner.feed(piece); });
  switch (request.perform()) {
    case download::CurlRequest::End::complete:
    case download::CurlRequest::End::stopped:  // its handler never stops it
      break;
    case download::CurlRequest::End::cancelled:
      throw std::runtime_error("The service is stopping");
    case download::CurlRequest::End::stalled:
      throw std::runtime_error("Timed out: nothing received for " + std::to_string(timeout.count()) + " ms");
    case download::CurlRequest::End::handler_threw:
      std::rethrow_exception(request.handler_exception());
    case download::CurlRequest::End::failed:
      throw std::runtime_error(request.error());
  }
  // A completed transfer may still be an error page, whose text the scanner has already seen;
  // throwing here discards whatever it found.
  const long code = request.status();
  if (code < 200 || code > 299) throw std::runtime_error("The requested URL returned error: " + std::to_string(code));
  return scanner.newest();
}

std::string resolve_with(const schema::ZimCatalogEntry& entry, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cancel) {
  auto dated = detail::dated_name(entry.url);
  if (!dated) return entry.url;
  // Cancellation arrives here as an exception too, so a resolver being destroyed still has an
  // address to hand to its callers.
  try {
    auto newest = fetch_newest(dated->listing, dated->stem, timeout, cancel);
    if (!newest) return entry.url;
    return dated->listing + dated->stem + "_" + *newest + ".zim";
  } catch (const std::exception& e) {
    static const auto log = config::get_logger("hollowmere_ai.kb.zim");
    log->warn("Could not resolve latest ZIM for {} ({}); using pinned URL", entry.id, e.what());
    return entry.url;
  }
}

}  // namespace

namespace detail {

std::optional<DatedName> dated_name(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto name = url.substr(slash + 1);
  // The size test comes first because the subtraction would wrap around on a shorter name, and its
  // + 1 demands a non-empty stem. For "/dir/abc_1234-56.zim" the name has 15 characters, giving
  // the listing "/dir/" and the stem "abc".
  if (name.size() < kSuffix + 1 || !is_dated_suffix(name.substr(name.size() - kSuffix))) return std::nullopt;
  return DatedName{std::string(url.substr(0, slash)) + "/", std::string(name.substr(0, name.size() - kSuffix))};
}

std::optional<std::string> newest_edition(std::string_view text, std::string_view stem) {
  EditionScanner s{std::string(stem)};
  s.feed(text);
  return s.newest();
}

}  // namespace detail

void EditionScanner::feed(std::string_view piece) {
  // An empty stem would match at every position, so such a scanner ignores its input and reports
  // no edition.
  if (stem_.empty()) return;
  // An occurrence may begin in the carried tail and end in this piece; one found
  // twice does no harm, since only the greatest date is kept.
  std::string text = carry_;
  text.append(piece);
  scan(text);
  // One character less than a full name is the longest part that can still be incomplete: with the
  // stem "abc" a name has 15 characters, so 14 are carried.
  size_t keep = std::min(text.size(), stem_.size() + kSuffix - 1);
  carry_ = text.substr(text.size() - keep);
}

void EditionScanner::scan(std::string_view text) {
  // Advancing by one character finds overlapping stems: for "aa" in "aaa_1234-56.zim" the match at
  // 0 fails the suffix test and the one at 1 passes.
  for (size_t at = text.find(stem_); at != std::string_view::npos; at = text.find(stem_, at + 1)) {
    auto rest = text.substr(at + stem_.size());
    if (rest.size() < kSuffix || !is_dated_suffix(rest.substr(0, kSuffix))) continue;
    std::string date(rest.substr(1, 7));
    // The fixed width and leading zeros make text order the order of time: "0009-12" < "0010-01".
    if (!newest_ || date > *newest_) newest_ = std::move(date);
  }
}

std::string resolve_download_url(const schema::ZimCatalogEntry& entry, std::chrono::milliseconds timeout) {
  return resolve_with(entry, timeout, nullptr);
}

struct EditionResolver::State {
  State(size_t threads, std::chrono::milliseconds t) : pool_(threads), timeout_(t) {}

  // Set once at construction.
  boost::asio::thread_pool pool_;
  const std::chrono::milliseconds timeout_;

  std::atomic<bool> cancel_{false};  // set by the destructor

  port::Mutex mutex_;
  // Entry id -> the callers waiting for its fetch in flight.
  std::map<std::string, std::vector<std::function<void(std::string)>>> waiting_ GUARDED_BY(mutex_);
};

EditionResolver::EditionResolver(size_t threads, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(threads, timeout)) {}

EditionResolver::~EditionResolver() {
  // Set before joining, so that a running fetch gives up instead of holding the join until its
  // transfer ends.
  state_->cancel_.store(true);
  state_->pool_.join();
}

void EditionResolver::resolve(const schema::ZimCatalogEntry& entry, std::function<void(std::string)> done) {
  {
    port::MutexLock lock(state_->mutex_);
    // The first caller for an id creates the list and starts the fetch; with three callers the
    // sizes are 1, 2 and 3, and only the first goes on to post.
    auto& waiters = state_->waiting_[entry.id];
    waiters.push_back(std::move(done));
    if (waiters.size() > 1) return;  // its fetch is on the way
  }
  // The task holds a plain pointer to the state, which outlives it because the destructor joins
  // the pool first; the entry is copied since the caller's reference may be gone by then.
  boost::asio::post(state_->pool_, [state = state_.get(), entry] {
    auto url = resolve_with(entry, state->timeout_, &state->cancel_);
    std::vector<std::function<void(std::string)>> waiters;
    {
      port::MutexLock lock(state->mutex_);
      // Taking the list and erasing the id under one lock means a later request starts a new fetch
      // rather than joining a list already served.
      waiters = std::move(state->waiting_[entry.id]);
      state->waiting_.erase(entry.id);
    }
    // Called without the mutex, which resolve() itself takes, so a callback may ask for another
    // resolution.
    for (auto& w : waiters) w(url);
  });
}

}  // namespace hm::kb
