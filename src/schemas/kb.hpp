/*
 * Declares plain data records, each with a static fields() that pairs the members' names with
 * member pointers and marks which are required. The tuple is a function-local static, built on the
 * first call and then returned by reference. Catalog entries, installed archives and reference
 * folders are gathered into one snapshot record. The ingestion events are separate structs joined
 * in a variant at the end; their Const members carry fixed text in the type, so a
 * default-constructed event already has its `type`. Several events share a `type`, so a reader
 * also needs `stage`, or the presence of `file`, to tell them apart.
 */
#pragma once
// Records of the knowledge base: ZIM catalog and installed archives, reference
// folders, the snapshot, the request bodies of the knowledge-base routes and the
// events of an ingestion.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schemas/record.hpp"

namespace hm::schema {

struct ZimCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  // 64 bits wide because archives can pass the 2,147,483,647 bytes a 32-bit int holds; one of
  // 5,000,000,000 bytes would not fit.
  int64_t size_bytes = 0;
  std::string url;
  std::string filename;

  static constexpr std::string_view kName = "ZimCatalogEntry";
  // A member added to the struct also needs an entry here, since the tuple is written by hand and
  // nothing ties the two together.
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("id", &ZimCatalogEntry::id).required(), field("name", &ZimCatalogEntry::name).required(),
        field("description", &ZimCatalogEntry::description).required(),
        field("size_bytes", &ZimCatalogEntry::size_bytes).required(), field("url", &ZimCatalogEntry::url).required(),
        field("filename", &ZimCatalogEntry::filename).required());
    return f;
  }
};

struct ZimSource {
  std::string filename;
  int64_t size_bytes = 0;
  // Empty means no title is known, which an empty string could not tell apart from a title that is
  // blank.
  std::optional<std::string> title;
  // Empty means no count is known, as distinct from a known count of 0.
  std::optional<int64_t> article_count;
  bool has_fulltext = false;

  static constexpr std::string_view kName = "ZimSource";
  static const auto& fields() {
    // Only the file name and size are marked required; the other three describe the archive's
    // content and may keep their defaults.
    static const auto f = std::make_tuple(
        field("filename", &ZimSource::filename).required(), field("size_bytes", &ZimSource::size_bytes).required(),
        field("title", &ZimSource::title), field("article_count", &ZimSource::article_count),
        field("has_fulltext", &ZimSource::has_fulltext));
    return f;
  }
};

// Both counts start at 0 and are required, so a folder with nothing stored is reported with zeros
// instead of lacking the members.
struct Reference {
  std::string path;
  std::string name;
  int64_t file_count = 0;
  int64_t chunk_count = 0;
  std::string added_at;

  static constexpr std::string_view kName = "Reference";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("path", &Reference::path).required(), field("name", &Reference::name).required(),
        field("file_count", &Reference::file_count).required(),
        field("chunk_count", &Reference::chunk_count).required(), field("added_at", &Reference::added_at).required());
    return f;
  }
};

// Holds the three record types above by value, so a snapshot owns its lists and does not change
// when their source does. An empty list is a valid state for each of them.
struct KnowledgeBase {
  bool embedding_ready = false;
  bool embedding_installed = false;
  std::vector<Reference> references;
  std::vector<ZimSource> zims;
  std::vector<ZimCatalogEntry> catalog;

  static constexpr std::string_view kName = "KnowledgeBase";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("embedding_ready", &KnowledgeBase::embedding_ready).required(),
        field("embedding_installed", &KnowledgeBase::embedding_installed).required(),
        field("references", &KnowledgeBase::references).required(), field("zims", &KnowledgeBase::zims).required(),
        field("catalog", &KnowledgeBase::catalog).required());
    return f;
  }
};

struct AddReferencesRequest {
  // The record sets no minimum length, so an empty list can be held here and whoever takes the
  // request has to allow for it.
  std::vector<std::string> paths;
  static constexpr std::string_view kName = "AddReferencesRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("paths", &AddReferencesRequest::paths).required());
    return f;
  }
};

// Carries the id alone: the archive's url, filename and size are members of ZimCatalogEntry and
// are not taken from the request body.
struct ZimDownloadRequest {
  std::string zim_id;
  static constexpr std::string_view kName = "ZimDownloadRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("zim_id", &ZimDownloadRequest::zim_id).required());
    return f;
  }
};

// ---- the events of an ingestion, `type` first --------------------------------
// `file` is a document's file name (its last path component), `index` its 1-based
// place in its folder's list and `total` the length of that list.

struct IngestPreparing {
  Const<"progress"> type{};
  // Both stay 0 unless set. As real places start at 1, an index of 0 points at no document, which
  // fits an event that has no `file` member.
  int index = 0;
  int total = 0;
  Const<"preparing embedding model"> stage{};

