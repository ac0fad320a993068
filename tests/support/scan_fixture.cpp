#include "support/scan_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/files.hpp"

namespace hm::test {
namespace fs = std::filesystem;
namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command) {
  const ShellRun r = run_shell(command);
  if (r.status != 0) throw std::runtime_error(command + " failed: " + r.out);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (std::isspace(static_cast<unsigned char>(c)) && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace

std::vector<fs::path> scan_pages(const fs::path& pdf, const fs::path& dir, const std::string& stem, bool tiff) {
  run("pdftoppm -r 300 -gray " + std::string(tiff ? "-tiff -tiffcompression lzw" : "-png") + " " + quoted(pdf) +
      " " + quoted(dir / stem));
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem + "-") && entry.path().extension() == (tiff ? ".tif" : ".png")) {
      pages.push_back(entry.path());
    }
  }
  // pdftoppm pads the page numbers to one width, so names sort in page order.
  std::sort(pages.begin(), pages.end());
  if (pages.empty()) throw std::runtime_error("pdftoppm made no page of " + pdf.string());
  return pages;
}

void images_to_pdf(const std::vector<fs::path>& pages, const fs::path& out) {
  std::string command = "img2pdf";
  for (const auto& p : pages) command += " " + quoted(p);
  run(command + " -o " + quoted(out));
}

void join_tiffs(const std::vector<fs::path>& pages, const fs::path& out) {
  std::string command = "tiffcp";
  for (const auto& p : pages) command += " " + quoted(p);
  run(command + " " + quoted(out));
}

void join_pdfs(const std::vector<fs::path>& pdfs, const fs::path& out) {
  std::string command = "pdfunite";
  for (const auto& p : pdfs) command += " " + quoted(p);
  run(command + " " + quoted(out));
}

double words_in_order(const std::string& sentence, const std::string& text) {
  const auto a = words_of(sentence);
  const auto b = words_of(text);
  if (a.empty()) return 1.0;
  // Longest common subsequence, one row at a time.
  std::vector<size_t> row(b.size() + 1, 0);
  for (const auto& word : a) {
    size_t diagonal = 0;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

}  // namespace hm::test
