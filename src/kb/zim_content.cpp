#include "kb/zim_content.hpp"

#include <algorithm>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <zstd.h>

namespace hm::kb {
namespace {

// The archive format: a fixed header, a table of 8-byte dirent offsets in path
// order, a table of 8-byte cluster offsets; a dirent starts with its MIME type
// index, and for content the cluster and blob numbers at bytes 8 and 12; a cluster
// starts with one byte naming its compression (low four bits) and the width of its
// blob offsets (bit 4 set: 8 bytes, else 4), followed by the (compressed) table of
// blob offsets counted from the table's start, then the blobs.
constexpr uint32_t kZimMagic = 72173914;
constexpr size_t kHeaderSize = 80;
constexpr uint16_t kFirstSpecialMime = 0xfffd;  // redirect, link target, deleted
constexpr uint8_t kZstdCluster = 5;
constexpr uint8_t kExtendedCluster = 0x10;

// Input is read in steps this large: big enough that reading costs little beside
// decoding, small enough that an item near a cluster's start reads little beyond.
constexpr size_t kInputStep = 64 * 1024;

// A cluster whose offset table or wanted blob reaches further is left to libzim:
// real clusters hold a few MB, and a damaged table must not make this reader
// decode (and hold) without bound.
constexpr uint64_t kMostDecoded = 64 * 1024 * 1024;

uint64_t little_endian(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i > 0; --i) v = v << 8 | p[i - 1];
  return v;
}

// [begin, end) of blob `blob` in a decoded cluster start that holds the whole
// offset table, or nothing when the table has no such blob.
std::optional<std::pair<uint64_t, uint64_t>> blob_range(const std::string& bytes, size_t width, uint32_t blob) {
  const auto* table = reinterpret_cast<const unsigned char*>(bytes.data());
  if (little_endian(table, width) / width < uint64_t{blob} + 2) return std::nullopt;
  return std::pair{little_endian(table + uint64_t{blob} * width, width),
                   little_endian(table + (uint64_t{blob} + 1) * width, width)};
}

}  // namespace