  static constexpr std::string_view kName = "IngestPreparing";
  static constexpr std::string_view kDescription =
      "First event of a run that can store: the embedding model is made ready (downloaded once, then loaded).";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("type", &IngestPreparing::type).required(), field("index", &IngestPreparing::index).required(),
        field("total", &IngestPreparing::total).required(), field("stage", &IngestPreparing::stage).required());
    return f;
  }
};

// Covers the stages that need nothing beyond the file and its place. Those with chunk counts have
// their own structs, so their extra members can be marked required.
struct IngestStep {
  Const<"progress"> type{};
  std::string file;
  int index = 0;
  int total = 0;
  // A plain string, not a Const, because three values are possible. It starts empty, which is not
  // one of the values listed in fields(), so the sender must set it. A new stage has to be added
  // to that list too.
  std::string stage;

  static constexpr std::string_view kName = "IngestStep";
  static constexpr std::string_view kDescription =
      "A document is begun (\"reading\", sent again while a long read goes on) or gave no text (\"skipped (no "
      "extractable text)\"); or a folder holds no supported document (\"no supported files found\", `file` the "
      "folder's name, `index` and `total` 0).";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("type", &IngestStep::type).required(), field("file", &IngestStep::file).required(),
        field("index", &IngestStep::index).required(), field("total", &IngestStep::total).required(),
        field("stage", &IngestStep::stage)
            .required()
            .one_of({"no supported files found", "reading", "skipped (no extractable text)"}));
    return f;
  }
};

struct IngestEmbedding {
  Const<"progress"> type{};
  std::string file;
  int index = 0;
  int total = 0;
  Const<"embedding"> stage{};
  // Cumulative, not the size of the last batch: if 70 chunks were embedded 32 at a time, the
  // events would read 32, 64 and 70, each with chunks_total 70.
  int64_t chunks_done = 0;   // the document's chunks embedded so far
  int64_t chunks_total = 0;  // all its chunks

  static constexpr std::string_view kName = "IngestEmbedding";
  static constexpr std::string_view kDescription = "A batch of the document's chunks is embedded.";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("type", &IngestEmbedding::type).required(), field("file", &IngestEmbedding::file).required(),
        field("index", &IngestEmbedding::index).required(), field("total", &IngestEmbedding::total).required(),
        field("stage", &IngestEmbedding::stage).required(),
        field("chunks_done", &IngestEmbedding::chunks_done).required(),
        field("chunks_total", &IngestEmbedding::chunks_total).required());
    return f;
  }
};

// Has the same `type` as the preparing, step and embedding events; only the fixed `stage` marks it
// as the end of a document's successful path.
struct IngestStored {
  Const<"progress"> type{};
  std::string file;
  int index = 0;
  int total = 0;
  Const<"stored"> stage{};
  int64_t chunks = 0;  // the chunks stored

  static constexpr std::string_view kName = "IngestStored";
  static constexpr std::string_view kDescription = "The document is stored, replacing what was stored of it before.";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("type", &IngestStored::type).required(), field("file", &IngestStored::file).required(),
        field("index", &IngestStored::index).required(), field("total", &IngestStored::total).required(),
        field("stage", &IngestStored::stage).required(), field("chunks", &IngestStored::chunks).required());
    return f;
  }
};

// Has no `file` member, which is what sets it apart from IngestDocumentFailed under the same
// `type`. No IngestDone follows it.
struct IngestFailed {
  Const<"error"> type{};
  std::string error;

  static constexpr std::string_view kName = "IngestFailed";
  static constexpr std::string_view kDescription =
      "The run cannot begin or go on, and this is its last event: no valid folder, the vector store unavailable, "
      "or the embedding model unavailable.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &IngestFailed::type).required(),
                                          field("error", &IngestFailed::error).required());
    return f;
  }
};

// Does not end the run, so a reader must not stop at the first "error": one that has `file`
// concerns a single document, and more events follow.
struct IngestDocumentFailed {
  Const<"error"> type{};
  std::string file;
  std::string error;  // the failure's message (may be empty)

  static constexpr std::string_view kName = "IngestDocumentFailed";
  static constexpr std::string_view kDescription =
      "Embedding or storing the document failed; nothing of it is stored, and the run goes on.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &IngestDocumentFailed::type).required(),
                                          field("file", &IngestDocumentFailed::file).required(),
                                          field("error", &IngestDocumentFailed::error).required());
    return f;
  }
};

// Says that the run reached its end, not that every document was stored: skipped and failed
// documents are reported earlier, by their own events.
struct IngestDone {
  Const<"done"> type{};

  static constexpr std::string_view kName = "IngestDone";
  static constexpr std::string_view kDescription = "Last event of a run that went through every folder.";
  static const auto& fields() {
    // make_tuple keeps even a single field in a tuple, so code that walks fields() can treat this
    // record like the larger ones.
    static const auto f = std::make_tuple(field("type", &IngestDone::type).required());
    return f;
  }
};

using IngestEvent = std::variant<IngestPreparing, IngestStep, IngestEmbedding, IngestStored, IngestFailed,
                                 IngestDocumentFailed, IngestDone>;

}  // namespace hm::schema
