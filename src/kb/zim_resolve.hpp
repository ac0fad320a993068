#pragma once
// Newest-edition resolution of a catalog archive: the pinned address ends in a
// dated name ("<stem>_YYYY-MM.zim"); the download server's directory listing of
// that folder names the editions it holds, and the newest one is downloaded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "schemas/kb.hpp"

namespace hm::kb {

// Connecting, and each wait for the next bytes of the listing, give up after this.
inline constexpr std::chrono::seconds kListingTimeout{15};

// The address to download `entry` from: the newest edition named in the listing of
// the pinned address's folder, or the pinned `url` itself when the pinned name is
// not dated (no request is made), when the listing names no edition, or when the
// listing cannot be fetched (logs the warning "Could not resolve latest ZIM for
// <id> (<reason>); using pinned URL" on "hollowmere_ai.kb.zim"). Never throws.
// Blocks on the network (follows redirects; a final status outside 2xx is a
// failure): call it off the event loop.
std::string resolve_download_url(const schema::ZimCatalogEntry& entry,
                                 std::chrono::milliseconds timeout = kListingTimeout);

// Runs resolve_download_url off the event loop on a few threads of its own: at most
// `threads` listings are fetched at once, and a request for an entry whose listing
// is being fetched waits for that same fetch instead of starting another. So a
// flood of download requests costs neither threads nor connections.
//
// Destruction cancels the fetches in flight (their callers get the pinned address)
// and waits for the threads; callbacks still queued then run before it returns.
class EditionResolver {
 public:
  explicit EditionResolver(size_t threads = 2, std::chrono::milliseconds timeout = kListingTimeout);
  ~EditionResolver();
  EditionResolver(const EditionResolver&) = delete;
  EditionResolver& operator=(const EditionResolver&) = delete;

  // Calls `done` exactly once with the address to download `entry` from, on one of
  // the resolver's threads; `done` must not throw. Never blocks on the network.
  void resolve(const schema::ZimCatalogEntry& entry, std::function<void(std::string)> done);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Scans text for "<stem>_YYYY-MM.zim" at any position, fed in pieces of any size
// (an occurrence may span pieces); remembers the greatest YYYY-MM seen, by text
// order. Keeps only a stem-sized tail between pieces.
class EditionScanner {
 public:
  explicit EditionScanner(std::string stem) : stem_(std::move(stem)) {}
  void feed(std::string_view piece);
  const std::optional<std::string>& newest() const { return newest_; }

 private:
  void scan(std::string_view text);
  std::string stem_;
  std::string carry_;
  std::optional<std::string> newest_;
};

namespace detail {

// The pinned address split for resolution: the listing address (the folder part
// with its trailing "/") and the stem of the dated name. Nothing when the address
// holds no "/" or its last segment is not, in full, a stem of at least one
// character, "_", four digits, "-", two digits and ".zim".
struct DatedName {
  std::string listing;
  std::string stem;
};
std::optional<DatedName> dated_name(std::string_view url);

// The greatest edition date of `stem` in `text`, or nothing.
std::optional<std::string> newest_edition(std::string_view text, std::string_view stem);

}  // namespace detail
}  // namespace hm::kb
