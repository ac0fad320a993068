/*
 * Appends a document's chunks and vectors to two byte stores and reads them back by index. Each
 * store keeps its bytes in one string until an append would pass the limit, then copies them to a
 * scratch file and goes on there. Offsets are the same on both sides of that move, so those
 * already returned stay valid.
 */
#include "rag/spill.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "port/environment.hpp"
#include "port/scratch_file.hpp"

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLeftoverPrefix = ".ingest-spill-";

// Written as raw bytes before each text; size tells chunk() how much to read after it.
struct ChunkHeader {
  int64_t page;
  uint64_t size;
};

}  // namespace

SpillBytes::SpillBytes(fs::path dir, size_t memory_limit) : dir_(std::move(dir)), memory_limit_(memory_limit) {}

// Defaulted here because the header only forward-declares port::ScratchFile, and unique_ptr needs
// the complete type to delete it.
SpillBytes::~SpillBytes() = default;

// file_ is set only once the copy has succeeded, so a throw leaves memory_ in use. The swap gives
// the buffer back, which clear() need not do.
void SpillBytes::move_to_file() {
  auto file = std::make_unique<port::ScratchFile>(dir_, kLeftoverPrefix);
  file->write_at(0, memory_.data(), memory_.size());
  file_ = std::move(file);
  std::string().swap(memory_);
}

uint64_t SpillBytes::append(std::string_view bytes) {
  const uint64_t at = size_;
  // With a limit of 10 and 8 bytes held, 2 more stay in memory and 3 more move everything first.
  if (!file_ && memory_.size() + bytes.size() > memory_limit_) move_to_file();
  if (file_) {
    file_->write_at(at, bytes.data(), bytes.size());
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return at;
}

void SpillBytes::read(uint64_t offset, size_t size, char* out) const {
  if (offset + size > size_) throw std::out_of_range("read past the end of a spill");
  if (file_) {
    file_->read_at(offset, out, size);
  } else if (size > 0) {
    std::memcpy(out, memory_.data() + offset, size);
  }
}

ChunkSpill::ChunkSpill(fs::path dir, size_t memory_limit) : texts_(dir, memory_limit), vectors_(dir, memory_limit) {}

void ChunkSpill::add_chunk(int page, std::string_view text) {
  const ChunkHeader header{page, text.size()};
  offsets_.push_back(texts_.append({reinterpret_cast<const char*>(&header), sizeof header}));
  texts_.append(text);
}

void ChunkSpill::chunk(size_t i, int& page, std::string& text) const {
  ChunkHeader header{};
  texts_.read(offsets_.at(i), sizeof header, reinterpret_cast<char*>(&header));
  page = static_cast<int>(header.page);
  text.resize(header.size);
  texts_.read(offsets_[i] + sizeof header, text.size(), text.data());
}

void ChunkSpill::add_vector(const std::vector<float>& vector) {
  if (n_vectors_ == 0) dim_ = vector.size();
  if (vector.size() != dim_) {
    throw std::invalid_argument("A vector of " + std::to_string(vector.size()) + " values among vectors of " +
                                std::to_string(dim_));
  }
  vectors_.append({reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float)});
  ++n_vectors_;
}

void ChunkSpill::vector(size_t i, std::vector<float>& out) const {
  if (i >= n_vectors_) throw std::out_of_range("no vector for that chunk yet");
  out.resize(dim_);
  // With dim_ 3 and 4-byte floats, vector 2 starts at byte 24.
  vectors_.read(uint64_t{i} * dim_ * sizeof(float), dim_ * sizeof(float), reinterpret_cast<char*>(out.data()));
}

void remove_spill_leftovers(const fs::path& dir) {
  std::error_code ec;
  // A failed removal does not end the sweep: increment() resets ec before the loop tests it again.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (port::path_to_utf8(it->path().filename()).starts_with(kLeftoverPrefix)) fs::remove(it->path(), ec);
  }
}

}  // namespace hm::rag
