// PDF text extraction through the extraction helper (extract_pages, a helper
// process started per document) against pdftotext from poppler-utils, side by side
// on the same files in the same run; and one hostile document, for what it costs
// the service. bench/pdf_extract_bench.sh picks the files and runs both modes.
//
//   pdf_extract_bench compare RUNS PDF...
//     Per file: RUNS alternating runs of each side (median wall time, process start
//     included on both), their pages and words, and whether the helper's page texts
//     are identical to poppler's read in this process (the extraction before the
//     helper). A third column times a warm helper, one process answering every run,
//     to show what keeping helpers between documents would save.
//   pdf_extract_bench hostile PDF [peer [SECONDS]]
//     One extraction through the helper with the service's limits: wall time, this
//     process's peak RSS (the service's side) and the helpers'. With "peer",
//     pdftotext on the same file without limits, stopped after SECONDS (600).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "extract_helper/pdf_reader.hpp"
#include "config.hpp"
#include "kb/extract_client.hpp"
#include "kb/pdf.hpp"
#include "text/utf8.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Pages = std::vector<std::string>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t count_words(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

size_t count_words(const Pages& pages) {
  size_t n = 0;
  for (const auto& page : pages) n += count_words(page);
  return n;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long peak_rss_mib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss / 1024;
}

struct PeerRun {
  double ms = 0;
  long peak_rss_mib = 0;
  std::string status;
  std::string text;
};

// pdftotext FILE OUT, waited for with its own resource use; stopped after
// `limit` if it runs that long.
PeerRun run_pdftotext(const fs::path& file, const fs::path& out,
                      std::chrono::seconds limit = std::chrono::hours(24)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "pdftotext", in = file.string(), to = out.string();
  char* argv[] = {program.data(), in.data(), to.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv, environ) != 0) {
    std::perror("pdftotext");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  rusage usage{};
  bool stopped = false;
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (!stopped && Clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      stopped = true;
    }
    ::usleep(10'000);
  }
  PeerRun run{ms_since(start), usage.ru_maxrss / 1024,
              stopped ? "stopped after " + std::to_string(limit.count()) + " s"
              : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)),
              {}};
  std::ifstream text(out, std::ios::binary);
  run.text.assign(std::istreambuf_iterator<char>(text), {});
  return run;
}

// The pages as the service read them before the helper: poppler in this process.
Pages read_in_process(const fs::path& file) {
  const hm::kb::PdfReader reader(file);
  Pages pages;
  for (int i = 0; i < reader.page_count(); ++i) pages.push_back(hm::text::sanitize_utf8(reader.page_text(i)));
  return pages;
}

// One warm helper answering for the whole document again.
size_t read_with_warm_helper(hm::kb::HelperProcess& helper, const fs::path& file) {
  using hm::kb::protocol::FrameType;
  const hm::kb::ExtractLimits limits;
  const hm::kb::DocumentFile document(file);
  helper.send(document, {hm::kb::protocol::DocumentKind::pdf, 0, limits.page_text});
  const auto opened = helper.next();
  if (!opened || opened->type != FrameType::opened) throw std::runtime_error("the warm helper failed");
  uint32_t count;
  std::memcpy(&count, opened->payload.data(), sizeof count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!helper.next()) throw std::runtime_error("the warm helper failed");
  }
  return count;
}

