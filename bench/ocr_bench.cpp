// Text recognition of scanned pages, side by side with the tools a person would use
// on the same files, in one run. bench/ocr_bench.sh makes the files and runs all
// three modes.
//
//   ocr_bench recognise RUNS IMAGE...
//     Each image read as a document (a recognising extraction helper per image, as
//     the service reads a page image) against the tesseract program on the same
//     image, both on one thread (OMP_THREAD_LIMIT=1: the helper may start none),
//     process start and language loading included on both sides. RUNS alternating
//     rounds over all images; pages per second of the median round of each, their
//     ratio, and how many pages gave the very same text.
//   ocr_bench render RUNS PDF
//     The PDF's pages rendered grey at 300 dpi by the helper's renderer, in this
//     process, against pdftoppm -r 300 -gray writing them out; pages per second and
//     their ratio.
//   ocr_bench text RUNS PDF
//     A PDF with a text layer on every page read with recognition off and on,
//     alternating; the median times and their ratio (1.00 when switching it on costs
//     nothing).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config.hpp"
#include "extract_helper/page_render.hpp"
#include "extract_helper/pdf_reader.hpp"
#include "kb/extract.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

hm::kb::ExtractLimits limits(bool recognise) {
  hm::kb::ExtractLimits l;
  l.helper = hm::config::read_config().extract_helper;
  if (recognise) l.recognition.languages = {"eng"};
  return l;
}

// Runs `argv` with `env` added to this process's environment, its output thrown
// away; exits when it fails.
void run(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int recognise(int runs, const std::vector<fs::path>& images) {
  const fs::path out = fs::temp_directory_path() / ("ocr_bench_" + std::to_string(::getpid()));
  std::vector<double> ours, theirs;
  size_t same = 0;
  for (int r = 0; r < runs; ++r) {
    std::vector<std::string> texts;
    auto start = Clock::now();
    for (const auto& image : images) {
      const auto sections = hm::kb::extract_document(image, limits(true));
      texts.push_back(sections.empty() ? "" : sections[0]);
    }
    ours.push_back(seconds_since(start));
    start = Clock::now();
    for (size_t i = 0; i < images.size(); ++i) {
      run({"tesseract", images[i].string(), out.string() + std::to_string(i)}, {"OMP_THREAD_LIMIT=1"});
    }
    theirs.push_back(seconds_since(start));
    if (r == 0) {
      for (size_t i = 0; i < images.size(); ++i) {
        std::string cli = read_file(out.string() + std::to_string(i) + ".txt");
        if (cli.ends_with('\f')) cli.pop_back();  // its page separator
        same += cli == texts[i];
        fs::remove(out.string() + std::to_string(i) + ".txt");
      }
    }
    std::printf("  round %d: helper %.2f s, tesseract %.2f s\n", r + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  const double n = static_cast<double>(images.size());
  const double ours_rate = n / median(ours), theirs_rate = n / median(theirs);
  std::printf("pages: %zu, one thread each side, median of %d rounds\n", images.size(), runs);
  std::printf("helper:    %.3f pages/s\n", ours_rate);
  std::printf("tesseract: %.3f pages/s\n", theirs_rate);
  std::printf("ratio helper/tesseract: %.3f (goal >= 0.95)\n", ours_rate / theirs_rate);
  std::printf("same text as tesseract: %zu of %zu pages\n", same, images.size());
  return 0;
}

int render(int runs, const fs::path& pdf) {
  const fs::path out = fs::temp_directory_path() / ("ocr_bench_render_" + std::to_string(::getpid()));
  fs::create_directories(out);
  std::vector<double> ours, theirs;
  int pages = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    const hm::kb::PdfReader reader(pdf);
    pages = reader.page_count();
    size_t ink = 0;  // so that nothing is optimised away
    for (int i = 0; i < pages; ++i) ink += hm::kb::render_page(reader, i).image().pixels[0];
    ours.push_back(seconds_since(start));
    start = Clock::now();
    run({"pdftoppm", "-r", "300", "-gray", pdf.string(), (out / "page").string()}, {});
    theirs.push_back(seconds_since(start));
    std::printf("  round %d: renderer %.2f s, pdftoppm %.2f s (%zu)\n", r + 1, ours.back(), theirs.back(), ink % 2);
    std::fflush(stdout);
  }
  fs::remove_all(out);
  const double ours_rate = pages / median(ours), theirs_rate = pages / median(theirs);
  std::printf("pages: %d at 300 dpi grey, median of %d rounds\n", pages, runs);
  std::printf("renderer: %.2f pages/s\n", ours_rate);
  std::printf("pdftoppm: %.2f pages/s (writing PGM files)\n", theirs_rate);
  std::printf("ratio renderer/pdftoppm: %.3f\n", ours_rate / theirs_rate);
  return 0;
}

int text(int runs, const fs::path& pdf) {
  std::vector<double> off, on;
  size_t pages = 0;
  for (int r = 0; r < runs; ++r) {
    // Each side goes first in every other round, so that neither always reads the
    // file warm from the other.
    std::vector<std::string> plain, recognising;
    for (const bool recognise : r % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
      const auto start = Clock::now();
      (recognise ? recognising : plain) = hm::kb::extract_document(pdf, limits(recognise));
      (recognise ? on : off).push_back(seconds_since(start));
    }
    if (plain != recognising) {
      std::fprintf(stderr, "the texts differ with recognition on\n");
      return 1;
    }
    pages = plain.size();
    std::printf("  round %d: off %.3f s, on %.3f s\n", r + 1, off.back(), on.back());
    std::fflush(stdout);
  }
  std::printf("pages: %zu with a text layer, median of %d rounds\n", pages, runs);
  std::printf("off: %.3f s (%.0f pages/s)\n", median(off), pages / median(off));
  std::printf("on:  %.3f s (%.0f pages/s)\n", median(on), pages / median(on));
  std::printf("ratio on/off: %.3f (goal 0.98 to 1.02)\n", median(on) / median(off));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (mode == "recognise" && argc > 3) return recognise(runs, std::vector<fs::path>(argv + 3, argv + argc));
  if (mode == "render" && argc == 4) return render(runs, argv[3]);
  if (mode == "text" && argc == 4) return text(runs, argv[3]);
  std::fprintf(stderr, "usage: %s recognise RUNS IMAGE... | render RUNS PDF | text RUNS PDF\n", argv[0]);
  return 2;
}
