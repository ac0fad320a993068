#include "port/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hm::port {
namespace fs = std::filesystem;
namespace {

FileIdentity identity_from(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
#if defined(__APPLE__)
          int64_t{st.st_mtimespec.tv_sec} * 1'000'000'000 + st.st_mtimespec.tv_nsec};
#else
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

}  // namespace

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read the file's status", path, std::error_code(errno, std::generic_category()));
  }
  return identity_from(st);
}

ReadOnlyFile::ReadOnlyFile(const fs::path& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a named pipe waits for a writer; on a regular
    // file the flag changes nothing.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  handle_ = fd;
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

FileIdentity ReadOnlyFile::identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return identity_from(st);
}

bool ReadOnlyFile::is_regular() const {
  struct stat st {};
  return ::fstat(static_cast<int>(handle_), &st) == 0 && S_ISREG(st.st_mode);
}

size_t ReadOnlyFile::read_at(uint64_t offset, char* out, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace hm::port
