#pragma once
// Scanned pages for the text recognition tests, made by the tools that make real
// ones: a PDF written by write_pdf (support/pdf_fixture.hpp) is rendered by
// pdftoppm as a scanner would produce it, grey at 300 dpi, and the page images are
// kept as they are or wrapped back into an image-only PDF by img2pdf, put together
// as one multi-page TIFF by tiffcp, or joined to other PDFs by pdfunite. Each
// throws std::runtime_error when its tool fails.
#include <filesystem>
#include <string>
#include <vector>

namespace hm::test {

enum class ScanFormat { png, tiff, jpeg };

// The pages of `pdf` as page images `<stem>-<n>.<png|tif|jpg>` in `dir`, in page
// order.
std::vector<std::filesystem::path> scan_pages(const std::filesystem::path& pdf, const std::filesystem::path& dir,
                                              const std::string& stem, ScanFormat format = ScanFormat::png);
// `pages` (image files) as one image-only PDF.
void images_to_pdf(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out);
// `pages` (TIFF files) as one multi-page TIFF.
void join_tiffs(const std::vector<std::filesystem::path>& pages, const std::filesystem::path& out);
// `pdfs` as one PDF, their pages in order.
void join_pdfs(const std::vector<std::filesystem::path>& pdfs, const std::filesystem::path& out);

// The share of the words of `sentence` that `text` holds in the same order (the
// longest common subsequence of the two word lists over the sentence's length);
// words compare by their letters and digits, lower-cased.
double words_in_order(const std::string& sentence, const std::string& text);

}  // namespace hm::test
