// EPUB reading through the extraction helper (extract_document: the service's
// reading, one hollowmere-extract process for the book) against pandoc's plain-text
// writer on the same book, side by side in one run. bench/epub_vs_pandoc.sh drives
// both modes.
//
//   epub_bench write BOOK CHAPTERS MIB KIB
//     Writes an EPUB 3 book of CHAPTERS XHTML chapters whose text inflates to about
//     MIB MiB in all: headings, paragraphs of words drawn from a vocabulary, lists,
//     a table, inline markup and character references, deflated as usual; each
//     chapter shows one illustration of KIB KiB (stored, as images are: they do not
//     compress), which no text reader needs but every reader of the book has in it.
//   epub_bench compare BOOK RUNS
//     RUNS alternating runs of each side (wall time, process start included on
//     both), their medians and ratio, and the words each side found.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

#include "config.hpp"
#include "kb/extract.hpp"

// Two modes share this program: one generates a synthetic EPUB, the other times two readers on a
// given book. Writing builds the chapters from a seeded random generator while the manifest, spine
// and contents list grow alongside them, then libzip writes everything out on close. Comparing
// alternates the helper and pandoc within each run, collects wall times and word counts, and
// prints medians and their ratio. Failures travel as exceptions up to main, which turns them into
// an exit code.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time during a run cannot distort the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the places where a blank is followed by a non-blank, so runs of blanks count once: "a
// b\n" gives 2. Only the four ASCII blanks separate words, and a lone dash or table rule counts as
// a word, which matters when the two sides' totals are compared.
size_t count_words(const std::string& text) {
  size_t n = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

// Words of a preparedness manual, with a few that need character references.
const std::vector<std::string>& vocabulary() {
  // Built once, on the first call, and shared afterwards. Each entry, listed or made up, consists
  // of lowercase a-z only; sentence() relies on that to capitalise by arithmetic.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"water", "boil", "filter", "shelter", "knot", "rope", "repair", "bandage", "wound",
                                  "burn", "clean", "safe", "drink", "food", "store", "radio", "battery", "solar",
                                  "power", "tool", "storm", "cold", "warm", "heat", "cut", "wood", "stone", "fire",
                                  "tinder", "signal", "mirror", "whistle", "compass", "north", "river", "bridge",
                                  "splint", "pressure", "pulse", "breathing", "blanket", "insulate", "ration",
                                  "purify", "tablet", "bleach", "container", "seal", "label", "rotate", "shelf"};
    std::mt19937 gen(11);
    // Made-up words give the text a vocabulary as wide as a real book's.
    for (int i = 0; i < 4000; ++i) {
      std::string word;
      // Lengths run from 3 to 10 letters, since the remainder is 0 to 7.
      const int length = 3 + static_cast<int>(gen() % 8);
      for (int k = 0; k < length; ++k) word += static_cast<char>('a' + gen() % 26);
      w.push_back(word);
    }
    return w;
  }();
  return words;
}

// Returns 8 to 21 words as ready XHTML, with markup and references already in place, so callers
// must insert it as it is; escaping it again would change the text. All draws come from the
// caller's generator, so adding or removing one shifts everything generated after it.
std::string sentence(std::mt19937& gen) {
  const auto& words = vocabulary();
  std::string out;
  const int n = 8 + static_cast<int>(gen() % 14);
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    std::string word = words[gen() % words.size()];
    // Lowercase ASCII letters lie 32 above their capitals: 'w' is 119 and becomes 87, 'W'. A
    // vocabulary entry starting with anything else would come out as another character.
    if (i == 0) word[0] = static_cast<char>(word[0] - 32);
    // Each special form has a chance of about 1 in 40, so roughly nine words in ten stay plain.
    switch (gen() % 40) {
      case 0: out += "<em>" + word + "</em>"; break;
      case 1: out += "<strong>" + word + "</strong>"; break;
      case 2: out += word + " &amp;"; break;
      // The drawn word is dropped here and replaced, even at the start of a sentence, where its
      // capital goes with it.
      case 3: out += "caf&eacute;"; break;
      default: out += word;
    }
  }
  return out + ". ";
}

