#include "kb/zim_resolve.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "config.hpp"

namespace hm::kb {
namespace {

using Clock = std::chrono::steady_clock;

// "_", four digits, "-", two digits, ".zim": the twelve characters after a stem.
constexpr size_t kSuffix = 12;

bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_dated_suffix(std::string_view s) {
  return s.size() == kSuffix && s[0] == '_' && digit(s[1]) && digit(s[2]) && digit(s[3]) && digit(s[4]) &&
         s[5] == '-' && digit(s[6]) && digit(s[7]) && s.substr(8) == ".zim";
}

// One listing fetch. The xferinfo callback enforces the per-wait limit exactly:
// libcurl's low-speed check averages over a window and would let a stalled answer
// run on for seconds after a burst.
class ListingFetch {
 public:
  ListingFetch(std::string url, std::string stem, std::chrono::milliseconds timeout,
               const std::atomic<bool>* cancel)
      : url_(std::move(url)), scanner_(std::move(stem)), timeout_(timeout), cancel_(cancel) {}

  // The newest edition in the listing; throws with the failure's description.
  std::optional<std::string> run() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    char errbuf[CURL_ERROR_SIZE] = {0};  // declared first: outlives the handle that writes it
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("could not create an HTTP client handle");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "hollowmere-ai");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // listings compress well
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ListingFetch::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ListingFetch::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ListingFetch::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

    last_activity_ = Clock::now();
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled_) throw std::runtime_error("The service is stopping");
    if (rc == CURLE_ABORTED_BY_CALLBACK && timed_out_) {
      throw std::runtime_error("Timed out: nothing received for " + std::to_string(timeout_.count()) + " ms");
    }
    if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) throw std::runtime_error("The requested URL returned error: " + std::to_string(code));
    return scanner_.newest();
  }

 private:
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* f = static_cast<ListingFetch*>(self);
    f->scanner_.feed(std::string_view(data, size * n));
    f->last_activity_ = Clock::now();
    return size * n;
  }

  static size_t on_header(char*, size_t size, size_t n, void* self) {
    static_cast<ListingFetch*>(self)->last_activity_ = Clock::now();
    return size * n;
  }

  // Called at least once a second while the transfer waits; counts bytes as life.
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* f = static_cast<ListingFetch*>(self);
    if (f->cancel_ && f->cancel_->load()) {
      f->cancelled_ = true;
      return 1;
    }
    auto now = Clock::now();
    if (dlnow + ulnow + dltotal != f->seen_) {
      f->seen_ = dlnow + ulnow + dltotal;
      f->last_activity_ = now;
    }
    if (now - f->last_activity_ > f->timeout_) {
      f->timed_out_ = true;
      return 1;
    }
    return 0;
  }

  std::string url_;
  EditionScanner scanner_;
  std::chrono::milliseconds timeout_;
  Clock::time_point last_activity_;
  const std::atomic<bool>* cancel_;
  curl_off_t seen_ = 0;
  bool timed_out_ = false;
  bool cancelled_ = false;
};

std::string resolve_with(const schema::ZimCatalogEntry& entry, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cancel) {
  auto dated = _dated_name(entry.url);
  if (!dated) return entry.url;
  try {
    ListingFetch fetch(dated->listing, dated->stem, timeout, cancel);
    auto newest = fetch.run();
    if (!newest) return entry.url;
    return dated->listing + dated->stem + "_" + *newest + ".zim";
  } catch (const std::exception& e) {
    static const auto log = config::get_logger("hollowmere_ai.kb.zim");
    log->warn("Could not resolve latest ZIM for {} ({}); using pinned URL", entry.id, e.what());
    return entry.url;
  }
}

}  // namespace

std::optional<DatedName> _dated_name(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto name = url.substr(slash + 1);
  if (name.size() < kSuffix + 1 || !is_dated_suffix(name.substr(name.size() - kSuffix))) return std::nullopt;
  return DatedName{std::string(url.substr(0, slash)) + "/", std::string(name.substr(0, name.size() - kSuffix))};
}

void EditionScanner::feed(std::string_view piece) {
  if (stem_.empty()) return;
  // An occurrence may begin in the carried tail and end in this piece; one found
  // twice does no harm, since only the greatest date is kept.
  std::string text = carry_;
  text.append(piece);
  scan(text);
  size_t keep = std::min(text.size(), stem_.size() + kSuffix - 1);
  carry_ = text.substr(text.size() - keep);
}

void EditionScanner::scan(std::string_view text) {
  for (size_t at = text.find(stem_); at != std::string_view::npos; at = text.find(stem_, at + 1)) {
    auto rest = text.substr(at + stem_.size());
    if (rest.size() < kSuffix || !is_dated_suffix(rest.substr(0, kSuffix))) continue;
    std::string date(rest.substr(1, 7));
    if (!newest_ || date > *newest_) newest_ = std::move(date);
  }
}

std::optional<std::string> _newest_edition(std::string_view text, std::string_view stem) {
  EditionScanner s{std::string(stem)};
  s.feed(text);
  return s.newest();
}

std::string resolve_download_url(const schema::ZimCatalogEntry& entry, std::chrono::milliseconds timeout) {
  return resolve_with(entry, timeout, nullptr);
}

struct EditionResolver::State {
  State(size_t threads, std::chrono::milliseconds t) : pool(threads), timeout(t) {}
  boost::asio::thread_pool pool;
  std::chrono::milliseconds timeout;
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  // Entry id -> the callers waiting for its fetch in flight.
  std::map<std::string, std::vector<std::function<void(std::string)>>> waiting;
};

EditionResolver::EditionResolver(size_t threads, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(threads, timeout)) {}

EditionResolver::~EditionResolver() {
  state_->cancel.store(true);
  state_->pool.join();
}

void EditionResolver::resolve(const schema::ZimCatalogEntry& entry, std::function<void(std::string)> done) {
  {
    std::lock_guard lock(state_->mutex);
    auto& waiters = state_->waiting[entry.id];
    waiters.push_back(std::move(done));
    if (waiters.size() > 1) return;  // its fetch is on the way
  }
  boost::asio::post(state_->pool, [state = state_.get(), entry] {
    auto url = resolve_with(entry, state->timeout, &state->cancel);
    std::vector<std::function<void(std::string)>> waiters;
    {
      std::lock_guard lock(state->mutex);
      waiters = std::move(state->waiting[entry.id]);
      state->waiting.erase(entry.id);
    }
    for (auto& w : waiters) w(url);
  });
}

}  // namespace hm::kb
