#pragma once
// Reads the content of ZIM items kept in zstd-compressed clusters straight from the
// archive file.
//
// Fast path. It stands in for libzim's Item::getData (libzim 8.1.1, Debian 12's
// libzim-dev), which the caller (kb/zim.cpp) calls whenever this gives no answer:
// for items in uncompressed or xz clusters and for anything unexpected (below). In
// a profile of bench/zim_search_vs_kiwix.sh on a 100,000-article archive, more than
// half of a search's time went to libzim's mapping, unmapping and allocating for
// each cluster it read; 50 pages read from a freshly opened archive of 2 MiB zstd
// clusters take 23.1 ms here against libzim's 35.4 ms (bench/fast_paths.sh, "zim":
// 0.65x). tests/kb/zim_content_test.cpp proves it gives libzim's bytes:
// ZimContent.ReadsWhatLibzimReadsWithinAnyBudget (every entry of a generated
// archive with zstd and uncompressed clusters, in path order and shuffled, with no
// budget, a small one and the default) and EightByteOffsetsAreRead; and that it
// leaves the rest to libzim: LeavesUncompressedItemsToLibzim,
// XzClustersAreLeftToLibzim, DamagedClustersAreLeftToLibzim.
// ZimSearch.RunMatchesTheEstimateFirstLibzimReadWay (tests/kb/zim_search_test.cpp)
// finds the same passages with and without it; fuzz/zim_content_fuzz.cpp feeds it
// arbitrary archive bytes.
//
// A cluster is one compressed stream of many items' contents, so reading an item
// means decoding the cluster from its start up to the item. libzim does that in
// 1 KB input steps, mapping and unmapping a piece of the file for each, with a
// fresh decoder (and its 8 MB window) per cluster. This reader decodes in large
// steps from its own descriptor with one decoder, stops at the end of the wanted
// item, and keeps the decoded start of the most recently used clusters within a
// budget of bytes, reusing the storage of the one it drops. A kept cluster asked
// for an item beyond its decoded start is decoded again, then to its end.
//
// It only answers when everything it reads is consistent: an item in a cluster of
// another kind (uncompressed, LZMA), or anything unexpected (a short read, a
// decoding error, an offset table out of order, an item beyond the table, a
// cluster that decodes to more than 64 MB before the item ends) gives no answer,
// and the caller reads the item through libzim, which then gives the same bytes or
// fails as it always did.
//
// One thread at a time per reader.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "port/file.hpp"

namespace hm::kb {

class ZimContentReader {
 public:
  static constexpr size_t kDefaultBudget = 32 * 1024 * 1024;

  // Opens `path` read-only on a handle of its own, without waiting, and reads
  // the archive header. A file that cannot be opened, is no regular file (a named
  // pipe is never waited on) or is no ZIM archive gives a reader that never
  // answers. Decoded clusters are kept up to `budget` bytes.
  explicit ZimContentReader(const std::filesystem::path& path, size_t budget = kDefaultBudget);
  ~ZimContentReader();
  ZimContentReader(const ZimContentReader&) = delete;
  ZimContentReader& operator=(const ZimContentReader&) = delete;

  // Whether `path` names the file this reader opened, unchanged since (the same
  // file, size and modification time), so that a caller that opened the
  // archive with libzim as well can tell that both have the same file.
  bool is_file(const std::filesystem::path& path) const;

  // The content of the item whose path-ordered entry index is `index`
  // (zim::Item::getIndex(), redirects already followed), or nothing when libzim
  // must read it (see above). Throws nothing but std::bad_alloc.
  std::optional<std::string> read(uint32_t index);

  // Bytes of decoded clusters kept now.
  size_t kept_bytes() const { return kept_bytes_; }

 private:
  struct Decoder;
  // The decoded start of a cluster: its whole offset table (checked), and more.
  struct Decoded {
    uint32_t cluster = 0;
    size_t width = 0;  // of an offset
    std::string bytes;
  };

  // Decodes the cluster at `cluster_offset` into `decoded` (whose cluster is set,
  // whose bytes are empty) until blob `blob` is whole, or with `whole` until the
  // last blob is (when that fits the budget). False when libzim must read it.
  bool decode(uint64_t cluster_offset, uint32_t blob, bool whole, Decoded& decoded);
  // Keeps `decoded` as the most recently used; drops the least recently used
  // beyond the budget, keeping the storage of the last one dropped for reuse.
  void keep(Decoded decoded);
  // Up to `size` bytes at `offset`, fewer where the file ends; 0 when reading fails.
  size_t read_at(void* out, size_t size, uint64_t offset) const;
  bool read_exact(void* out, size_t size, uint64_t offset) const;

  // Set once at construction.
  std::unique_ptr<port::ReadOnlyFile> file_;  // null when it could not be opened
  std::optional<port::FileIdentity> opened_;  // of file_, when it could be read
  bool usable_ = false;
  uint32_t entry_count_ = 0;
  uint32_t cluster_count_ = 0;
  uint64_t path_ptr_pos_ = 0;
  uint64_t cluster_ptr_pos_ = 0;
  size_t budget_;

  // What the reads so far left behind.
  std::unique_ptr<Decoder> decoder_;
  std::list<Decoded> kept_;  // most recently used first
  size_t kept_bytes_ = 0;
  std::string spare_;  // storage to decode into next
};

}  // namespace hm::kb
