/*
 * Holds chunk records and vectors as raw bytes, in memory or in a file, behind one offset-based
 * interface. ChunkSpill lays out two SpillBytes stores: texts need an offset table because their
 * records vary in length, while vectors are found by multiplication because they share one size.
 * Each store switches to its file separately and does not switch back. Offsets stay valid across
 * the switch because the bytes held in memory are written from position 0.
 */
#include "rag/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLeftoverPrefix = ".ingest-spill-";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An unnamed file in `dir`; where the file system cannot make one, a named file
// removed at once.
int open_unnamed(const fs::path& dir) {
  // O_TMPFILE depends on the file system, so a failure here leads to the named fallback instead of
  // an error. Either way the descriptor alone keeps the file alive, and closing it frees the
  // space.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (dir / (std::string(kLeftoverPrefix) + "XXXXXX")).string();
  // mkostemp writes the chosen name over the X characters, hence the mutable string, which unlink
  // then uses.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("Could not make a spill file in " + dir.string());
  ::unlink(name.c_str());
  return fd;
}

void write_all(int fd, const char* data, size_t size, uint64_t offset) {
  // pwrite may write less than asked or be interrupted by a signal, so the loop continues from
  // wherever it got to.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Could not write the spill file");
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void read_all(int fd, char* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Could not read the spill file");
    if (n == 0) throw std::runtime_error("The spill file ended early");
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Precedes each text in texts_. It is copied as raw memory, which works because the same process
// reads it back.
struct ChunkHeader {
  int64_t page;
  uint64_t size;
};

}  // namespace

SpillBytes::SpillBytes(fs::path dir, size_t memory_limit) : dir_(std::move(dir)), memory_limit_(memory_limit) {}

SpillBytes::~SpillBytes() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillBytes::move_to_file() {
  fd_ = open_unnamed(dir_);
  write_all(fd_, memory_.data(), memory_.size(), 0);
  // Swapping with a temporary releases the buffer; clear() would keep its capacity allocated.
  std::string().swap(memory_);
}

uint64_t SpillBytes::append(std::string_view bytes) {
  const uint64_t at = size_;
  // Exactly reaching the limit still stays in memory: with a limit of 100 and 90 bytes held, 10
  // more fit, while 11 move the 90 to the file and are then written at offset 90.
  if (fd_ < 0 && memory_.size() + bytes.size() > memory_limit_) move_to_file();
  if (fd_ >= 0) {
    write_all(fd_, bytes.data(), bytes.size(), at);
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
  return at;
}

void SpillBytes::read(uint64_t offset, size_t size, char* out) const {
  if (offset + size > size_) throw std::out_of_range("read past the end of a spill");
  if (fd_ >= 0) {
    read_all(fd_, out, size, offset);
  } else if (size > 0) {
    std::memcpy(out, memory_.data() + offset, size);
  }
}

ChunkSpill::ChunkSpill(fs::path dir, size_t memory_limit) : texts_(dir, memory_limit), vectors_(dir, memory_limit) {}

void ChunkSpill::add_chunk(int page, std::string_view text) {
  const ChunkHeader header{page, text.size()};
  // Only the header's offset is recorded, as the text follows directly. With a 16-byte header, a
  // 100-byte first chunk puts the second record at 116.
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
  // Fixed-size slots: with 384 values of 4 bytes, vector 2 starts at byte 3072.
  vectors_.read(uint64_t{i} * dim_ * sizeof(float), dim_ * sizeof(float), reinterpret_cast<char*>(out.data()));
}

void remove_spill_leftovers(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads keep this from throwing: an unreadable directory ends the loop, and a
  // failed removal is overwritten by the next increment, so later entries are still visited.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(kLeftoverPrefix)) fs::remove(it->path(), ec);
  }
}

}  // namespace hm::rag
