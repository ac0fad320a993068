#include "kb/zim.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <gumbo.h>
#include <utf8proc.h>
#include <xapian.h>
#include <zim/archive.h>
#include <zim/blob.h>
#include <zim/item.h>
#include <zim/search.h>

#include "base/mutex.hpp"
#include "config.hpp"
#include "kb/zim_content.hpp"
#include "kb/zim_internal.hpp"
#include "port/data_file.hpp"
#include "port/environment.hpp"
#include "port/file.hpp"
#include "port/path_order.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hm::kb {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMb = 1000000;
constexpr int64_t kGb = 1000000000;

std::vector<schema::ZimCatalogEntry> catalog(std::string_view kiwix_url) {
  std::string base(kiwix_url.empty() ? kDefaultKiwixUrl : kiwix_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {
        {"wikipedia_en_simple", "Simple English Wikipedia (no images)",
         "Plain-language Wikipedia. Small and broadly useful \u2014 recommended.", 350 * kMb,
         base + "/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim", "wikipedia_en_simple_all_nopic.zim"},
        {"wikipedia_en_medicine", "English Wikipedia \u2014 Medicine (no images)",
         "Health and first-aid focused subset of Wikipedia.", 2 * kGb,
         base + "/zim/wikipedia/wikipedia_en_medicine_nopic_2026-04.zim", "wikipedia_en_medicine_nopic.zim"},
  };
}

// Sorted, so that membership is a binary search; checked below.
constexpr std::array<std::string_view, 51> kStopWords = {
    "a",    "about", "an",   "and",   "are",   "as",   "at",    "be",     "but",  "by",   "can",
    "could", "did",  "do",   "does",  "for",   "from", "how",   "i",      "if",   "in",   "into",
    "is",   "it",    "me",   "my",    "of",    "on",   "or",    "should", "so",   "than", "that",
    "the",  "then",  "these", "this", "those", "to",   "we",    "what",   "when", "where", "which",
    "who",  "why",   "will", "with",  "would", "you",  "your",
};
static_assert(std::ranges::is_sorted(kStopWords));
static_assert(std::ranges::adjacent_find(kStopWords) == kStopWords.end());

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = config::get_logger("hollowmere_ai.kb.zim");
  return log;
}

// Whether the file name `name` (UTF-8) is an archive's: it ends in ".zim", in any
// letter case where the file system does not tell cases apart.
bool is_archive_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".zim";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view end = name.substr(name.size() - kSuffix.size());
  return port::kCaseBlindNames ? text::lower(end) == kSuffix : end == kSuffix;
}

// Names (UTF-8) of the entries directly inside `folder` that are archives', in the
// order in which the platform's file system sorts names (port/path_order.hpp: by
// code point, on Windows without regard to letter case). A folder that cannot be
// read gives none.
std::vector<std::string> installed_archive_names(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    fs::path name = it->path().filename();
    if (is_archive_name(port::path_to_utf8(name))) found.push_back(std::move(name));
  }
  if (ec) return {};
  std::ranges::sort(found, port::PathOrder());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (const auto& name : found) names.push_back(port::path_to_utf8(name));
  return names;
}

// The length of the file (or whatever stands) at `path`, following links; a
// directory that happens to match the name pattern still has a size, and is then
// reported as unreadable by the archive step.
int64_t entry_size(const fs::path& path) {
  try {
    return static_cast<int64_t>(port::identity_of(path).size);
  } catch (const fs::filesystem_error& e) {
    throw fs::filesystem_error("cannot read the size of a ZIM archive", path, e.code());
  }
}

// `path`, once it is known to name a regular file. Anything else that carries an
// archive's name (a named pipe, above all, which libzim would wait on for good
// before it reads a byte) is an archive that cannot be read.
const fs::path& archive_file(const fs::path& path) {
  if (!port::is_regular_file(path)) {
    throw fs::filesystem_error("not a readable ZIM archive", path, std::make_error_code(std::errc::invalid_argument));
  }
  return path;
}

bool has_fulltext_index(const zim::Archive& archive) {
  try {
    return archive.hasFulltextIndex();
  } catch (...) {
    // Opening the index is Xapian's work, whose failures are no std::exception and
    // pass through libzim as they are.
    return false;
  }
}

