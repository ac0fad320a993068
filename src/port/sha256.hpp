#pragma once
// SHA-256 from the system's cryptography: OpenSSL's libcrypto on POSIX, BCrypt
// (part of Windows) on Windows, so that the Windows build ships no crypto library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace hm::port {

// A digest in progress. finish() ends it: call it once, after the last update().
class Sha256Digest {
 public:
  using Digest = std::array<uint8_t, 32>;
  // Throws std::runtime_error when the system offers no SHA-256.
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void update(const void* data, size_t size);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hm::port
