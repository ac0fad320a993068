#pragma once
// SHA-256 digests as lower-case hex: of bytes given in any number of pieces, and of
// a whole file read in large blocks, which a stop signal interrupts between two
// blocks (a model file may hold several gigabytes).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "port/sha256.hpp"

namespace hm::download {

// A digest in progress. hex() ends it: call it once, after the last update().
class Sha256 {
 public:
  Sha256() = default;  // throws std::runtime_error when the system offers no SHA-256
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size) { digest_.update(data, size); }
  std::string hex();  // 64 lower-case hex digits

 private:
  port::Sha256Digest digest_;
};

// The SHA-256 of the file's bytes; nothing when `cancel` is found set before the
// end (it is tested before each block). Throws std::system_error when the file
// cannot be opened or read.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path, const std::atomic<bool>& cancel);

}  // namespace hm::download
