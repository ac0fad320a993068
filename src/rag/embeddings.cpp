/*
 * Turns documents and queries into vectors with the local embedding model. Both paths first make
 * the model ready, which downloads its file if it is missing and loads it if the engine has none
 * ready, then put their own prefix before the text and call the engine. The fingerprint taken from
 * the file just before loading goes to the engine with the model. When the services carry a turn,
 * it is passed on to the engine's load and embed calls.
 */
#include "rag/embeddings.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/error.hpp"
#include "config.hpp"
#include "download/manager.hpp"
#include "download/sha256.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "port/data_file.hpp"

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

// The number of bytes hashed at each end of the model file (1 MiB), which keeps the cost of a
// fingerprint the same however large the model is.
constexpr std::streamoff kFingerprintSpan = 1 << 20;

std::shared_ptr<spdlog::logger> log() { return config::get_logger("hollowmere_ai.rag.embeddings"); }

fs::path model_file(const config::AppPaths& paths) { return llm::model_path(llm::get_embedding_model(), paths); }

// Starts (or joins) the manager's download of the model and waits for its end.
void download_model(const EmbeddingServices& services, const schema::CatalogModel& entry, const fs::path& dest) {
  download::DownloadManager& manager = services.downloads;
  auto record = manager.start(entry.id, llm::download_url(entry, services.hub_url), dest);
  // A record that has already ended needs no waiting. If wait() gives nothing, the record from
  // start() stands, and its unfinished status ends in the last throw.
  if (!download::is_terminal(record.status)) {
    if (auto ended = manager.wait(entry.id)) record = std::move(*ended);
  }
  if (record.status == "completed") return;
  if (record.status == "cancelled") throw Error::cancelled("The download of " + entry.id + " was cancelled");
  // The transfer's own words: the server, the network or the disk failed it.
  if (record.error && !record.error->empty()) throw Error::unavailable(*record.error);
  throw Error::unavailable("The download of " + entry.id + " was " + record.status);
}

std::vector<std::vector<float>> embed_texts(const EmbeddingServices& services, const std::vector<std::string>& texts) {
  return services.turn ? services.engine.embed(*services.turn, texts) : services.engine.embed(texts);
}

}  // namespace

bool embedding_installed(const config::AppPaths& paths) {
  // With an error code, a missing or unreadable path counts as not installed instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(model_file(paths), ec);
}

void ensure_embedding_ready(const EmbeddingServices& services) {
  const auto& entry = llm::get_embedding_model();
  const auto path = llm::model_path(entry, services.paths);
  // The file is checked before the engine, so a missing file is downloaded again even while a
  // loaded model is still ready.
  if (!embedding_installed(services.paths)) {
    log()->info("Downloading embedding model {}", entry.id);
    download_model(services, entry, path);
  }
  if (services.engine.embedding_ready()) return;
  // Taken as it is loaded: the vectors it makes are stored under it, even if the
  // file is replaced while the model stays resident.
  auto fingerprint = embedding_model_fingerprint(services.paths);
  if (services.turn) {
    services.engine.load_embedding_model(*services.turn, path, std::move(fingerprint));
  } else {
    services.engine.load_embedding_model(path, std::move(fingerprint));
  }
}

std::vector<std::vector<float>> embed_documents(const EmbeddingServices& services,
                                                const std::vector<std::string>& texts) {
  ensure_embedding_ready(services);
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  // Documents and queries get different prefixes; vectors stored with one kDocPrefix match only
  // texts embedded with the same one.
  for (const auto& t : texts) prefixed.push_back(std::string(kDocPrefix) + t);
  return embed_texts(services, prefixed);
}

std::vector<float> embed_query(const EmbeddingServices& services, const std::string& text) {
  ensure_embedding_ready(services);
  auto vectors = embed_texts(services, {std::string(kQueryPrefix) + text});
  // One text must give exactly one vector; this also keeps front() from being called on an empty
  // result.
  if (vectors.size() != 1) throw Error::internal("The embedding model gave no vector for the query");
  return std::move(vectors.front());
}

// Identifies the model file as "size:mtime:hash", or gives an empty string when the file cannot be
// examined or opened. The hash covers only the two ends, so a change in the middle shows through
// the size or the modification time.
std::string embedding_model_fingerprint(const config::AppPaths& paths) {
  const auto path = model_file(paths);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return {};
  if (!port::is_regular_file(path)) return {};  // never waited on, as a named pipe would be
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};

  download::Sha256 digest;
  std::string buf(static_cast<size_t>(kFingerprintSpan), '\0');
  auto hash_span = [&](std::streamoff from) {
    // A read that meets the end of the file sets the stream's fail state, which would make a later
    // seek or read do nothing.
    in.clear();
    in.seekg(from);
    in.read(buf.data(), kFingerprintSpan);
    // Only the bytes really read are hashed, so a file shorter than the span adds nothing from the
    // rest of the buffer.
    digest.update(buf.data(), static_cast<size_t>(in.gcount()));
  };
  hash_span(0);
  // The second span ends with the file and may overlap the first: at 1.5 MiB it covers 0.5 to 1.5
  // MiB. A file of 1 MiB or less has been read whole already.
  if (static_cast<std::streamoff>(size) > kFingerprintSpan) {
    hash_span(static_cast<std::streamoff>(size) - kFingerprintSpan);
  }
  return std::to_string(size) + ":" + std::to_string(mtime.time_since_epoch().count()) + ":" + digest.hex();
}

}  // namespace hm::rag
