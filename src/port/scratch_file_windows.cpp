/*
 * Keeps spilled data in a file opened for this process's handle alone, which the constructor
 * creates and the destructor closes, and with that deletes. Each transfer passes its position in
 * an OVERLAPPED, so no seek is needed, and large ones are split into steps that fit a DWORD count.
 * Failures are thrown with the system's text for the last error.
 */
#include "port/scratch_file.hpp"

#include <windows.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include "port/environment.hpp"
#include "port/win32_text.hpp"

namespace hm::port {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + win32::error_text(::GetLastError()));
}

HANDLE open_scratch(const std::filesystem::path& dir, std::string_view leftover_prefix) {
  std::random_device random;
  // CREATE_NEW refuses a name that is already taken; only then is another random name tried, up to
  // 16 in all. Any other error, such as a missing folder, would recur and ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path name =
        dir / path_from_utf8(std::string(leftover_prefix) + std::to_string(random()) + std::to_string(random()));
    // Not shared with anyone, deleted by the system when the handle closes, and
    // kept in the cache where memory allows.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  fail("Could not make a spill file in " + path_to_utf8(dir));
}

// Splits the offset into the two 32-bit halves Windows wants: 5 GiB (0x140000000) gives OffsetHigh
// 1 and Offset 0x40000000. The handle is not opened for overlapped I/O, so a call given this still
// returns only when it is done.
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One call moves at most this much.
constexpr size_t kMaxTransfer = 1u << 30;

}  // namespace

ScratchFile::ScratchFile(const std::filesystem::path& dir, std::string_view leftover_prefix)
    : handle_(reinterpret_cast<std::intptr_t>(open_scratch(dir, leftover_prefix))) {}

ScratchFile::~ScratchFile() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void ScratchFile::write_at(uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    // A size of 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB when each call moves all it is asked
    // to.
    const DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data, want, &n, &o) || n == 0) {
      fail("Could not write the spill file");
    }
    data += n;
    size -= n;
    offset += n;
  }
}

void ScratchFile::read_at(uint64_t offset, char* out, size_t size) const {
  while (size > 0) {
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer));
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), out, want, &n, &o)) {
      // With an OVERLAPPED, reading at or past the end fails with this code instead of succeeding
      // with zero bytes; both end in the same exception below.
      if (::GetLastError() != ERROR_HANDLE_EOF) fail("Could not read the spill file");
      n = 0;
    }
    if (n == 0) throw std::runtime_error("The spill file ended early");
    out += n;
    size -= n;
    offset += n;
  }
}

}  // namespace hm::port
