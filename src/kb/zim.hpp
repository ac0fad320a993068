#pragma once
// The ZIM library and its full-text search.
//
// Library: the constant catalog of downloadable archives, where an archive is stored,
// and the archives present in the ZIM folder (get_paths().zims) with their metadata.
// Search: passages for a question from every installed archive, through the
// full-text index each archive carries. Every call lists the folder afresh. An
// archive stays open between searches while its file keeps its identity (device,
// inode, size, modification time): a file that is added, removed, replaced or
// changed is seen by the next search exactly as if every archive were reopened, and
// an archive that fails to open is tried again (and logged again) by every search.
// An open archive keeps its recently decoded page clusters, up to
// ZimContentReader::DEFAULT_BUDGET bytes (see kb/zim_content.hpp).
// Logs as "hollowmere_ai.kb.zim".
// All functions are safe to call from several threads at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/common.hpp"
#include "schemas/kb.hpp"

namespace zim {
class Archive;
class Searcher;
}  // namespace zim

namespace hm::kb {

class ZimContentReader;

inline constexpr std::string_view KIWIX_URL_ENV = "BRACKEN_KIWIX_URL";
inline constexpr std::string_view DEFAULT_KIWIX_URL = "https://download.kiwix.org";

// The two downloadable archives, in catalog order. Their pinned addresses are built
// on the base address in BRACKEN_KIWIX_URL (default DEFAULT_KIWIX_URL), read once
// when the process starts.
extern const std::vector<schema::ZimCatalogEntry>& ZIM_CATALOG;

// A new copy of ZIM_CATALOG.
std::vector<schema::ZimCatalogEntry> get_zim_catalog();

// The first catalog entry whose id equals `zim_id` exactly (case-sensitive).
std::optional<schema::ZimCatalogEntry> get_zim_entry(std::string_view zim_id);

// get_paths().zims / filename. Callers pass catalog file names only.
std::filesystem::path zim_path(std::string_view filename);

// One record per entry directly inside the ZIM folder whose name ends in ".zim"
// (case-sensitive; ".zim.part" files never match), sorted by name bytewise. A missing
// or unreadable folder gives no records. Throws std::filesystem::filesystem_error
// when the size of a listed entry cannot be read. An archive that cannot be opened
// or read logs the warning "Could not read ZIM <name>" and keeps what was read
// before the failure (article_count, then has_fulltext, then title).
std::vector<schema::ZimSource> list_installed_zims();
// The same for an explicit folder.
std::vector<schema::ZimSource> list_installed_zims(const std::filesystem::path& folder);

// Metadata `key` of an open archive decoded as UTF-8 (invalid sequences become
// U+FFFD), or nothing when it is missing or cannot be read. Never throws.
std::optional<std::string> _metadata(const zim::Archive& archive, const std::string& key);

// At most k passages (origin "wikipedia", empty label, locator = entry path) for
// `query` from every installed archive, archives in name order, concatenated and
// cut to k. k <= 0 gives nothing and opens nothing. An archive that fails logs
// "ZIM search failed for <name>" at error level with its trace and adds nothing;
// an archive without a full-text index adds nothing silently. Throws only when
// something outside the per-archive step fails.
std::vector<schema::Source> search(std::string_view query, int k);
// The same for an explicit folder.
std::vector<schema::Source> search(const std::filesystem::path& folder, std::string_view query, int k);

// The significant words of `query` in order, repetitions kept: the maximal runs of
// ASCII a-z and 0-9 in its full Unicode lower-casing that are longer than two
// characters and not stop words.
std::vector<std::string> _significant_terms(std::string_view query);

// At most k passages from the archive at `path` (opened, or kept open, as for
// search): one precise query (the significant
// terms joined by blanks, or `query` unchanged when there are none), then, while
// fewer than k were found, one query per term adding the passages whose paths were
// not seen yet. Nothing for an archive without a full-text index. Throws on any
// failure of the archive.
std::vector<schema::Source> _search_one(const std::filesystem::path& path, std::string_view query, int k);

// The passages of the first min(k, estimated matches) results of one full-text
// query, in ranking order. A query that is blank after trimming searches nothing.
// Item content is read through `content` (which must have the archive's file
// open) where it can, else through libzim; the bytes are the same.
std::vector<schema::Source> _run(zim::Searcher& searcher, const zim::Archive& archive, std::string_view query,
                                 int k, ZimContentReader* content = nullptr);

// The first `limit` code points of the text of an HTML document (its body's text
// nodes outside script, style and template, joined by one blank) with every run of
// white space collapsed to one blank and none at either end. Never throws.
//
// Only as much of the document is parsed as the snippet needs: prefixes of
// `first_prefix` bytes, then four times as many, and so on, until a prefix holds
// the whole snippet well before its end (or the whole document is read). The result
// is the same as parsing the whole document.
std::string _snippet(std::string_view html, size_t limit = 400);
std::string _snippet(std::string_view html, size_t limit, size_t first_prefix);

}  // namespace hm::kb
