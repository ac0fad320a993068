#include "port/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace hm::port {
namespace {

// The provider is made once and shared: BCrypt's providers may be used from any
// thread, and opening one is slow.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  // BCrypt keeps the hash object itself when it is given no buffer for it.
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (!provider || !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(const void* data, size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    ::BCryptHashData(state_->hash, bytes, n, 0);
    bytes += n;
    size -= n;
  }
}

Sha256Digest::Digest Sha256Digest::finish() {
  Digest out{};
  ::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace hm::port
