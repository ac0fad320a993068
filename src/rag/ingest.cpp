/*
 * Turns the files below a list of folders into stored chunks with vectors, one event per pull.
 * IngestRun::next() steps through the folders and hands each file to a DocumentIngest, which has
 * steps of its own: read, embed in batches, store. Text flows from the reader through the chunker
 * into the spill, the vectors join it there batch by batch, and the store reads both back, so the
 * index receives a document only once all its vectors exist. An exception inside a document
 * becomes that document's failure event and the run goes on; one from registering or listing a
 * folder reaches the caller and leaves the run over.
 */
#include "rag/ingest.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "config.hpp"
#include "kb/extract.hpp"
#include "port/environment.hpp"
#include "port/path_order.hpp"
#include "rag/chunker.hpp"
#include "rag/embeddings.hpp"
#include "rag/spill.hpp"

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> log() { return config::get_logger("hollowmere_ai.rag.ingest"); }

schema::IngestStep step_event(std::string file, int index, int total, std::string stage) {
  return {.file = std::move(file), .index = index, .total = total, .stage = std::move(stage)};
}

// The document's key: the folder's text joined with the path inside it ("." adds
// nothing in front, as a relative folder stays relative).
fs::path document_key(const fs::path& folder, const fs::path& relative) {
  // "docs" with "a/b.pdf" gives "docs/a/b.pdf"; "." with "a/b.pdf" gives "a/b.pdf", not
  // "./a/b.pdf".
  return folder == "." ? relative : folder / relative;
}

}  // namespace

fs::path folder_path(std::string_view text) { return text.empty() ? fs::path() : config::normal_form(text); }

std::string folder_name(const fs::path& folder) {
  const std::string text = port::path_to_utf8(folder);
  if (text == ".") return "";
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
  // name. "refs/manuals" has its separator at 4 and gives "manuals"; "/" gives "". A trailing
  // separator would give "" too, so the path must be normalised.
  return text.substr(text.find_last_of(port::kPathSeparators) + 1);
}

std::vector<fs::path> list_documents(const fs::path& folder, bool page_images) {
  std::vector<fs::path> found;
  // Depth-first without recursion, so that no nesting depth can exhaust the stack.
  // Links to folders are never entered, so a link loop cannot make this run on.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path relative_dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    // The first pass has an empty relative_dir and lists the folder itself. On an error the
    // iterator equals the end iterator, so an unreadable folder adds nothing; an error part-way
    // ends that folder but keeps what it gave before.
    fs::directory_iterator it(folder / relative_dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      fs::path relative = relative_dir / entry.path().filename();
      std::error_code entry_ec;
      // is_directory follows links, so the is_symlink test is what keeps linked folders out. Such
      // a link then reaches the branch below, where is_regular_file is false for it, whatever its
      // name. A failed query also answers false, and the entry is passed over.
      if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
        pending.push_back(std::move(relative));
      } else if (kb::is_supported(relative, page_images) && entry.is_regular_file(entry_ec)) {
        found.push_back(std::move(relative));
      }
    }
  }
  // Component by component, each by character code (on Windows without regard to
  // case): "a/b.pdf" comes before "a-c.pdf".
  std::sort(found.begin(), found.end(), port::PathOrder{});
  return found;
}

// ---- one document ------------------------------------------------------------

struct DocumentIngest::State {
  // The steps run in this order. Extracting repeats while a long document is read, embedding
  // repeats per batch, and a document without text or with a failure jumps to over.
  enum class Step { reading, extracting, embedding, storing, over };
  using Clock = std::chrono::steady_clock;

  // The file name is taken from this->path because the parameter of the same name has been moved
  // from by then. Members are initialised in declaration order, so `path` must stay declared
  // before `file`.
  State(index::KnowledgeIndex& knowledge, const EmbeddingServices& services, fs::path path, std::string reference,
        int index, int total, std::string model_fingerprint, const IngestOptions& options)
      : knowledge(knowledge),
        services(services),
        path(std::move(path)),
        reference(std::move(reference)),
        index(index),
        total(total),
        model_fingerprint(std::move(model_fingerprint)),
        options(options),
        file(port::path_to_utf8(this->path.filename())) {}

  index::KnowledgeIndex& knowledge;
  // A copy of the struct, but its references and turn pointer still lead to the caller's objects,
  // which must outlive this document.
  const EmbeddingServices services;
  const fs::path path;
  const std::string reference;
  const int index;
  const int total;
  const std::string model_fingerprint;
  const IngestOptions options;
  const std::string file;