// An archive opened for searching, with its searcher once one is made.
struct HeldArchive {
  explicit HeldArchive(const fs::path& path)
      : content(archive_file(path)),
        archive(port::path_to_utf8(path)),  // libzim takes UTF-8 names on every platform
        has_fulltext(has_fulltext_index(archive)),
        direct(content.is_file(path)) {}

  // Declared first: the reader opens the file before libzim does, see `direct`.
  ZimContentReader content GUARDED_BY(search_lock);

  // Set once at construction.
  const zim::Archive archive;  // thread-safe for reading
  const bool has_fulltext;
  // Whether item content may be read through `content`: the path still names the
  // file that the reader opened before libzim opened the path, so both have the
  // same file. Otherwise it was replaced meanwhile; libzim reads everything, and
  // the next search sees another identity and reopens.
  const bool direct;

  // Also held for every search made with the searcher and the reader: a Xapian
  // database serves one thread at a time.
  port::Mutex search_lock;
  std::optional<zim::Searcher> searcher GUARDED_BY(search_lock);
};


// Appends text pieces with white space collapsed, stopping at `limit` code points.
class SnippetBuilder {
 public:
  explicit SnippetBuilder(size_t limit) : limit_(limit) {}

  bool full() const { return count_ >= limit_; }

  // A piece boundary is a blank between pieces.
  void add_piece(std::string_view piece) {
    if (full()) return;
    pending_space_ = pending_space_ || started_;
    for (size_t i = 0; i < piece.size() && !full();) {
      uint32_t cp;
      size_t len = text::decode_utf8(piece, i, cp);
      if (len == 0) len = 1;  // the input was sanitised; cp is U+FFFD otherwise
      if (text::is_white_space(cp)) {
        pending_space_ = started_;
      } else {
        if (pending_space_) {
          out_ += ' ';
          ++count_;
          pending_space_ = false;
          if (full()) break;
        }
        text::append_utf8(out_, cp);
        ++count_;
        started_ = true;
      }
      i += len;
    }
  }

  // A blank is only written when a character follows it, so the text ends with one
  // only when the limit falls right after it, as cutting the collapsed text would.
  std::string take() { return std::move(out_); }

 private:
  size_t limit_;
  size_t count_ = 0;
  bool started_ = false;
  bool pending_space_ = false;
  std::string out_;
};

const GumboNode* find_body(const GumboNode* root) {
  if (!root || root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& children = root->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
  }
  return nullptr;
}

bool inside_table(const GumboNode* node) {
  for (const GumboNode* p = node->parent; p; p = p->parent) {
    if (p->type == GUMBO_NODE_ELEMENT && p->v.element.tag == GUMBO_TAG_TABLE) return true;
  }
  return false;
}

// Walks the body's text in document order until the snippet is full. Returns the
// source offset just past the text node that filled it, or 0 when it never filled
// or when later input could still put text before it: text that turns up inside a
// table but outside its cells is moved in front of the table.
size_t collect_text(const GumboNode* body, SnippetBuilder& snippet) {
  // Iterative walk: archive content may nest deeper than the stack allows.
  std::vector<const GumboNode*> stack{body};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        snippet.add_piece(node->v.text.text);
        if (snippet.full()) {
          return inside_table(node) ? 0 : node->v.text.start_pos.offset + node->v.text.original_text.length;
        }
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || node->type == GUMBO_NODE_TEMPLATE) break;
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

struct SnippetResult {
  std::string text;
  size_t filled_at = 0;  // see collect_text
};

SnippetResult snippet_of(std::string_view html, size_t limit) {
  // gumbo wants UTF-8; archive content is not guaranteed to be.
  const std::string page = text::sanitize_utf8(html);
  auto destroy = [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); };
  std::unique_ptr<GumboOutput, decltype(destroy)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size()), destroy);
  if (!output) return {};
  SnippetBuilder snippet(limit);
  size_t filled_at = 0;
  if (const GumboNode* body = find_body(output->root)) filled_at = collect_text(body, snippet);
  return {snippet.take(), filled_at};
}

// A snippet taken from a prefix of the document equals the whole document's when
// the text node that filled it ends this far before the cut (and is not inside a
// table, see collect_text): the parser has then read a complete tag after it, and
// what follows is only ever placed after it. Closer to the cut, the node (or a
// character reference, a tag, a UTF-8 sequence) may have been cut short, so a
// longer prefix is read.
constexpr size_t kSnippetCutMargin = 1024;
constexpr size_t kSnippetFirstPrefix = 16 * 1024;

