/*
 * Opens files through one helper and queries or reads them by handle. identity_of holds a handle
 * just for its query, while ReadOnlyFile keeps one from constructor to destructor. Both build the
 * identity in identity_from, so their results can be compared.
 */
#include "port/file.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "port/environment.hpp"

namespace hm::port {
namespace fs = std::filesystem;
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::system_error failure(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Shared as a POSIX descriptor is: others may go on reading, writing, renaming
// and deleting the file while it is open here.
HANDLE open_for_reading(const fs::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so identity_of works on one and is_regular
  // can tell it apart.
  return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool identity_from(HANDLE h, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  const uint64_t write_time = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  // Each high half is widened before the shift, since shifting 32 bits by 32 is undefined. Size
  // halves 1 and 5 give 4294967301 bytes.
  out = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
         (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
         static_cast<int64_t>(write_time) * 100};  // 100 ns units since 1601
  return true;
}

}  // namespace

FileIdentity identity_of(const fs::path& path) {
  HANDLE h = open_for_reading(path);
  FileIdentity id;
  const bool ok = h != INVALID_HANDLE_VALUE && identity_from(h, id);
  // Saved before CloseHandle, which may replace the thread's last error.
  const DWORD error = ::GetLastError();
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!ok) {
    throw fs::filesystem_error("cannot read the file's status", path,
                               std::error_code(static_cast<int>(error), std::system_category()));
  }
  return id;
}

ReadOnlyFile::ReadOnlyFile(const fs::path& path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) throw failure("cannot open " + path_to_utf8(path));
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

ReadOnlyFile::~ReadOnlyFile() { ::CloseHandle(as_handle(handle_)); }

FileIdentity ReadOnlyFile::identity() const {
  FileIdentity id;
  if (!identity_from(as_handle(handle_), id)) throw failure("GetFileInformationByHandle");
  return id;
}

bool ReadOnlyFile::is_regular() const {
  BY_HANDLE_FILE_INFORMATION info{};
  // Folders count as disk files as well, hence the attribute test.
  return ::GetFileType(as_handle(handle_)) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(as_handle(handle_), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

size_t ReadOnlyFile::read_at(uint64_t offset, char* out, size_t size) const {
  size_t done = 0;
  while (done < size) {
    // The offset travels with the call, so threads sharing the handle need not agree on a file
    // pointer.
    OVERLAPPED o{};
    const uint64_t at = offset + done;
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    // ReadFile counts in 32 bits, so 2.5 GiB takes at least three turns.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    if (!::ReadFile(as_handle(handle_), out + done, want, &n, &o)) {
      // A read starting at the end fails with this code. Asking 16 bytes at offset 4 of a 10-byte
      // file gets 6, then stops here and returns 6.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw failure("ReadFile");
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace hm::port