  Step step = Step::reading;
  std::unique_ptr<kb::DocumentReader> reader;
  Chunker chunker;
  size_t section = 0;  // the section being cut, 1-based; the number of sections so far
  std::optional<ChunkSpill> chunks;
  // Chunks whose vectors are already in the spill, which is also the number of the first chunk of
  // the next batch.
  size_t embedded = 0;
  // Chunks of the document's last store whose vectors can be used again, by the
  // key of their text, and which chunk of this store took each over (so a text
  // that repeats copies it instead of asking the database again).
  struct Stored {
    int64_t chunk_id = 0;
    // A chunk number within the whole document, not within a batch; SIZE_MAX means that no chunk
    // has taken the vector yet.
    size_t taken_by = SIZE_MAX;
  };
  std::unordered_map<uint64_t, Stored> stored;

  // Made on the first chunk, so a document that yields no text never has a spill; extract()
  // therefore tests for a missing one as well as an empty one.
  ChunkSpill& spill() {
    if (!chunks) chunks.emplace(services.paths.root, options.spill_after);
    return *chunks;
  }

  // Reads on until the document has ended, or gives its "reading" event again once
  // this pull has worked for the progress interval.
  schema::IngestEvent extract() {
    if (!reader) reader = std::make_unique<kb::DocumentReader>(path, options.limits);
    const auto deadline = Clock::now() + options.progress_interval;
    while (!reader->done()) {
      if (auto piece = reader->next(deadline)) {
        // A change of section closes the old one before the new text is fed, so no chunk spans two
        // sections.
        if (piece->section != section) end_section(piece->section);
        chunker.feed(piece->text);
        take_chunks();
      }
      // Checked after the read, so every pull asks the reader at least once, even with an interval
      // of zero. A reader that has just finished goes on to embedding instead of repeating the
      // event.
      if (!reader->done() && Clock::now() >= deadline) return step_event(file, index, total, "reading");
    }
    // A failure the reader reports itself ends in the "skipped" event, as for a document without
    // text; an exception goes through fail() instead.
    if (reader->failed()) {
      chunks.reset();  // what it gave so far is no text of it
    } else {
      end_section(section);
    }
    reader.reset();
    if (!chunks || chunks->chunks() == 0) {
      step = Step::over;
      return step_event(file, index, total, "skipped (no extractable text)");
    }
    // Loaded only once there is text to embed. When two stored chunks share a key, emplace keeps
    // the first.
    for (const auto& [key, chunk_id] : knowledge.stored_chunks(port::path_to_utf8(path), model_fingerprint)) {
      stored.emplace(key, Stored{chunk_id});
    }
    step = Step::embedding;
    // The first batch belongs to the same pull, so reading ends with an "embedding" event and has
    // none of its own.
    return embed_batch();
  }

  // The chunks of the section being cut are complete; the next one is `next`.
  void end_section(size_t next) {
    if (section != 0) {
      chunker.finish();
      take_chunks();
      chunker = Chunker();
    }
    section = next;
  }

  void take_chunks() {
    for (auto& chunk : chunker.take()) spill().add_chunk(static_cast<int>(section), chunk);
  }

  schema::IngestEvent embed_batch() {
    const size_t total_chunks = chunks->chunks();
    // With 40 chunks and batches of 16 the ranges are 0-16, 16-32 and 32-40, and the events report
    // 16, 32 and 40 done.
    const size_t end = std::min(total_chunks, embedded + kEmbedBatch);
    std::vector<std::string> texts(end - embedded);
    std::vector<std::vector<float>> vectors(texts.size());
    int page = 0;
    for (size_t i = embedded; i < end; ++i) chunks->chunk(i, page, texts[i - embedded]);
    // Must come before the texts are moved out below. A vector left empty marks a chunk that still
    // needs the model.
    reuse_stored(texts, vectors);
    std::vector<size_t> missing;
    std::vector<std::string> missing_texts;
    for (size_t j = 0; j < texts.size(); ++j) {
      if (!vectors[j].empty()) continue;
      missing.push_back(j);
      missing_texts.push_back(std::move(texts[j]));
    }
    if (!missing.empty()) {
      auto embedded_now = embed_documents(services, missing_texts);
      // Vectors are matched to texts by position alone, so a different count would read past the
      // end or drop vectors unnoticed.
      if (embedded_now.size() != missing_texts.size()) {
        throw Error::internal("The embedding model gave " + std::to_string(embedded_now.size()) + " vectors for " +
                              std::to_string(missing_texts.size()) + " texts");
      }
      // If slots 0 and 2 of four were reused, `missing` is {1, 3}: the model's first vector goes
      // to slot 1 and its second to slot 3.
      for (size_t j = 0; j < missing.size(); ++j) vectors[missing[j]] = std::move(embedded_now[j]);
    }
    // Added in chunk order, reused and new alike, because they are read back by chunk number.
    // `embedded` moves on only afterwards, as reuse_stored() counts from its old value.
    for (const auto& v : vectors) chunks->add_vector(v);
    embedded = end;
    if (embedded == total_chunks) {
      step = Step::storing;
      // Swapping with an empty map gives its memory back, which clear() need not do; storing no
      // longer needs the table.
      decltype(stored)().swap(stored);
    }
    return schema::IngestEmbedding{.file = file,
                                   .index = index,
                                   .total = total,
                                   .chunks_done = static_cast<int64_t>(embedded),
                                   .chunks_total = static_cast<int64_t>(total_chunks)};
  }