// libzim's estimate of a search's matches checks at least this many documents, so
// it is exact below it and at least this large above it: up to this k, the smaller
// of k and the estimate is the number of results a search for k gives, and the
// estimate (a second run of the query) is not needed.
constexpr int kEstimateChecksAtLeast = 10;

std::runtime_error xapian_failure(const Xapian::Error& e) {
  return std::runtime_error("Xapian " + std::string(e.get_type()) + ": " + e.get_msg());
}

}  // namespace

// The archives kept open between searches, by path. Opening an archive reads its
// header and directory, and its first search opens the Xapian index: kept open,
// its content reader also keeps recently decoded clusters, which a follow-up
// question often hits.
class ZimArchives::Open {
 public:
  // The open archive of the file at `path`, reopened when the file's identity
  // changed. Throws when it cannot be opened; a failure is never kept.
  std::shared_ptr<HeldArchive> get(const fs::path& path) {
    const auto id = port::identity_of(path);
    {
      port::MutexLock guard(mutex_);
      auto it = open_.find(path);
      if (it != open_.end() && it->second.id == id) return it->second.held;
    }
    auto held = std::make_shared<HeldArchive>(path);  // slow: not under the lock
    port::MutexLock guard(mutex_);
    open_[path] = {id, held};
    return held;
  }

  // Closes the archives of `folder` whose names are not in `names`.
  void keep_only(const fs::path& folder, const std::vector<std::string>& names) {
    const fs::path base = (folder / "x").parent_path();  // as search() joins the names to it
    port::MutexLock guard(mutex_);
    std::erase_if(open_, [&](const auto& item) {
      const fs::path& p = item.first;
      return p.parent_path() == base && std::ranges::find(names, port::path_to_utf8(p.filename())) == names.end();
    });
  }

 private:
  struct Slot {
    port::FileIdentity id;
    std::shared_ptr<HeldArchive> held;
  };
  port::Mutex mutex_;
  std::map<fs::path, Slot> open_ GUARDED_BY(mutex_);
};

ZimArchives::ZimArchives() : open_(std::make_unique<Open>()) {}
ZimArchives::~ZimArchives() = default;

std::vector<schema::ZimCatalogEntry> get_zim_catalog(std::string_view kiwix_url) { return catalog(kiwix_url); }

std::optional<schema::ZimCatalogEntry> get_zim_entry(std::string_view kiwix_url, std::string_view zim_id) {
  for (auto& entry : catalog(kiwix_url)) {
    if (entry.id == zim_id) return entry;
  }
  return std::nullopt;
}

fs::path zim_path(const fs::path& folder, std::string_view filename) { return folder / port::path_from_utf8(filename); }


std::vector<schema::ZimSource> list_installed_zims(const fs::path& folder) {
  std::vector<schema::ZimSource> out;
  for (const auto& name : installed_archive_names(folder)) {
    const fs::path path = folder / port::path_from_utf8(name);
    schema::ZimSource source;
    source.filename = name;
    source.size_bytes = entry_size(path);
    try {
      zim::Archive archive(port::path_to_utf8(archive_file(path)));
      source.article_count = static_cast<int64_t>(archive.getArticleCount());
      source.has_fulltext = has_fulltext_index(archive);
      source.title = detail::metadata(archive, "Title");
    } catch (...) {
      // libzim's failures, and Xapian's that pass through it (no std::exception).
      config::log_failure(*logger(), "Could not read ZIM " + name, spdlog::level::warn);
    }
    out.push_back(std::move(source));
  }
  return out;
}

std::optional<std::string> detail::metadata(const zim::Archive& archive, const std::string& key) {
  try {
    return text::sanitize_utf8(archive.getMetadata(key));
  } catch (const std::exception&) {
    return std::nullopt;  // no such entry, or one that cannot be read
  }
}

std::vector<schema::Source> ZimArchives::search(const fs::path& folder, std::string_view query, int k) {
  if (k <= 0) return {};
  std::vector<schema::Source> result;
  const auto names = installed_archive_names(folder);
  open_->keep_only(folder, names);
  for (const auto& name : names) {
    try {
      auto found = search_one(folder / port::path_from_utf8(name), query, k);
      std::ranges::move(found, std::back_inserter(result));
    } catch (...) {
      // libzim's failures, and Xapian's that pass through it (no std::exception).
      config::log_failure(*logger(), "ZIM search failed for " + name);
    }
  }
  if (result.size() > static_cast<size_t>(k)) result.resize(static_cast<size_t>(k));
  return result;
}

