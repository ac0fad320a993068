#include "support/pdf_fixture.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>

namespace hm::test {

void write_pdf(const std::filesystem::path& file, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (const auto& page : pages) {
    if (page.empty()) {
      cairo_rectangle(cr, 100, 100, 200, 150);  // something on the page, but no text
      cairo_fill(cr);
    }
    std::istringstream lines(page);
    std::string line;
    double y = 72;
    while (std::getline(lines, line)) {
      cairo_move_to(cr, 72, y);
      cairo_show_text(cr, line.c_str());
      y += 18;
    }
    cairo_show_page(cr);
  }
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
}

void break_page_reference(const std::filesystem::path& file, int index) {
  std::string pdf;
  {
    std::ifstream in(file, std::ios::binary);
    pdf.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t kids = pdf.find("/Kids [");
  if (kids == std::string::npos) throw std::runtime_error("no page tree in " + file.string());
  const std::regex reference(R"(\d+ \d+ R)");
  auto it = std::sregex_iterator(pdf.begin() + static_cast<long>(kids), pdf.end(), reference);
  for (int i = 0; i < index && it != std::sregex_iterator(); ++i) ++it;
  if (it == std::sregex_iterator()) throw std::runtime_error("no such page reference");
  const size_t at = kids + static_cast<size_t>(it->position());
  const size_t length = static_cast<size_t>(it->length());
  pdf.replace(at, length, "(" + std::string(length - 2, 'x') + ")");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
}

}  // namespace hm::test
