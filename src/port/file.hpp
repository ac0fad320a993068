#pragma once
// Files read by path and offset, as the platform opens them: by UTF-16 name on
// Windows, where they are also opened so that others may still write, rename or
// delete them (as on POSIX), and never inherited by a child process. Opening never
// waits: a named pipe in a file's place is opened at once, and is no regular file.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace hm::port {

// What identifies a file's content without reading it: the file itself (device
// and inode, or volume and file index), its size and its modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // since an epoch of the platform's; compare, never show
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, links followed. Throws
// std::filesystem::filesystem_error when it cannot be read.
FileIdentity identity_of(const std::filesystem::path& path);

// A file open for reading. Thread-safe: reads carry their own offset.
class ReadOnlyFile {
 public:
  // Throws std::system_error when `path` cannot be opened.
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The identity of the open file (which a rename or a new file of the same name
  // does not change). Throws std::system_error.
  FileIdentity identity() const;
  // Whether it is a regular file: not a folder, device, pipe or socket.
  bool is_regular() const;
  // Reads up to `size` bytes at `offset` into `out` and returns how many; fewer
  // only where the file ends. Throws std::system_error when reading fails.
  size_t read_at(uint64_t offset, char* out, size_t size) const;
  // The descriptor, or the HANDLE on Windows: for handing the file to a helper.
  std::intptr_t native() const { return handle_; }

 private:
  std::intptr_t handle_;
};

}  // namespace hm::port
