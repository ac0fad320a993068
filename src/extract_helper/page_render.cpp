/*
 * Measures PDF pages in pixels and renders them as 8-bit grey images through poppler.
 * rendered_size() works from the crop box alone, so a caller can refuse a page before
 * render_page() allocates its bitmap; both must be given the same dpi for that check to hold. The
 * resulting RenderedPage owns the bitmap that its GreyImage points into.
 */
#include "extract_helper/page_render.hpp"

#include <cmath>
#include <stdexcept>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace hm::kb {
namespace {

std::unique_ptr<poppler::page> page_of(const PdfReader& reader, int index) {
  std::unique_ptr<poppler::page> page(reader.document().create_page(index));
  if (!page) throw std::runtime_error("no such page");
  return page;
}

uint64_t pixels_for(double points, int dpi) {
  // PDF sizes are in points, 72 to the inch: 595 points at 300 dpi give 2479.17, rounded up to
  // 2480, plus 1 is 2481.
  const double pixels = std::ceil(std::fabs(points) * dpi / 72.0) + 1;
  // NaN and sizes no page has both end up as the largest size, which is refused.
  return pixels >= 0 && pixels < 1e15 ? static_cast<uint64_t>(pixels) : uint64_t{1} << 50;
}

}  // namespace

RenderedPage::RenderedPage(std::unique_ptr<poppler::image> image, int dpi) : image_(std::move(image)) {
  grey_.pixels = reinterpret_cast<const unsigned char*>(image_->const_data());
  grey_.width = image_->width();
  grey_.height = image_->height();
  grey_.stride = image_->bytes_per_row();
  grey_.dpi = dpi;
}

RenderedPage::~RenderedPage() = default;
RenderedPage::RenderedPage(RenderedPage&&) noexcept = default;

RenderSize rendered_size(const PdfReader& reader, int index, int dpi) {
  const poppler::rectf box = page_of(reader, index)->page_rect(poppler::crop_box);
  return {pixels_for(box.width(), dpi), pixels_for(box.height(), dpi)};
}

RenderedPage render_page(const PdfReader& reader, int index, int dpi) {
  const auto page = page_of(reader, index);
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xffffffff);
  auto image = std::make_unique<poppler::image>(renderer.render_page(page.get(), dpi, dpi));
  // The format is checked too, because GreyImage promises its readers one byte per pixel.
  if (!image->is_valid() || image->format() != poppler::image::format_gray8) {
    throw std::runtime_error("cannot render the page");
  }
  return RenderedPage(std::move(image), dpi);
}

}  // namespace hm::kb