  // Fills in the vectors of this batch (chunks `embedded` on) that the last store
  // holds: the first chunk of a text asks the database, a later one copies the
  // first's from the spill.
  void reuse_stored(const std::vector<std::string>& texts, std::vector<std::vector<float>>& vectors) {
    if (stored.empty()) return;
    std::vector<index::KnowledgeIndex::StoredChunk> asked;
    // The pointers into `stored` stay valid because nothing is inserted or erased while they are
    // in use.
    std::vector<std::pair<size_t, Stored*>> asked_for;
    std::string earlier;
    int page = 0;
    for (size_t j = 0; j < texts.size(); ++j) {
      auto it = stored.find(index::chunk_text_key(texts[j]));
      if (it == stored.end()) continue;
      // A text repeated within one batch is asked for each time: taken_by is set only after the
      // lookup, and this batch's vectors are not in the spill yet. If chunks 3 and 9 share a text,
      // both ask; chunk 20, in the next batch, copies from chunk 3.
      if (it->second.taken_by == SIZE_MAX) {
        asked.push_back({it->second.chunk_id, &texts[j]});
        asked_for.emplace_back(j, &it->second);
        continue;
      }
      chunks->chunk(it->second.taken_by, page, earlier);
      if (earlier == texts[j]) chunks->vector(it->second.taken_by, vectors[j]);  // else: another text, same key
    }
    if (asked.empty()) return;
    auto found = knowledge.stored_vectors(port::path_to_utf8(path), model_fingerprint, asked);
    for (size_t a = 0; a < asked.size(); ++a) {
      // A chunk the database does not answer for keeps its empty vector and is embedded. Its entry
      // stays untaken, so a later repeat asks again.
      if (!found[a]) continue;
      auto [j, entry] = asked_for[a];
      vectors[j] = std::move(*found[a]);
      // Position j in the batch becomes a document-wide number: j = 4 in the second batch is chunk
      // 20. The first taker stays.
      if (entry->taken_by == SIZE_MAX) entry->taken_by = embedded + j;
    }
  }

  schema::IngestEvent store() {
    const size_t count = chunks->chunks();
    index::DocumentItem item;  // each chunk in turn, read back from the spill
    knowledge.add_document(
        port::path_to_utf8(path), reference, static_cast<int>(section), count,
        [&](size_t i) -> const index::DocumentItem& {
          chunks->chunk(i, item.page, item.text);
          chunks->vector(i, item.embedding);
          return item;
        },
        model_fingerprint);
    // Released only after add_document() returns, since the callback reads from it.
    chunks.reset();
    step = Step::over;
    return schema::IngestStored{.file = file, .index = index, .total = total, .chunks = static_cast<int64_t>(count)};
  }

  // Frees the reader, spill and table at once instead of waiting for destruction. With the step at
  // over, the next pull gives nothing and the run moves on.
  schema::IngestEvent fail(const std::exception& e) {
    log()->error(config::with_trace("Ingest failed for " + port::path_to_utf8(path), e));
    step = Step::over;
    reader.reset();
    chunks.reset();
    decltype(stored)().swap(stored);
    return schema::IngestDocumentFailed{.file = file, .error = e.what()};
  }
};

DocumentIngest::DocumentIngest(index::KnowledgeIndex& knowledge, const EmbeddingServices& services, fs::path path,
                               std::string reference, int index, int total, std::string model_fingerprint,
                               const IngestOptions& options)
    : s_(std::make_unique<State>(knowledge, services, std::move(path), std::move(reference), index, total,
                                 std::move(model_fingerprint), options)) {}

// Defined here because the unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
DocumentIngest::~DocumentIngest() = default;