std::vector<std::string> detail::significant_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string run;
  auto end_run = [&] {
    if (run.size() > 2 && !std::ranges::binary_search(kStopWords, std::string_view(run))) terms.push_back(run);
    run.clear();
  };
  for (size_t i = 0; i < query.size();) {
    uint32_t cp;
    size_t len = text::decode_utf8(query, i, cp);
    if (len == 0) len = 1;
    i += len;
    // Full lower-casing differs from the simple mapping only for U+0130, which
    // becomes "i" followed by U+0307 (a separator here).
    if (cp == 0x130) {
      run += 'i';
      end_run();
      continue;
    }
    auto lower = static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      run += static_cast<char>(lower);
    } else {
      end_run();
    }
  }
  end_run();
  return terms;
}

std::vector<schema::Source> ZimArchives::search_one(const fs::path& path, std::string_view query, int k) {
  try {
    const auto held = open_->get(path);
    if (!held->has_fulltext) return {};
    // A Xapian database serves one thread at a time.
    port::MutexLock guard(held->search_lock);
    ZimContentReader* content = held->direct ? &held->content : nullptr;
    if (!held->searcher) held->searcher.emplace(held->archive);
    zim::Searcher& searcher = *held->searcher;
    const zim::Archive& archive = held->archive;
    const auto terms = detail::significant_terms(query);

    std::string precise;
    if (terms.empty()) {
      precise = query;
    } else {
      for (const auto& term : terms) {
        if (!precise.empty()) precise += ' ';
        precise += term;
      }
    }
    auto found = detail::run_query(searcher, archive, precise, k, content);
    if (found.size() >= static_cast<size_t>(k)) return found;

    std::unordered_set<std::string> seen;
    for (const auto& passage : found) seen.insert(passage.locator);
    for (const auto& term : terms) {
      for (auto& passage : detail::run_query(searcher, archive, term, k, content)) {
        if (!seen.insert(passage.locator).second) continue;
        found.push_back(std::move(passage));
        if (found.size() >= static_cast<size_t>(k)) return found;
      }
    }
    return found;
  } catch (const Xapian::Error& e) {
    // Xapian's errors are no std::exception; give the caller one it can report.
    throw xapian_failure(e);
  }
}

std::vector<schema::Source> detail::run_query(zim::Searcher& searcher, const zim::Archive& archive,
                                              std::string_view query, int k, ZimContentReader* content) {
  if (text::is_blank(query)) return {};
  zim::Search search = searcher.search(zim::Query(std::string(query)));
  const int count = k > kEstimateChecksAtLeast ? std::min(k, search.getEstimatedMatches()) : k;
  if (count <= 0) return {};

  std::vector<schema::Source> passages;
  const zim::SearchResultSet results = search.getResults(0, count);
  for (auto it = results.begin(); it != results.end(); ++it) {
    schema::Source passage;
    passage.origin = "wikipedia";
    passage.locator = it.getPath();
    const zim::Entry entry = archive.getEntryByPath(passage.locator);
    passage.title = entry.getTitle();
    const zim::Item item = entry.getItem(true);
    if (auto direct = content ? content->read(item.getIndex()) : std::nullopt) {
      passage.snippet = detail::snippet(*direct);
    } else {
      const zim::Blob blob = item.getData();
      passage.snippet = detail::snippet(std::string_view(blob.data(), blob.size()));
    }
    passages.push_back(std::move(passage));
  }
  return passages;
}

std::string detail::snippet(std::string_view html, size_t limit) { return snippet(html, limit, kSnippetFirstPrefix); }

std::string detail::snippet(std::string_view html, size_t limit, size_t first_prefix) {
  try {
    for (size_t prefix = std::max<size_t>(first_prefix, 1); prefix < html.size(); prefix *= 4) {
      auto part = snippet_of(html.substr(0, prefix), limit);
      // Sanitising may lengthen the prefix (3 bytes per invalid byte): the margin is
      // taken in the parsed text's offsets, which are never shorter.
      if (part.filled_at != 0 && part.filled_at + kSnippetCutMargin <= prefix) return std::move(part.text);
    }
    return snippet_of(html, limit).text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace hm::kb
