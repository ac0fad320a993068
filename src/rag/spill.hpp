#pragma once
// What a document's ingestion keeps until its one store: its chunks (page and
// text, in order) and then their vectors. They stay in memory while they are
// small; past a limit they move to a file in the data directory, so that a
// document of any size costs the same memory. The file goes with the spill and
// with the process (port::ScratchFile: unnamed on Linux, deleted on close on
// Windows), so neither a finished run nor a killed process leaves it behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hm::port {
class ScratchFile;
}

namespace hm::rag {

// Bytes appended and read back by offset: in memory up to `memory_limit`, then
// all of them in a scratch file in `dir` (made on first need).
class SpillBytes {
 public:
  SpillBytes(std::filesystem::path dir, size_t memory_limit);
  ~SpillBytes();
  SpillBytes(const SpillBytes&) = delete;
  SpillBytes& operator=(const SpillBytes&) = delete;

  // Appends `bytes` and returns where they start. Throws std::runtime_error when
  // the file cannot be made or written (a full disk, say).
  uint64_t append(std::string_view bytes);
  // The `size` bytes at `offset`, which an append returned. Throws
  // std::runtime_error when the file cannot be read.
  void read(uint64_t offset, size_t size, char* out) const;
  uint64_t size() const { return size_; }
  bool on_disk() const { return file_ != nullptr; }

 private:
  void move_to_file();

  const std::filesystem::path dir_;
  const size_t memory_limit_;
  std::string memory_;
  std::unique_ptr<port::ScratchFile> file_;
  uint64_t size_ = 0;
};

// A document's chunks and their vectors, by chunk index.
class ChunkSpill {
 public:
  // Each of the two kinds keeps up to `memory_limit` bytes in memory.
  ChunkSpill(std::filesystem::path dir, size_t memory_limit);

  void add_chunk(int page, std::string_view text);
  size_t chunks() const { return offsets_.size(); }
  // Chunk `i`'s page and text.
  void chunk(size_t i, int& page, std::string& text) const;

  // The vector of the next chunk without one; all vectors have the size of the
  // first (std::invalid_argument otherwise).
  void add_vector(const std::vector<float>& vector);
  size_t vectors() const { return n_vectors_; }
  void vector(size_t i, std::vector<float>& out) const;

  bool on_disk() const { return texts_.on_disk() || vectors_.on_disk(); }

 private:
  SpillBytes texts_;
  std::vector<uint64_t> offsets_;  // of each chunk's record in texts_
  SpillBytes vectors_;
  size_t dim_ = 0;
  size_t n_vectors_ = 0;
};

// Removes spill files an earlier process may have left under a name in `dir`
// (only possible where the file system cannot make unnamed files).
void remove_spill_leftovers(const std::filesystem::path& dir);

}  // namespace hm::rag