int compare(int runs, const std::vector<fs::path>& files) {
  const fs::path out = fs::temp_directory_path() / ("pdf_extract_bench." + std::to_string(::getpid()) + ".txt");
  const hm::kb::ExtractLimits limits{.helper = hm::config::read_config().extract_helper};
  hm::kb::HelperProcess warm(limits);
  std::printf("%-32s %6s %7s | %10s %12s %10s | %7s %6s %7s | %6s %9s\n", "file", "pages", "words", "helper ms",
              "pdftotext ms", "warm ms", "pages", "words", "ratio", "same", "warm/pdf");
  double sum_ours = 0, sum_peer = 0, sum_warm = 0;
  bool all_same = true;
  for (const auto& file : files) {
    const Pages before = read_in_process(file);
    std::vector<double> ours, peer, warm_ms;
    Pages pages;
    PeerRun last;
    for (int r = 0; r < runs; ++r) {
      auto start = Clock::now();
      pages = hm::kb::extract_pages(file, limits);
      ours.push_back(ms_since(start));
      last = run_pdftotext(file, out);
      peer.push_back(last.ms);
      start = Clock::now();
      read_with_warm_helper(warm, file);
      warm_ms.push_back(ms_since(start));
    }
    const bool same = pages == before;
    all_same = all_same && same;
    const double o = median(ours), p = median(peer), w = median(warm_ms);
    sum_ours += o;
    sum_peer += p;
    sum_warm += w;
    std::printf("%-32s %6zu %7zu | %10.1f %12.1f %10.1f | %7zu %6zu %7.2f | %6s %9.2f\n",
                file.filename().string().substr(0, 32).c_str(), pages.size(), count_words(pages), o, p, w,
                static_cast<size_t>(std::count(last.text.begin(), last.text.end(), '\f')), count_words(last.text),
                o / p, same ? "yes" : "NO", w / p);
  }
  std::printf("%-32s %6s %7s | %10.1f %12.1f %10.1f | %7s %6s %7.2f | %6s %9.2f\n", "total (sum of medians)", "", "",
              sum_ours, sum_peer, sum_warm, "", "", sum_ours / sum_peer, all_same ? "yes" : "NO", sum_warm / sum_peer);
  fs::remove(out);
  return all_same ? 0 : 1;
}

int hostile(const fs::path& file, bool with_peer, std::chrono::seconds peer_limit) {
  std::printf("%s: %ju bytes\n", file.filename().c_str(), static_cast<uintmax_t>(fs::file_size(file)));
  const long before = peak_rss_mib(RUSAGE_SELF);
  std::fflush(stdout);
  const auto start = Clock::now();
  Pages pages;
  std::string outcome;
  try {
    pages = hm::kb::extract_pages(file, {.helper = hm::config::read_config().extract_helper});
    outcome = std::to_string(pages.size()) + " pages, " + std::to_string(count_words(pages)) + " words";
  } catch (const std::exception& e) {
    outcome = std::string("document failed: ") + e.what();
  }
  const double ours = ms_since(start);
  std::printf("helper:    %9.0f ms  service peak RSS %ld MiB (%ld MiB before)  helper peak RSS %ld MiB  -> %s\n", ours,
              peak_rss_mib(RUSAGE_SELF), before, peak_rss_mib(RUSAGE_CHILDREN), outcome.c_str());
  std::fflush(stdout);
  if (with_peer) {
    const fs::path out = fs::temp_directory_path() / ("pdf_extract_bench." + std::to_string(::getpid()) + ".txt");
    const PeerRun peer = run_pdftotext(file, out, peer_limit);
    fs::remove(out);
    std::printf("pdftotext: %9.0f ms  peak RSS %ld MiB  -> %s, %zu words\n", peer.ms, peer.peak_rss_mib,
                peer.status.c_str(), count_words(peer.text));
    std::printf("ratio (helper / pdftotext): wall %s%.3f\n", peer.status.starts_with("stopped") ? "below " : "",
                ours / peer.ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compare" && argc > 3) {
    std::vector<fs::path> files(argv + 3, argv + argc);
    return compare(std::max(1, std::atoi(argv[2])), files);
  }
  if (mode == "hostile" && argc > 2) {
    const bool peer = argc > 3 && std::string(argv[3]) == "peer";
    return hostile(argv[2], peer, std::chrono::seconds(argc > 4 ? std::atol(argv[4]) : 600));
  }
  std::fprintf(stderr, "usage: %s compare RUNS PDF... | hostile PDF [peer [SECONDS]]\n", argv[0]);
  return 2;
}
