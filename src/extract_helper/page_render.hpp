#pragma once
// PDF pages rendered as grey images for text recognition, with poppler's page
// renderer, in the extraction helper.
#include <cstdint>
#include <memory>

#include "extract_helper/pdf_reader.hpp"
#include "extract_helper/recogniser.hpp"

namespace poppler {
class image;
}

namespace hm::kb {

// The resolution pages are rendered at: what text recognition reads best, and what
// scanners make.
inline constexpr int kRenderDpi = 300;

// One rendered page; image() stays valid while it lives.
class RenderedPage {
 public:
  explicit RenderedPage(std::unique_ptr<poppler::image> image, int dpi);
  ~RenderedPage();
  RenderedPage(RenderedPage&&) noexcept;
  const GreyImage& image() const { return grey_; }

 private:
  std::unique_ptr<poppler::image> image_;
  GreyImage grey_;
};

struct RenderSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The size in pixels that page `index` (0-based) of `reader` takes at `dpi`, from
// its crop box, without rendering it (a pixel more each way than the renderer
// makes, at most). Throws std::runtime_error when the page cannot be built.
RenderSize rendered_size(const PdfReader& reader, int index, int dpi = kRenderDpi);

// Page `index` rendered grey, 8 bits per pixel, antialiased as pdftoppm renders by
// default, on white paper. Throws std::runtime_error when it cannot be. Check
// rendered_size() first: rendering takes what the page's size asks.
RenderedPage render_page(const PdfReader& reader, int index, int dpi = kRenderDpi);

}  // namespace hm::kb
