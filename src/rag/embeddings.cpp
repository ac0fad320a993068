#include "rag/embeddings.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "download/manager.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::streamoff kFingerprintSpan = 1 << 20;

std::shared_ptr<spdlog::logger> log() { return config::get_logger("hollowmere_ai.rag.embeddings"); }

fs::path model_file() { return llm::model_path(llm::get_embedding_model()); }

// Starts (or joins) the manager's download of the model and waits for its end.
void download_model(const schema::CatalogModel& entry, const fs::path& dest) {
  auto& manager = download::download_manager();
  auto record = manager.start(entry.id, llm::download_url(entry), dest);
  while (!download::is_terminal(record.status)) {
    std::this_thread::sleep_for(kPollInterval);
    if (auto now = manager.state(entry.id)) record = std::move(*now);
  }
  if (record.status == "completed") return;
  if (record.error && !record.error->empty()) throw std::runtime_error(*record.error);
  throw std::runtime_error("The download of " + entry.id + " was " + record.status);
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

bool embedding_installed() {
  std::error_code ec;
  return fs::is_regular_file(model_file(), ec);
}

void ensure_embedding_ready() {
  const auto& entry = llm::get_embedding_model();
  const auto path = llm::model_path(entry);
  if (!embedding_installed()) {
    log()->info("Downloading embedding model {}", entry.id);
    download_model(entry, path);
  }
  if (!llm::engine().embedding_ready()) llm::engine().load_embedding_model(path);
}

std::vector<std::vector<float>> embed_documents(const std::vector<std::string>& texts) {
  ensure_embedding_ready();
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(std::string(kDocPrefix) + t);
  return llm::engine().embed(prefixed);
}

std::vector<float> embed_query(const std::string& text) {
  ensure_embedding_ready();
  auto vectors = llm::engine().embed({std::string(kQueryPrefix) + text});
  if (vectors.size() != 1) throw std::runtime_error("The embedding model gave no vector for the query");
  return std::move(vectors.front());
}

std::string embedding_model_fingerprint() {
  const auto path = model_file();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::string buf(static_cast<size_t>(kFingerprintSpan), '\0');
  auto hash_span = [&](std::streamoff from) {
    in.clear();
    in.seekg(from);
    in.read(buf.data(), kFingerprintSpan);
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  };
  hash_span(0);
  if (static_cast<std::streamoff>(size) > kFingerprintSpan) {
    hash_span(static_cast<std::streamoff>(size) - kFingerprintSpan);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return {};
  return std::to_string(size) + ":" + std::to_string(mtime.time_since_epoch().count()) + ":" + hex(digest, n);
}

}  // namespace hm::rag