std::optional<schema::IngestEvent> DocumentIngest::next() {
  using Step = State::Step;
  try {
    switch (s_->step) {
      case Step::reading:
        // The first event is given before the file is opened, so the consumer learns which
        // document is next before any slow work.
        s_->step = Step::extracting;
        return step_event(s_->file, s_->index, s_->total, "reading");
      case Step::extracting:
        return s_->extract();
      case Step::embedding:
        return s_->embed_batch();
      case Step::storing:
        return s_->store();
      case Step::over:
        return std::nullopt;
    }
  } catch (const std::exception& e) {
    return s_->fail(e);
  }
  return std::nullopt;
}

// ---- a run -------------------------------------------------------------------

struct IngestRun::State {
  // After prepare the run alternates between folder and documents until the folders are used up.
  enum class Step { start, prepare, folder, documents, over };

  State(std::vector<fs::path> folders, index::KnowledgeIndex& knowledge, const EmbeddingServices& services,
        const IngestOptions& options)
      : folders(std::move(folders)), knowledge(knowledge), services(services), options(options) {}

  const std::vector<fs::path> folders;
  index::KnowledgeIndex& knowledge;
  const EmbeddingServices services;
  const IngestOptions options;
  Step step = Step::start;
  std::string model_fingerprint;
  size_t folder = 0;
  std::vector<fs::path> documents;
  size_t document = 0;
  std::unique_ptr<DocumentIngest> current;

  void begin_document() {
    const auto& dir = folders[folder];
    // Positions in events count from 1: the first of 12 documents is 1 of 12.
    current = std::make_unique<DocumentIngest>(knowledge, services, document_key(dir, documents[document]),
                                               port::path_to_utf8(dir), static_cast<int>(document + 1),
                                               static_cast<int>(documents.size()), model_fingerprint, options);
  }
};

IngestRun::IngestRun(std::vector<fs::path> folders, index::KnowledgeIndex& knowledge, const EmbeddingServices& services,
                     const IngestOptions& options)
    : s_(std::make_unique<State>(std::move(folders), knowledge, services, options)) {}

IngestRun::~IngestRun() = default;

std::optional<schema::IngestEvent> IngestRun::next() {
  using Step = State::Step;
  auto& s = *s_;
  // Steps that have no event to give continue the loop, so a pull returns empty only when the run
  // is over.
  for (;;) {
    switch (s.step) {
      case Step::start:
        // Asked before the model is prepared, so that no model is fetched for vectors that could
        // not be stored.
        if (!s.knowledge.vectors_available()) {
          s.step = Step::over;
          return schema::IngestFailed{.error = "Vector store unavailable; cannot ingest references."};
        }
        s.step = Step::prepare;
        // Returned ahead of the work it announces; the next pull may wait for a whole model
        // download.
        return schema::IngestPreparing{};

      case Step::prepare:
        try {
          ensure_embedding_ready(s.services);
        } catch (const std::exception& e) {
          log()->error(config::with_trace("Embedding model unavailable", e));
          s.step = Step::over;
          return schema::IngestFailed{.error = std::string("Embedding model unavailable: ") + e.what()};
        }
        // Taken once per run, of the model as loaded: the vectors of this run are
        // stored under it.
        s.model_fingerprint = s.services.engine.embedding_fingerprint();
        s.step = Step::folder;
        continue;

      case Step::folder: {
        // An empty folder list arrives here directly and ends with the done event.
        if (s.folder == s.folders.size()) {
          s.step = Step::over;
          return schema::IngestDone{};
        }
        s.step = Step::over;  // a failure to register ends the run
        const auto& dir = s.folders[s.folder];
        s.knowledge.add_reference(port::path_to_utf8(dir), folder_name(dir));
        // The whole folder is listed before its first document starts, which gives every event its
        // total.
        s.documents = list_documents(dir, s.options.limits.recognition.on());
        if (s.documents.empty()) {
          s.step = Step::folder;
          ++s.folder;
          return step_event(folder_name(dir), 0, 0, "no supported files found");
        }
        s.document = 0;
        s.begin_document();
        s.step = Step::documents;
        continue;
      }

      case Step::documents:
        // Nothing from the document means it has ended, whether stored, skipped or failed, and the
        // same pull goes on to the next one.
        if (auto event = s.current->next()) return event;
        s.current.reset();
        if (++s.document < s.documents.size()) {
          s.begin_document();
          continue;
        }
        s.documents.clear();
        ++s.folder;
        s.step = Step::folder;
        continue;

      case Step::over:
        return std::nullopt;
    }
  }
}

}  // namespace hm::rag