struct ZimContentReader::Decoder {
  Decoder() : context(ZSTD_createDCtx()) {
    if (!context) throw std::bad_alloc();
  }
  ~Decoder() { ZSTD_freeDCtx(context); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ZSTD_DCtx* context;
  std::vector<unsigned char> input = std::vector<unsigned char>(kInputStep);
  std::vector<char> output = std::vector<char>(ZSTD_DStreamOutSize());
};

ZimContentReader::ZimContentReader(const std::filesystem::path& path, size_t budget) : budget_(budget) {
  try {
    // Opened without waiting: a named pipe put in the archive's place would
    // otherwise hold this thread until something wrote to it.
    file_ = std::make_unique<port::ReadOnlyFile>(path);
    opened_ = file_->identity();
    if (!file_->is_regular()) return;
  } catch (const std::system_error&) {
    return;
  }

  unsigned char header[kHeaderSize];
  if (!read_exact(header, sizeof header, 0)) return;
  const auto major = little_endian(header + 4, 2);
  if (little_endian(header, 4) != kZimMagic || (major != 5 && major != 6)) return;
  entry_count_ = static_cast<uint32_t>(little_endian(header + 24, 4));
  cluster_count_ = static_cast<uint32_t>(little_endian(header + 28, 4));
  path_ptr_pos_ = little_endian(header + 32, 8);
  cluster_ptr_pos_ = little_endian(header + 48, 8);
  usable_ = true;
}

ZimContentReader::~ZimContentReader() = default;

bool ZimContentReader::is_file(const std::filesystem::path& path) const {
  if (!opened_) return false;
  try {
    return port::identity_of(path) == *opened_;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

size_t ZimContentReader::read_at(void* out, size_t size, uint64_t offset) const {
  try {
    return file_->read_at(offset, static_cast<char*>(out), size);
  } catch (const std::system_error&) {
    return 0;
  }
}

bool ZimContentReader::read_exact(void* out, size_t size, uint64_t offset) const {
  return read_at(out, size, offset) == size;
}

std::optional<std::string> ZimContentReader::read(uint32_t index) {
  if (!usable_ || index >= entry_count_) return std::nullopt;
  unsigned char pointer[8];
  if (!read_exact(pointer, sizeof pointer, path_ptr_pos_ + uint64_t{8} * index)) return std::nullopt;
  unsigned char dirent[16];
  if (!read_exact(dirent, sizeof dirent, little_endian(pointer, 8))) return std::nullopt;
  if (little_endian(dirent, 2) >= kFirstSpecialMime) return std::nullopt;
  const auto cluster = static_cast<uint32_t>(little_endian(dirent + 8, 4));
  const auto blob = static_cast<uint32_t>(little_endian(dirent + 12, 4));
  if (cluster >= cluster_count_) return std::nullopt;

  Decoded decoded;
  bool whole = false;
  if (auto held = std::ranges::find(kept_, cluster, &Decoded::cluster); held != kept_.end()) {
    const auto range = blob_range(held->bytes, held->width, blob);
    if (!range) return std::nullopt;
    if (range->second <= held->bytes.size()) {
      kept_.splice(kept_.begin(), kept_, held);
      return held->bytes.substr(range->first, range->second - range->first);
    }
    // Decoded, but not as far: decoded again from the start, into its own storage,
    // and this time to its end, since its pages are being asked for.
    whole = true;
    kept_bytes_ -= held->bytes.capacity();
    decoded.bytes = std::move(held->bytes);
    kept_.erase(held);
  } else {
    decoded.bytes = std::move(spare_);
  }
  decoded.bytes.clear();
  decoded.cluster = cluster;

  if (!read_exact(pointer, sizeof pointer, cluster_ptr_pos_ + uint64_t{8} * cluster) ||
      !decode(little_endian(pointer, 8), blob, whole, decoded)) {
    spare_ = std::move(decoded.bytes);
    return std::nullopt;
  }
  const auto range = blob_range(decoded.bytes, decoded.width, blob);
  std::string content = decoded.bytes.substr(range->first, range->second - range->first);
  keep(std::move(decoded));
  return content;
}

void ZimContentReader::keep(Decoded decoded) {
  kept_bytes_ += decoded.bytes.capacity();
  kept_.push_front(std::move(decoded));
  while (kept_bytes_ > budget_ && !kept_.empty()) {
    kept_bytes_ -= kept_.back().bytes.capacity();
    spare_ = std::move(kept_.back().bytes);
    kept_.pop_back();
  }
}

bool ZimContentReader::decode(uint64_t cluster_offset, uint32_t blob, bool whole, Decoded& decoded) {
  unsigned char info;
  if (!read_exact(&info, 1, cluster_offset)) return false;
  if ((info & 0x0f) != kZstdCluster) return false;
  const size_t width = (info & kExtendedCluster) ? 8 : 4;
  decoded.width = width;
  std::string& bytes = decoded.bytes;

  if (!decoder_) decoder_ = std::make_unique<Decoder>();
  Decoder& d = *decoder_;
  if (ZSTD_isError(ZSTD_DCtx_reset(d.context, ZSTD_reset_session_only))) return false;

  uint64_t next_input = cluster_offset + 1;
  ZSTD_inBuffer in{d.input.data(), 0, 0};
  // Where to stop: the end of the blob (or of the last blob), once the whole table
  // is decoded and checked.
  std::optional<uint64_t> end;
  while (!end || bytes.size() < *end) {
    if (in.pos == in.size) {
      const size_t n = read_at(d.input.data(), d.input.size(), next_input);
      if (n == 0) return false;  // the file ends before the blob does, or reading fails
      next_input += n;
      in = {d.input.data(), n, 0};
    }
    ZSTD_outBuffer out{d.output.data(), d.output.size(), 0};
    const size_t in_before = in.pos;
    // A return of 0 ends a frame; the stream may go on with another, as libzim
    // reads it.
    if (ZSTD_isError(ZSTD_decompressStream(d.context, &out, &in))) return false;
    if (out.pos == 0 && in.pos == in_before && in.pos < in.size) return false;  // no progress
    bytes.append(d.output.data(), out.pos);
    if (end || bytes.size() < width) continue;

    const auto* table = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint64_t table_size = little_endian(table, width);
    if (table_size / width < uint64_t{blob} + 2 || table_size > kMostDecoded) return false;
    if (bytes.size() < table_size) continue;
    // libzim checks the whole table when it first reads the cluster.
    for (uint64_t i = 1, previous = table_size; i < table_size / width; ++i) {
      const uint64_t offset = little_endian(table + i * width, width);
      if (offset < previous) return false;
      previous = offset;
    }
    end = blob_range(bytes, width, blob)->second;
    if (*end > kMostDecoded) return false;
    const uint64_t last = little_endian(table + (table_size / width - 1) * width, width);
    if (whole && last <= std::min<uint64_t>(kMostDecoded, budget_)) end = last;
    bytes.reserve(*end + d.output.size());  // kept storage counts against the budget: no doubling
  }
  return true;
}

}  // namespace hm::kb
