/*
 * Builds command lines for external tools to turn a test PDF into page images and joined files,
 * and scores a recognised text against the sentence it should hold. Commands go through run(),
 * which turns a non-zero exit status into an exception. The scoring works on strings alone and
 * needs no tool.
 */
#include "support/scan_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/files.hpp"

namespace hm::test {
namespace fs = std::filesystem;
namespace {

// Single quotes keep the shell from splitting a path at its spaces.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  out += p.string();
  out += '\'';
  return out;
}

void run(const std::string& command) {
  const ShellRun r = run_shell(command);
  // run_shell() captures stderr along with stdout, so the exception carries the tool's own
  // message.
  if (r.status != 0) throw std::runtime_error(r.out);
}

// `program` with the files `in`, then `option` (unless empty) and `out`.
void run_on(const std::string& program, const std::vector<fs::path>& in, const std::string& option,
            const fs::path& out) {
  std::string command = program;
  for (const auto& p : in) {
    command += ' ';
    command += quoted(p);
  }
  if (!option.empty()) {
    command += ' ';
    command += option;
  }
  command += ' ';
  command += quoted(out);
  run(command);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space flushes the last word. Punctuation is dropped without ending a word, so
  // "Lean-to, now" gives "leanto" and "now".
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

std::vector<fs::path> scan_pages(const fs::path& pdf, const fs::path& dir, const std::string& stem,
                                 ScanFormat format) {
  std::string command = "pdftoppm -r 300 -gray ";
  command += format == ScanFormat::tiff ? "-tiff -tiffcompression lzw " : format == ScanFormat::jpeg ? "-jpeg " : "-png ";
  const std::string suffix = format == ScanFormat::tiff ? ".tif" : format == ScanFormat::jpeg ? ".jpg" : ".png";
  command += quoted(pdf);
  command += ' ';
  command += quoted(dir / stem);
  run(command);
  const std::string prefix = stem + '-';
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Files already in `dir` with this prefix and suffix are returned too, so each PDF scanned
    // into one folder needs its own stem.
    if (name.starts_with(prefix) && entry.path().extension() == suffix) {
      pages.push_back(entry.path());
    }
  }
  // pdftoppm pads the page numbers to one width, so names sort in page order.
  std::sort(pages.begin(), pages.end());
  if (pages.empty()) throw std::runtime_error("pdftoppm made no page");
  return pages;
}

void images_to_pdf(const std::vector<fs::path>& pages, const fs::path& out) {
  run_on("img2pdf", pages, "-o", out);
}

void join_tiffs(const std::vector<fs::path>& pages, const fs::path& out) { run_on("tiffcp", pages, "", out); }

void join_pdfs(const std::vector<fs::path>& pdfs, const fs::path& out) { run_on("pdfunite", pdfs, "", out); }

double words_in_order(const std::string& sentence, const std::string& text) {
  const auto a = words_of(sentence);
  const auto b = words_of(text);
  // Also keeps the division below from having a zero divisor.
  if (a.empty()) return 1.0;
  // Longest common subsequence, one row at a time.
  std::vector<size_t> row(b.size() + 1, 0);
  for (const auto& word : a) {
    size_t diagonal = 0;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous row's value as
      // its diagonal. For "boil the water" against "boil water" the row becomes 0 1 1, 0 1 1, then
      // 0 1 2, giving 2/3.
      const size_t above = row[j];
      row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

}  // namespace hm::test
