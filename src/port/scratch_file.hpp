#pragma once
// A file for data too large to keep in memory, read and written by offset, that
// disappears with its owner: on POSIX it has no name from the start (O_TMPFILE),
// or loses it at once where the file system cannot make unnamed files; on Windows
// it is deleted by the system when its last handle closes, which includes the
// process being killed. Either way a crash leaves nothing behind, except on a POSIX
// file system without unnamed files if the process dies between the making and
// the unlinking: that file's name starts with the caller's prefix.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace hm::port {

class ScratchFile {
 public:
  // A new, empty file in `dir`; `leftover_prefix` starts the name of any file that
  // ever has one. Throws std::runtime_error when it cannot be made.
  ScratchFile(const std::filesystem::path& dir, std::string_view leftover_prefix);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Writes all `size` bytes at `offset`. Throws std::runtime_error on failure
  // (a full disk, say).
  void write_at(uint64_t offset, const char* data, size_t size);
  // Reads exactly `size` bytes at `offset`. Throws std::runtime_error on failure
  // or when the file ends first.
  void read_at(uint64_t offset, char* out, size_t size) const;

 private:
  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

}  // namespace hm::port
