/*
 * Identifies an image file held in memory, counts its pages, and measures or decodes a page on
 * request through leptonica. The constructor settles format and page count once; size() and
 * decode() pick their TIFF or single-image call from that. page_refusal() weighs a measured size
 * against what address_space_left() reports, so the order to keep is size(), page_refusal(), then
 * decode().
 */
#include "extract_helper/page_image.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include <leptonica/allheaders.h>

namespace hm::kb {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// leptonica reports every refusal on stderr; the helper reports through its answers.
void quiet_leptonica() {
  // The static initialiser runs once per process, so constructing further PageImages does not set
  // the severity again.
  static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
  (void)quiet;
}

const l_uint8* bytes(std::string_view data) { return reinterpret_cast<const l_uint8*>(data.data()); }

// Bytes of the image leptonica decodes: rows padded to 32-bit words, colour as 32
// bits per pixel; saturates instead of overflowing.
uint64_t decoded_bytes(uint64_t width, uint64_t height, int bits_per_sample, int samples) {
  const uint64_t depth = samples == 1 ? static_cast<uint64_t>(bits_per_sample > 0 ? bits_per_sample : 1) : 32;
  // A 1-bit row 100 pixels wide takes (100 + 31) / 32 * 4 = 16 bytes. The 128-bit type keeps width
  // * depth from wrapping before the result is clamped.
  const unsigned __int128 row = (static_cast<unsigned __int128>(width) * depth + 31) / 32 * 4;
  const unsigned __int128 all = row * height;
  return all > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(all);
}

}  // namespace

std::optional<std::string> page_refusal(uint64_t width, uint64_t height, uint64_t decoded, uint64_t memory_left) {
  if (width == 0 || height == 0) return "the page has no pixels";
  const unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  if (pixels > kMaxPagePixels) {
    return "the page has " + std::to_string(static_cast<uint64_t>(pixels / 1'000'000)) +
           " million pixels, more than a page may have";
  }
  // Summed in 128 bits, so a decoded size saturated at UINT64_MAX still exceeds every memory_left,
  // even the UINT64_MAX of a process without a limit, instead of wrapping to a small need.
  const unsigned __int128 need = decoded + pixels * kRecognitionBytesPerPixel;
  if (need > memory_left) {
    return "the page needs " + std::to_string(static_cast<uint64_t>(need / kMiB)) +
           " MiB to be read, more than is left";
  }
  return std::nullopt;
}

uint64_t address_space_left(uint64_t in_use) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  // Plain unsigned subtraction would wrap to a huge allowance once in_use passes the limit; with 0
  // left, page_refusal() turns down every page.
  return limit.rlim_cur > in_use ? limit.rlim_cur - in_use : 0;
}

PageImages::PageImages(std::string_view data) : data_(data) {
  quiet_leptonica();
  if (findFileFormatBuffer(bytes(data), &format_) != 0 || data.size() < 12) {
    throw std::runtime_error("the file is no PNG, JPEG or TIFF image");
  }
  tiff_ = L_FORMAT_IS_TIFF(format_);
  if (!tiff_ && format_ != IFF_PNG && format_ != IFF_JFIF_JPEG) {
    throw std::runtime_error("the file is no PNG, JPEG or TIFF image");
  }
  if (!tiff_) {
    count_ = 1;
    return;
  }
  FILE* in = fopenReadFromMemory(bytes(data), data.size());
  if (!in) throw std::runtime_error("cannot read the TIFF file");
  l_int32 count = 0;
  const l_ok counted = tiffGetCount(in, &count);
  // Closed before the result is checked, because the throw below would otherwise leak the stream.
  std::fclose(in);
  if (counted != 0 || count <= 0) throw std::runtime_error("cannot count the pages of the TIFF file");
  count_ = count;
}

PageImages::Size PageImages::size(int index) const {
  l_int32 w = 0, h = 0, bps = 0, spp = 0, res = 0, cmap = 0, format = 0;
  const l_ok read = tiff_ ? readHeaderMemTiff(bytes(data_), data_.size(), index, &w, &h, &bps, &spp, &res, &cmap, &format)
                          : pixReadHeaderMem(bytes(data_), data_.size(), &format, &w, &h, &bps, &spp, &cmap);
  // Tested while still signed: a negative size cast to uint64_t would turn into an enormous one.
  if (read != 0 || w <= 0 || h <= 0) throw std::runtime_error("cannot read the size of the page image");
  const auto width = static_cast<uint64_t>(w);
  const auto height = static_cast<uint64_t>(h);
  return {width, height, decoded_bytes(width, height, bps, spp)};
}

std::unique_ptr<Pix, void (*)(Pix*)> PageImages::decode(int index) const {
  Pix* pix = tiff_ ? pixReadMemTiff(bytes(data_), data_.size(), index) : pixReadMem(bytes(data_), data_.size());
  if (!pix) throw std::runtime_error("cannot decode the page image");
  // pixDestroy takes the address of a pointer and nulls it, which here touches only the lambda's
  // own copy.
  return {pix, [](Pix* p) { pixDestroy(&p); }};
}

}  // namespace hm::kb
