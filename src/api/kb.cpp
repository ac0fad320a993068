#include "api/kb.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "api/downloads.hpp"
#include "api/engine_turn.hpp"
#include "base/error.hpp"
#include "kb/zim.hpp"
#include "kb/zim_resolve.hpp"
#include "rag/embeddings.hpp"
#include "rag/ingest.hpp"
#include "rag/retriever.hpp"
#include "schemas/common.hpp"
#include "schemas/kb.hpp"
#include "schemas/models.hpp"

namespace hm::api {
namespace {
namespace fs = std::filesystem;

constexpr const char* kTag = "knowledge-base";

constexpr std::string_view kIngestOrder =
    "Without a valid folder, or without the vector store, one error event alone. Otherwise preparing, then "
    "either an error event (the embedding model unavailable) or, folder by folder, its empty-folder step or "
    "each document's events, and done last. A document gives reading (again while a long read goes on), then "
    "skipped, or one embedding event per batch of 16 chunks and stored, or some embedding events and its "
    "document error. A stream cut short without done means the run ended on a failure.";
static_assert(rag::kEmbedBatch == 16, "kIngestOrder names the batch size");

void add_list_sources(http::Router& router, const Services& services) {
  router.add(http::verb::get, "/api/kb/sources", "List KB sources", kTag)
      .returns<schema::KnowledgeBase>()
      .blocking([services](http::Request&) {
        schema::KnowledgeBase kb;
        kb.embedding_ready = services.index.vectors_available();
        kb.embedding_installed = rag::embedding_installed(services.paths);
        kb.references = services.index.list_references();
        kb.zims = kb::list_installed_zims(services.paths.zims);
        kb.catalog = kb::get_zim_catalog(services.config.kiwix_url);
        return http::Reply::of(kb);
      });
}

// The stream of one add request. The folders are looked at on the first pull (on a
// worker thread, never on the loop): those that are not existing folders drop out.
class AddReferencesStream : public http::EventSource {
 public:
  AddReferencesStream(index::KnowledgeIndex& knowledge, const rag::EmbeddingServices& embedding,
                      const rag::IngestOptions& options, std::vector<fs::path> folders)
      : knowledge_(knowledge), embedding_(embedding), options_(options), folders_(std::move(folders)) {}

  std::optional<boost::json::object> next() override {
    if (!started_) {
      started_ = true;
      std::vector<fs::path> kept;
      for (auto& folder : folders_) {
        std::error_code ec;
        // A path with a NUL byte would be cut short by the system calls and name
        // another folder than its text; it names no folder.
        if (folder.native().find('\0') == std::string::npos && fs::is_directory(folder, ec)) {
          kept.push_back(std::move(folder));
        }
      }
      if (kept.empty()) return schema::record_to_json(schema::IngestFailed{.error = "No valid folders provided"});
      run_ = std::make_unique<rag::IngestRun>(std::move(kept), knowledge_, embedding_, options_);
    }
    if (!run_) return std::nullopt;
    auto event = run_->next();
    if (!event) return std::nullopt;
    return schema::record_to_json(*event);
  }

 private:
  index::KnowledgeIndex& knowledge_;
  const rag::EmbeddingServices embedding_;
  const rag::IngestOptions options_;
  std::vector<fs::path> folders_;
  bool started_ = false;
  std::unique_ptr<rag::IngestRun> run_;
};

void add_add_references(http::Router& router, const Services& services) {
  router.add(http::verb::post, "/api/kb/reference/add", "Add reference folders", kTag)
      .body<schema::AddReferencesRequest>()
      .streams<schema::IngestEvent>(kIngestOrder)
      .on_loop([services](http::Request& r, http::Respond respond) {
        std::vector<fs::path> folders;
        for (const auto& text : r.body_as<schema::AddReferencesRequest>().paths) {
          folders.push_back(rag::folder_path(text));
        }
        rag::IngestOptions options;
        options.limits.helper = services.config.extract_helper;
        options.limits.recognition.languages = services.config.ocr_languages;
        respond(http::Reply::stream(std::make_shared<AddReferencesStream>(services.index, services.embedding(), options,
                                                                          std::move(folders))));
      });
}

void add_delete_reference(http::Router& router, const Services& services) {
  router.add(http::verb::delete_, "/api/kb/reference", "Remove a reference folder", kTag)
      .query("path")
      .returns_text_object()
      .blocking([&knowledge = services.index](http::Request& r) {
        const auto& path = r.query.at("path");
        knowledge.delete_reference(path);
        return http::Reply::json(boost::json::object{{"deleted", path}});
      });
}

void add_zim_download(http::Router& router, const Services& services) {
  // The route's own resolver: listing fetches run on its few threads, and requests
  // for an archive whose listing is being fetched share that fetch.
  auto resolver = std::make_shared<kb::EditionResolver>();
  router.add(http::verb::post, "/api/kb/zim/download", "Download a ZIM", kTag)
      .body<schema::ZimDownloadRequest>()
      .returns<schema::DownloadProgress>()
      .on_loop([resolver, services](http::Request& r, http::Respond respond) {
        auto entry = kb::get_zim_entry(services.config.kiwix_url, r.body_as<schema::ZimDownloadRequest>().zim_id);
        if (!entry) throw Error::not_found("Unknown ZIM id");
        // The listing fetch may wait up to 15 s per network wait: it runs off the
        // loop, which goes on serving. The manager is safe to start from the
        // resolver's thread; a download of this id already running keeps its address.
        resolver->resolve(*entry, [entry = *entry, respond, services](std::string url) {
          http::Reply reply;
          try {
            reply = http::Reply::of(
                services.downloads.start(entry.id, url, kb::zim_path(services.paths.zims, entry.filename)));
          } catch (...) {
            // On the resolver's thread: a failure of any type must become the answer.
            reply = http::failure_reply("POST /api/kb/zim/download");
          }
          respond(std::move(reply));
        });
      });
}

void add_zim_download_stream(http::Router& router, const Services& services) {
  router.add(http::verb::get, "/api/kb/zim/download/{zim_id}/stream", "Stream ZIM download progress", kTag)
      .streams<schema::DownloadEvent>(kDownloadProgressOrder)
      .on_loop([&downloads = services.downloads, &config = services.config](http::Request& r, http::Respond respond) {
        const auto& id = r.param("zim_id");
        if (!kb::get_zim_entry(config.kiwix_url, id)) throw Error::not_found("Unknown ZIM id");
        respond(http::Reply::stream(download_progress_stream(id, downloads)));
      });
}

void add_search(http::Router& router, const Services& services) {
  router.add(http::verb::get, "/api/kb/search", "Debug: search the KB", kTag)
      .query("q")
      .returns<std::vector<schema::Source>>()
      .blocking([services](http::Request& r) {
        auto settings = services.chats.get_settings();
        if (!rag::retrieval_embeds(services.index, services.paths, settings)) {
          return http::Reply::of(
              rag::retrieve(services.index, services.zims, services.embedding(), r.query.at("q"), settings));
        }
        // Embedding the question needs the engine: wait for it in line, without a worker.
        return with_engine_turn(services.engine, [services, q = r.query.at("q"),
                                                  settings = std::move(settings)](llm::EngineTurn turn) {
          return http::Reply::of(rag::retrieve(services.index, services.zims, services.embedding(&turn), q, settings));
        });
      });
}

}  // namespace

void register_kb(http::Router& router, const Services& services) {
  add_list_sources(router, services);
  add_add_references(router, services);
  add_delete_reference(router, services);
  add_zim_download(router, services);
  add_zim_download_stream(router, services);
  add_search(router, services);
}

}  // namespace hm::api
