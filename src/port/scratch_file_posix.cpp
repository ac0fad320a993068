/*
 * Keeps spilled data in a file that is reached only through its descriptor, which the constructor
 * opens and the destructor closes. Reads and writes carry their own offset and leave the
 * descriptor's file position alone, so they need no seek and may come in any order.
 */
#include "port/scratch_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hm::port {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int open_unnamed(const std::filesystem::path& dir, std::string_view leftover_prefix) {
#if defined(O_TMPFILE)
  // O_TMPFILE takes the directory, not a file name; if this open fails for whatever reason, the
  // named way below is tried.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = (dir / (std::string(leftover_prefix) + "XXXXXX")).string();
  // mkostemp replaces the six X characters in place, so name then holds the real path for unlink.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) fail("Could not make a spill file in " + dir.string());
  ::unlink(name.c_str());
  return named;
}

}  // namespace

ScratchFile::ScratchFile(const std::filesystem::path& dir, std::string_view leftover_prefix)
    : handle_(open_unnamed(dir, leftover_prefix)) {}

ScratchFile::~ScratchFile() { ::close(static_cast<int>(handle_)); }

void ScratchFile::write_at(uint64_t offset, const char* data, size_t size) {
  const int fd = static_cast<int>(handle_);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    // A signal came before any byte was moved; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Could not write the spill file");
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void ScratchFile::read_at(uint64_t offset, char* out, size_t size) const {
  const int fd = static_cast<int>(handle_);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Could not read the spill file");
    // Zero bytes means the end of the file, which sets no errno, hence no fail() here.
    if (n == 0) throw std::runtime_error("The spill file ended early");
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace hm::port
