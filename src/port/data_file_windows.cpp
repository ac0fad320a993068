// The Windows form of port/data_file.hpp: CreateFileW, shared as a POSIX
// descriptor is (others may go on reading, writing, renaming and deleting the
// file) and never inherited, then GetFileType and the file's attributes for the
// kind. Opening never waits: a device name ("NUL", "CON") opens the device at once,
// and is then refused as not a file.
//
// The lock is LockFileEx on one byte far past any end a file can have. Windows'
// locks are mandatory for the bytes they cover, so locking the file's content
// would keep a digest or a reader of another File out; a byte no one reads or
// writes makes the lock keep out only those that ask for it, as flock(2) does.
#include "port/data_file.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace hm::port {
namespace fs = std::filesystem;

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// FILE_FLAG_BACKUP_SEMANTICS lets a folder open (to be refused by its kind) rather
// than fail with a reason that would hide what stands there.
HANDLE open_without_waiting(const fs::path& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool regular(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The byte the lock covers: the last one of the largest offset a file may have, so
// no read or write ever reaches it.
OVERLAPPED lock_byte() {
  OVERLAPPED o{};
  o.Offset = 0xFFFFFFFE;
  o.OffsetHigh = 0x7FFFFFFF;
  return o;
}

void seek(HANDLE h, int64_t offset, DWORD from) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(h, to, nullptr, from)) throw std::system_error(last_error(), "cannot seek in a file");
}

}  // namespace

bool is_regular_file(const fs::path& path) noexcept {
  HANDLE h = open_without_waiting(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = regular(h);
  ::CloseHandle(h);
  return ok;
}

File File::open(const fs::path& path, Mode mode) {
  HANDLE h = mode == Mode::read ? open_without_waiting(path, GENERIC_READ, OPEN_EXISTING)
                                : open_without_waiting(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) throw fs::filesystem_error("cannot open", path, last_error());
  if (!regular(h)) {
    ::CloseHandle(h);
    throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  return File(reinterpret_cast<std::intptr_t>(h));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));  // and the lock with it
}

int64_t File::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(as_handle(handle_), &n)) throw std::system_error(last_error(), "cannot read a file's size");
  return static_cast<int64_t>(n.QuadPart);
}

bool File::is_at(const fs::path& path) const noexcept {
  BY_HANDLE_FILE_INFORMATION mine{}, there{};
  if (!::GetFileInformationByHandle(as_handle(handle_), &mine)) return false;
  // No access asked, as stat(2) needs no permission to read: only the file's
  // identity is wanted.
  HANDLE h = open_without_waiting(path, 0, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandle(h, &there);
  ::CloseHandle(h);
  return ok && mine.dwVolumeSerialNumber == there.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == there.nFileIndexHigh && mine.nFileIndexLow == there.nFileIndexLow;
}

void File::truncate(int64_t length) {
  seek(as_handle(handle_), length, FILE_BEGIN);
  if (!::SetEndOfFile(as_handle(handle_))) throw std::system_error(last_error(), "cannot truncate a file");
}

void File::seek_to_end() { seek(as_handle(handle_), 0, FILE_END); }

void File::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::WriteFile(as_handle(handle_), p, want, &w, nullptr)) {
      throw std::system_error(last_error(), "cannot write a file");
    }
    if (w == 0) throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "cannot write a file");
    p += w;
    n -= w;
  }
}

bool File::try_lock() {
  if (locked_) return true;
  OVERLAPPED at = lock_byte();
  if (::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return locked_ = true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), "cannot lock a file");
}

void File::unlock() noexcept {
  if (!locked_) return;
  OVERLAPPED at = lock_byte();
  ::UnlockFileEx(as_handle(handle_), 0, 1, 0, &at);
  locked_ = false;
}

}  // namespace hm::port
