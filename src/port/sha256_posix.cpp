/*
 * Computes SHA-256 through an OpenSSL EVP context that the State owns from construction to
 * destruction; update() feeds it and finish() closes the calculation.
 */
#include "port/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace hm::port {

struct Sha256Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If this throws, the already built state_ is still destroyed and frees the context;
  // EVP_MD_CTX_free accepts null.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(const void* data, size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

Sha256Digest::Digest Sha256Digest::finish() {
  Digest out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

}  // namespace hm::port