// Builds one chapter from a zero-based index; the visible number and the figure name use index +
// 1, which has to match the names write_book gives the archive entries. The image path climbs out
// of text/ because chapters and images sit in sibling directories under EPUB/.
std::string chapter_xhtml(size_t index, size_t bytes, bool illustrated, std::mt19937& gen) {
  const std::string n = std::to_string(index + 1);
  std::string body = "<section><h1>Chapter " + n + "</h1>\n";
  if (illustrated) {
    body += "<figure><img src=\"../images/fig" + n + ".png\" alt=\"Figure " + n + "\"/><figcaption>Figure " + n +
            "</figcaption></figure>\n";
  }
  // The target counts bytes of markup as well as words, and is tested only between blocks, so the
  // last block may overshoot it. A target of 0 leaves just the heading and the figure, if there is
  // one.
  while (body.size() < bytes) {
    switch (gen() % 10) {
      case 0: {
        body += "<ul>\n";
        for (int i = 0; i < 4; ++i) body += "<li>" + sentence(gen) + "</li>\n";
        body += "</ul>\n";
        break;
      }
      case 1: {
        body += "<table><tr><th>Item</th><th>Amount</th></tr>\n";
        for (int i = 0; i < 3; ++i) body += "<tr><td>" + sentence(gen) + "</td><td>" + std::to_string(gen() % 100) + "</td></tr>\n";
        body += "</table>\n";
        break;
      }
      case 2:
        body += "<h2>" + sentence(gen) + "</h2>\n";
        break;
      // Seven draws in ten land here, which makes paragraphs of 3 to 7 sentences the bulk of the
      // text.
      default: {
        body += "<p>";
        const int n = 3 + static_cast<int>(gen() % 5);
        for (int i = 0; i < n; ++i) body += sentence(gen);
        body += "</p>\n";
      }
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
         "<head><meta charset=\"utf-8\"/><title>Chapter " + std::to_string(index + 1) +
         "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"../styles/book.css\"/></head>\n<body>\n" + body +
         "</section>\n</body>\n</html>\n";
}

// Queues one entry and parks its bytes in keep. With the last argument 0, zip_source_buffer
// neither copies nor frees the data, and libzip reads it only in zip_close, so the contents must
// stay alive until the archive is closed.
void add(zip_t* archive, const std::string& name, std::string content, std::vector<std::string>& keep, bool store) {
  keep.push_back(std::move(content));
  zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
  const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
  if (index < 0) throw std::runtime_error("cannot add " + name + ": " + zip_strerror(archive));
  // Entries left alone get libzip's default compression, deflate; this turns it off for the one
  // just added.
  if (store) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

// KIB KiB that look like a PNG file to whoever checks its signature.
std::string illustration(size_t kib, std::mt19937& gen) {
  // The eight signature bytes count towards the size, so 1 KiB gives 1024 bytes in all. Random
  // filler keeps the file from shrinking under compression.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  while (bytes.size() < (kib << 10)) bytes += static_cast<char>(gen());
  return bytes;
}

int write_book(const fs::path& book, size_t chapters, size_t mib, size_t image_kib) {
  fs::remove(book);
  int error = 0;
  zip_t* archive = zip_open(book.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + book.string());
  std::vector<std::string> keep;
  keep.reserve(chapters + 8);
  // The EPUB container format wants this entry first and uncompressed, so that a reader can
  // identify the file from its opening bytes. Keep it ahead of every other add().
  add(archive, "mimetype", "application/epub+zip", keep, true);
  add(archive, "META-INF/container.xml",
      "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
      "<rootfiles><rootfile full-path=\"EPUB/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
      "</container>\n",
      keep, false);
  add(archive, "EPUB/styles/book.css", "body { font-family: serif; } h1 { text-align: center; }\n", keep, false);
  std::string manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
                         "<item id=\"css\" href=\"styles/book.css\" media-type=\"text/css\"/>\n";
  std::string spine, nav;
  std::mt19937 gen(7);
  // MiB become bytes before the division: 10 MiB over 40 chapters is 262,144 bytes each. The lower
  // bound of 1 avoids dividing by zero when no chapters are asked for.
  const size_t per_chapter = (mib << 20) / std::max<size_t>(chapters, 1);
  for (size_t i = 0; i < chapters; ++i) {
    // Paths in the manifest and contents list are relative to the EPUB/ directory that holds
    // content.opf and nav.xhtml, so only the archive entry name gets the EPUB/ prefix. The chN id
    // must be the same in manifest and spine, because the spine refers to chapters by id alone.
    const std::string name = "text/ch" + std::to_string(i + 1) + ".xhtml";
    manifest += "<item id=\"ch" + std::to_string(i + 1) + "\" href=\"" + name + "\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "<itemref idref=\"ch" + std::to_string(i + 1) + "\"/>\n";
    nav += "<li><a href=\"" + name + "\">Chapter " + std::to_string(i + 1) + "</a></li>\n";
    add(archive, "EPUB/" + name, chapter_xhtml(i, per_chapter, image_kib > 0, gen), keep, false);
    if (image_kib > 0) {
      const std::string image = "images/fig" + std::to_string(i + 1) + ".png";
      manifest += "<item id=\"fig" + std::to_string(i + 1) + "\" href=\"" + image + "\" media-type=\"image/png\"/>\n";
      add(archive, "EPUB/" + image, illustration(image_kib, gen), keep, true);
    }
  }
  add(archive, "EPUB/nav.xhtml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body><nav epub:type=\"toc\">"
      "<ol>\n" + nav + "</ol></nav></body></html>\n",
      keep, false);
  // Added after the loop because the manifest and spine are complete only then. Its path is the
  // one META-INF/container.xml points to, so the two must change together.
  add(archive, "EPUB/content.opf",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">"
      "bench-book</dc:identifier><dc:title>Field Manual</dc:title><dc:language>en</dc:language>"
      "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata>\n<manifest>\n" + manifest +
          "</manifest>\n<spine>\n" + spine + "</spine>\n</package>\n",
      keep, false);
  // The compressing and writing happen here, so a full disk or an unwritable path shows up at this
  // call rather than in add().
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + book.string() + ": " + zip_strerror(archive));
  std::printf("written: %s, %zu chapters, %.1f MB on disk\n", book.c_str(), chapters,
              static_cast<double>(fs::file_size(book)) / 1e6);
  return 0;
}

// pandoc -t plain BOOK, its output kept for the word count.
std::pair<double, std::string> run_pandoc(const fs::path& book, const fs::path& out) {
  // Named strings keep the character data alive while argv points into it; c_str() of a temporary
  // would dangle before the spawn.
  const std::string book_s = book.string(), out_s = out.string();
  char* argv[] = {const_cast<char*>("pandoc"), const_cast<char*>("-t"), const_cast<char*>("plain"),
                  const_cast<char*>(book_s.c_str()), const_cast<char*>("-o"), const_cast<char*>(out_s.c_str()),
                  nullptr};
  const auto start = Clock::now();
  pid_t pid;
  // posix_spawnp searches PATH and returns an error number directly instead of setting errno. With
  // no file actions the child inherits this process's streams, so pandoc's own messages reach the
  // terminal.
  if (::posix_spawnp(&pid, "pandoc", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no pandoc");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Taken before the output is read back, so the figure covers process start to exit and not this
  // program's file reading.
  const double seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("pandoc failed");
  std::string text;
  // An output file that cannot be opened leaves the text empty, which shows as 0 words rather than
  // as an error.
  if (FILE* f = std::fopen(out_s.c_str(), "rb")) {
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return {seconds, text};
}

// Takes a copy so that the caller keeps its run order. An even count averages the middle two: {4,
// 1, 3, 2} gives 2.5. The list must not be empty; main ensures that by asking for at least one
// run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int compare(const fs::path& book, int runs) {
  // The process id keeps simultaneous comparisons from overwriting each other's output.
  const fs::path out = fs::temp_directory_path() / ("epub_bench_" + std::to_string(::getpid()) + ".txt");
  std::vector<double> ours, theirs;
  size_t our_words = 0, their_words = 0, sections = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    // The configuration is read inside the timed span, so its cost counts towards the helper's
    // side.
    const auto text = hm::kb::extract_document(book, {.helper = hm::config::read_config().extract_helper});
    ours.push_back(seconds_since(start));
    sections = text.size();
    // Reset in each run, so the summary shows the last run's count and not a sum over runs.
    our_words = 0;
    for (const auto& s : text) our_words += count_words(s);
    std::printf("  run %d: helper %.2f s", run + 1, ours.back());
    // The line is still unfinished; flushing shows the helper's time while pandoc is working.
    std::fflush(stdout);
    const auto [seconds, plain] = run_pandoc(book, out);
    theirs.push_back(seconds);
    their_words = count_words(plain);
    std::printf(", pandoc %.2f s\n", seconds);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove(out, ignored);
  const double a = median(ours), b = median(theirs);
  std::printf("helper (extract_document): %.2f s, %zu chapters, %zu words\n", a, sections, our_words);
  std::printf("pandoc -t plain:           %.2f s, %zu words\n", b, their_words);
  // Below 1 the helper is faster: medians of 0.5 s and 2.0 s print 0.250.
  std::printf("ratio helper/pandoc:       %.3f\n", a / b);
  return sections == 0 ? 1 : 0;
}

}  // namespace

// Exits with 0 on success, 1 when the work fails or the helper finds no sections, and 2 for an
// unknown mode or a wrong number of arguments. A size that std::stoul cannot parse throws and so
// ends as 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "write" && argc == 6) {
      return write_book(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
    }
    // atoi yields 0 for text that is not a number, and the lower bound turns that into a single
    // run.
    if (mode == "compare" && argc == 4) return compare(argv[2], std::max(1, std::atoi(argv[3])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s write BOOK CHAPTERS MIB KIB | compare BOOK RUNS\n", argv[0]);
  return 2;
}
