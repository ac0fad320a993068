#pragma once
// Page images for text recognition, in the extraction helper: the pages of a PNG,
// JPEG or TIFF file held in memory (a TIFF may hold several), each measured from its
// header before it is decoded, and what a page may cost before it is decoded at all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Pix;

namespace hm::kb {

// A page above this many pixels is not decoded or rendered.
inline constexpr uint64_t kMaxPagePixels = 100'000'000;
// Bytes that recognising a page takes per pixel beyond its decoded image (Tesseract
// holds a grey and a binary copy and its layout and line images: about 11 on a
// printed page, measured; the rest is margin).
inline constexpr uint64_t kRecognitionBytesPerPixel = 16;

// Why a page of `width` × `height` pixels that takes `decoded_bytes` once decoded
// may not be decoded and recognised with `memory_left` bytes of address space, or
// nothing when it may. Above kMaxPagePixels, or needing more than `memory_left`, it
// may not; so may a size of zero.
std::optional<std::string> page_refusal(uint64_t width, uint64_t height, uint64_t decoded_bytes,
                                        uint64_t memory_left);

// Bytes of address space this process may still take: its RLIMIT_AS less `in_use`;
// UINT64_MAX without a limit.
uint64_t address_space_left(uint64_t in_use);

// The pages of an image file whose bytes are `data` (which must outlive it).
class PageImages {
 public:
  struct Size {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t decoded_bytes = 0;  // of the image leptonica decodes
  };

  // Throws std::runtime_error when `data` is no PNG, JPEG or TIFF file, or a TIFF
  // whose pages cannot be counted.
  explicit PageImages(std::string_view data);

  int page_count() const { return count_; }
  // The size page `index` (0-based) claims in its header. Throws std::runtime_error
  // when the header cannot be read.
  Size size(int index) const;
  // Page `index` decoded; throws std::runtime_error when it cannot be. Check its
  // size() first: decoding takes what the header claims.
  std::unique_ptr<Pix, void (*)(Pix*)> decode(int index) const;

 private:
  std::string_view data_;
  int format_ = 0;
  bool tiff_ = false;
  int count_ = 0;
};

}  // namespace hm::kb
