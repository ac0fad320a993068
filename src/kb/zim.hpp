#pragma once
// The ZIM library and its full-text search.
//
// Library: the constant catalog of downloadable archives, where an archive is stored,
// and the archives present in a ZIM folder with their metadata.
// Search: passages for a question from every installed archive, through the
// full-text index each archive carries. Every call lists the folder afresh. An
// archive stays open between searches while its file keeps its identity (device,
// inode, size, modification time): a file that is added, removed, replaced or
// changed is seen by the next search exactly as if every archive were reopened, and
// an archive that fails to open is tried again (and logged again) by every search.
// An open archive keeps its recently decoded page clusters, up to
// ZimContentReader::kDefaultBudget bytes (see kb/zim_content.hpp).
// Logs as "hollowmere_ai.kb.zim".
// All functions are safe to call from several threads at once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/common.hpp"
#include "schemas/kb.hpp"

namespace hm::kb {

inline constexpr std::string_view kDefaultKiwixUrl = "https://download.kiwix.org";

// The two downloadable archives, in catalog order. Their pinned addresses are built
// on `kiwix_url`, the base address of the download server (empty:
// kDefaultKiwixUrl; trailing slashes dropped).
std::vector<schema::ZimCatalogEntry> get_zim_catalog(std::string_view kiwix_url);

// The first entry of that catalog whose id equals `zim_id` exactly (case-sensitive).
std::optional<schema::ZimCatalogEntry> get_zim_entry(std::string_view kiwix_url, std::string_view zim_id);

// folder / filename. Callers pass catalog file names only.
std::filesystem::path zim_path(const std::filesystem::path& folder, std::string_view filename);

// One record per entry directly inside `folder` whose name ends in ".zim"
// (case-sensitive, except on Windows; ".zim.part" files never match), sorted by
// name as the platform's file system sorts them (port/path_order.hpp). A missing
// or unreadable folder gives no records. Throws std::filesystem::filesystem_error
// when the size of a listed entry cannot be read. An archive that cannot be opened
// or read logs the warning "Could not read ZIM <name>" and keeps what was read
// before the failure (article_count, then has_fulltext, then title).
std::vector<schema::ZimSource> list_installed_zims(const std::filesystem::path& folder);

// Archives kept open between searches, as said above. The service keeps one.
class ZimArchives {
 public:
  ZimArchives();
  ~ZimArchives();
  ZimArchives(const ZimArchives&) = delete;
  ZimArchives& operator=(const ZimArchives&) = delete;

  // At most k passages (origin "wikipedia", empty label, locator = entry path)
  // for `query` from every archive installed in `folder`, archives in name order,
  // concatenated and cut to k. k <= 0 gives nothing and opens nothing. An archive
  // that fails logs "ZIM search failed for <name>" at error level with its trace
  // and adds nothing; an archive without a full-text index adds nothing silently.
  // Throws only when something outside the per-archive step fails.
  std::vector<schema::Source> search(const std::filesystem::path& folder, std::string_view query, int k);

  // The part of one archive in search: at most k passages from the archive at
  // `path`: one precise query (the significant terms joined by blanks, or `query`
  // unchanged when there are none), then, while fewer than k were found, one query
  // per term adding the passages whose paths were not seen yet. Nothing for an
  // archive without a full-text index. Throws on any failure of the archive.
  std::vector<schema::Source> search_one(const std::filesystem::path& path, std::string_view query, int k);

 private:
  class Open;
  std::unique_ptr<Open> open_;
};

}  // namespace hm::kb
