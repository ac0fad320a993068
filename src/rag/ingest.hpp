#pragma once
// Reference ingestion: reads the supported documents of reference folders in
// place, cuts them into chunks, embeds the chunks and stores them tagged with their
// folder, reporting progress as a sequence of events (schema::IngestEvent). Logs as
// "hollowmere_ai.rag.ingest".
//
// A run is a pull producer: each next() does the work up to the next event and no
// more, so a consumer that stops pulling (the client went away) stops the run where
// it stands. Destroying a run part-way stores nothing of the document in progress;
// documents stored before stay stored.
//
// Events, `type` first, members in this order; each is the record of schemas/kb.hpp
// named before it:
//   IngestFailed          {"type": "error", "error": "Vector store unavailable; cannot ingest references."}
//   IngestPreparing       {"type": "progress", "index": 0, "total": 0, "stage": "preparing embedding model"}
//   IngestFailed          {"type": "error", "error": "Embedding model unavailable: <message>"}
//   IngestStep            {"type": "progress", "file": <folder name>, "index": 0, "total": 0,
//                          "stage": "no supported files found"}
//   IngestStep            {"type": "progress", "file", "index", "total", "stage": "reading"}
//   IngestStep            {"type": "progress", "file", "index", "total", "stage": "skipped (no extractable text)"}
//   IngestEmbedding       {"type": "progress", "file", "index", "total", "stage": "embedding", "chunks_done",
//                          "chunks_total"}
//   IngestStored          {"type": "progress", "file", "index", "total", "stage": "stored", "chunks"}
//   IngestDocumentFailed  {"type": "error", "file", "error": <message>}
//   IngestDone            {"type": "done"}
// A run without the vector store is the first event alone; otherwise "preparing",
// then either the model-unavailable event (the end) or, folder by folder, the
// empty-folder event or each document's events, and "done" last. A document gives
// "reading", then "skipped", or one "embedding" per batch of kEmbedBatch chunks
// and "stored", or some "embedding" events and the document-failed event.
//
// A document is read a piece at a time and cut into chunks as it is read, so its
// text is never held whole. While a document is being read, a pull that has worked
// for IngestOptions::progress_interval gives its "reading" event again, so that the
// consumer hears from the run (and learns whether its client is still there) that
// often; destroying the run ends the reading at once, extraction helpers included.
//
// However large a document, the memory it takes stays bounded: its chunks and
// vectors wait for its store in a spill file past IngestOptions::spill_after.
//
// Adding a document again costs little when it did not change: every chunk whose
// text is the same as in the document's last store, made with the same embedding
// model file, keeps its stored vector instead of being embedded again. The events
// and the stored rows are the same either way.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/knowledge_index.hpp"
#include "kb/extract_client.hpp"
#include "rag/embeddings.hpp"
#include "schemas/kb.hpp"

namespace hm::rag {

inline constexpr int kEmbedBatch = 16;

// How a run reads its documents.
struct IngestOptions {
  kb::ExtractLimits limits;
  std::chrono::milliseconds progress_interval{5000};
  // A document's chunk texts, and its vectors, each kept in memory up to this many
  // bytes until the document is stored; beyond it they wait in a file in the data
  // directory (rag/spill.hpp).
  size_t spill_after = size_t{64} << 20;
};

// The folder path made from a client's text, normalised lexically: repeated
// separators become one, "." components and a trailing separator are dropped, ".."
// components stay, a relative path stays relative ("." when nothing else is left).
// An empty text gives the empty path, which names no folder. Its text is the
// reference key.
std::filesystem::path folder_path(std::string_view text);

// The folder's own name: the last component of a normalised folder path ("" for
// "/" and ".").
std::string folder_name(const std::filesystem::path& folder);

// The supported documents below `folder`, as paths relative to it: every regular
// file at any depth (hidden ones included, links to files counted, links to folders
// never followed) that passes kb::is_supported, ordered component by component,
// each by byte value. A folder or subfolder that cannot be read adds nothing.
// With `page_images` (text recognition on), page images count as supported.
std::vector<std::filesystem::path> list_documents(const std::filesystem::path& folder, bool page_images = false);

// One document's events (reading .. stored / skipped / failed), one per next().
// `path` is the document's key; `model_fingerprint` tags the vectors stored (empty:
// no vector is reused, none is tagged). A failure while embedding or storing logs
// "Ingest failed for <path>" at error level with its trace and ends with the
// document-failed event; nothing of the document is stored then.
class DocumentIngest {
 public:
  DocumentIngest(index::KnowledgeIndex& knowledge, const EmbeddingServices& services, std::filesystem::path path,
                 std::string reference, int index, int total, std::string model_fingerprint,
                 const IngestOptions& options = {});
  ~DocumentIngest();
  DocumentIngest(const DocumentIngest&) = delete;
  DocumentIngest& operator=(const DocumentIngest&) = delete;

  // The next event of this document, or nothing after its last one.
  std::optional<schema::IngestEvent> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A run over `folders` (normalised, and existing when the run was asked for), in
// order, storing into `knowledge` what the embedding `services` give. Not thread-safe:
// pulls must not overlap, but may run on different threads. next() throws when
// registering a folder fails; the run is over then.
class IngestRun {
 public:
  IngestRun(std::vector<std::filesystem::path> folders, index::KnowledgeIndex& knowledge,
            const EmbeddingServices& services, const IngestOptions& options = {});
  ~IngestRun();
  IngestRun(const IngestRun&) = delete;
  IngestRun& operator=(const IngestRun&) = delete;

  // The next event, or nothing once the run has ended.
  std::optional<schema::IngestEvent> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace hm::rag
