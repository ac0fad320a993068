// Throughput of the download manager on loopback.
//
//   download_bench serve FILE        serve FILE at /file on 127.0.0.1 (prints "PORT <n>")
//   download_bench fetch URL DEST    one download through DownloadManager; prints
//                                    status, bytes, seconds and peak RSS
//   download_bench [benchmark flags] Google Benchmark: a 256 MiB file served in-process
//
// bench/download_bench.sh runs serve + fetch beside `curl -o` on a 1 GB file.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "download/manager.hpp"

namespace {
namespace fs = std::filesystem;

// A minimal HTTP/1.1 server for one file: every GET gets the whole file with 200,
// written by sendfile so the server costs little beside the client under test.
class FileHost {
 public:
  // Throws if the socket cannot be bound or cannot listen; after construction port() is valid and
  // clients can connect, even before serve_forever runs.
  explicit FileHost(fs::path file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back the port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // On Linux, shutting down the listening socket makes a blocked accept4 fail, which is what ends
  // serve_forever.
  ~FileHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

  // Gives each connection its own detached thread, so a slow client does not hold up the next.
  // Those threads use this object, so it must outlive them. Returns at the first failed accept.
  void serve_forever() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] { answer(c); }).detach();
    }
  }

 private:
  void answer(int c) {
    std::string req;
    char buf[4096];
    // A request may arrive in several reads. The search covers everything gathered so far, so a
    // blank line split between two reads is still found. The request itself is not parsed.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      req.append(buf, static_cast<size_t>(n));
    }
    int f = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(f, &st);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    ssize_t w = ::write(c, head.data(), head.size());
    off_t off = 0;
    // sendfile may send less than asked and advances off by what it sent, so each pass continues
    // with the rest. It stops early on an error or if the file has become shorter.
    while (w >= 0 && off < st.st_size) {
      if (::sendfile(c, f, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
    }
    ::close(f);
    ::shutdown(c, SHUT_WR);
    // Reads until the client closes. Closing with unread input could make TCP send a reset, which
    // may cost the client the end of the file.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  fs::path file_;
  int fd_ = -1;
  int port_ = 0;
};

// Reads the kernel's high-water mark of resident memory, for the whole life of the process. stol
// skips the padding and stops at the unit, so "VmHWM:  5120 kB" gives 5120. Returns -1 if the line
// is absent.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Polls until one of the three final statuses appears, with no time limit. The 5 ms sleep means a
// measured time can run about that much past the real end.
hm::schema::DownloadProgress download(hm::download::DownloadManager& m, const std::string& url, const fs::path& dest) {
  m.start("bench", url, dest);
  for (;;) {
    auto s = m.state("bench");
    if (s->status == "completed" || s->status == "error" || s->status == "cancelled") return *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int fetch(const std::string& url, const fs::path& dest) {
  hm::download::DownloadManager m;
  auto t0 = std::chrono::steady_clock::now();
  auto r = download(m, url, dest);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // MBps counts millions of bytes, not MiB: 1,000,000,000 bytes in 2 s prints 500.0.
  std::printf("status=%s bytes=%lld seconds=%.3f MBps=%.1f peak_rss_kb=%ld%s%s\n", r.status.c_str(),
              static_cast<long long>(r.downloaded_bytes), secs, r.downloaded_bytes / secs / 1e6, peak_rss_kb(),
              r.error ? " error=" : "", r.error ? r.error->c_str() : "");
  return r.status == "completed" ? 0 : 1;
}

void BM_DownloadManager(benchmark::State& state) {
  // The argument is in MiB: 256 << 20 is 268,435,456 bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  auto dir = fs::temp_directory_path() / ("hm-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, so the whole file is flushed before the host serves it.
    std::ofstream out(dir / "src.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < size >> 20; ++i) {
      for (auto& c : block) {
        // A xorshift generator, which needs a nonzero state because zero would only yield zero.
        // The state carries over from block to block, so the blocks differ.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  FileHost host(dir / "src.bin");
  std::thread([&host] { host.serve_forever(); }).detach();
  const std::string url = "http://127.0.0.1:" + std::to_string(host.port()) + "/file";
  hm::download::DownloadManager m;
  for (auto _ : state) {
    auto r = download(m, url, dir / "dest.bin");
    if (r.status != "completed") state.SkipWithError(("download failed: " + r.error.value_or("")).c_str());
    // Each download starts with no destination file, and removing it is not timed.
    state.PauseTiming();
    fs::remove(dir / "dest.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove_all(dir);
}
// The benchmark thread mostly sleeps while polling, so wall time drives the measurement. The CPU
// figure covers the whole process, including the in-process server.
BENCHMARK(BM_DownloadManager)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
    FileHost host(argv[2]);
    std::printf("PORT %d\n", host.port());
    // Piped output is fully buffered and serve_forever normally keeps running, so without the
    // flush a script waiting for the port would not see it.
    std::fflush(stdout);
    host.serve_forever();
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "fetch") == 0) return fetch(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
