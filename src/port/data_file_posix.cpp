// The POSIX form of port/data_file.hpp: open(2) with O_NONBLOCK, then fstat(2) for
// the kind; flock(2) for the lock, which belongs to the open file, so that two
// Files in one process exclude each other as two processes do, and closing some
// other descriptor of the file (a digest reading it) keeps the lock.
#include "port/data_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace hm::port {
namespace fs = std::filesystem;

namespace {

// O_NONBLOCK makes opening a named pipe return at once (or fail with ENXIO for
// writing without a reader); it changes nothing for a regular file.
int open_without_waiting(const fs::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_regular_file(const fs::path& path) noexcept {
  const int fd = open_without_waiting(path, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = regular(fd);
  ::close(fd);
  return ok;
}

File File::open(const fs::path& path, Mode mode) {
  const int fd = open_without_waiting(path, mode == Mode::read ? O_RDONLY : O_RDWR | O_CREAT);
  if (fd < 0) throw fs::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  if (!regular(fd)) {
    ::close(fd);
    throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  // Writes must wait for the disk like any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // and the lock with it
}

int64_t File::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read a file's size");
  return static_cast<int64_t>(st.st_size);
}

bool File::is_at(const fs::path& path) const noexcept {
  struct stat mine {}, there {};
  if (::fstat(static_cast<int>(handle_), &mine) != 0 || ::stat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

void File::truncate(int64_t length) {
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::system_error(errno, std::generic_category(), "cannot truncate a file");
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(length), SEEK_SET) < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot seek in a file");
  }
}

void File::seek_to_end() {
  if (::lseek(static_cast<int>(handle_), 0, SEEK_END) < 0) throw std::system_error(errno, std::generic_category(), "cannot seek in a file");
}

void File::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(handle_), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::system_error(w < 0 ? errno : ENOSPC, std::generic_category(), "cannot write a file");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool File::try_lock() {
  if (locked_) return true;
  int rc;
  do {
    rc = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return locked_ = true;
  if (errno == EWOULDBLOCK) return false;
  throw std::system_error(errno, std::generic_category(), "cannot lock a file");
}

void File::unlock() noexcept {
  if (!locked_) return;
  ::flock(static_cast<int>(handle_), LOCK_UN);
  locked_ = false;
}

}  // namespace hm::port
