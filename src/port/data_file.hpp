#pragma once
// Files of the data directory, opened, checked and locked the same way on every
// platform.
//
// What stands at a path there need not be a file: a named pipe, a device, a socket
// or a folder may carry the name of an archive, a model or a partial download.
// Opening a named pipe the ordinary way waits, for good, until something opens its
// other end. So every path here is opened without waiting, and its kind is checked
// on what was opened before anything is read or written.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace hm::port {

// Whether `path` (links followed) names a regular file. Found out by opening it
// without waiting and asking the open file its kind, never by reading: a named
// pipe, a device, a socket, a folder, a missing path and one that cannot be opened
// all give false. Never throws.
bool is_regular_file(const std::filesystem::path& path) noexcept;

// An open regular file, closed (and unlocked) on destruction. Move-only.
// Not thread-safe: one thread at a time per File.
class File {
 public:
  enum class Mode {
    read,        // read only; the file must exist
    read_write,  // read and write; created empty when missing, never truncated
  };

  // Opens `path` (links followed) when it is, or in read_write mode becomes, a
  // regular file. Throws std::filesystem::filesystem_error with the reason of a
  // failed open, or with std::errc::invalid_argument ("not a regular file") for
  // anything else, which is never read, written or waited for.
  static File open(const std::filesystem::path& path, Mode mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Its length in bytes now.
  int64_t size() const;
  // Whether `path` names this very file now (not a file put in its place since).
  bool is_at(const std::filesystem::path& path) const noexcept;

  // Cuts the file to `length` bytes and moves the write position there.
  void truncate(int64_t length);
  // Moves the write position to the end.
  void seek_to_end();
  // Writes all `n` bytes at the write position, which advances past them. Throws
  // std::system_error on failure (a short write included).
  void write(const void* data, size_t n);

  // Takes the exclusive lock of the file without waiting; true when it was taken
  // (or is held already). The lock excludes every other File of the same file, in
  // this process or any other, until unlock() or destruction; it is advisory: only
  // those that ask for it are kept out, and reading or writing the file (through
  // this File or any other) never waits for it.
  bool try_lock();
  void unlock() noexcept;

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  bool locked_ = false;
};

}  // namespace hm::port
