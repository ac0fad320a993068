/*
 * Defines plain structs whose fields() tuple pairs each JSON name with a member pointer. The
 * templates of record.hpp walk that tuple to write, validate and describe a record, so a struct
 * member left out of it is neither read nor written. KnowledgeBase gathers the other three data
 * records in vectors, while the two request structs carry what a client sends.
 */
#pragma once
// Records of the knowledge base: ZIM catalog and installed archives, reference
// folders, the snapshot and the request bodies of the knowledge-base routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schemas/record.hpp"

namespace hm::schema {

// Each member is required: a body without one gets a "missing" problem at that member's location.
// An empty string or a zero size still passes, since presence and type are what is checked.
struct ZimCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  int64_t size_bytes = 0;
  std::string url;
  std::string filename;

  static constexpr std::string_view kName = "ZimCatalogEntry";
  static const auto& fields() {
    // Built on the first call; later calls return a reference to the same tuple.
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
  // Written as null when empty, which keeps an absent title distinct from an empty string. On
  // reading, null and a missing key both leave it empty.
  std::optional<std::string> title;
  std::optional<int64_t> article_count;
  bool has_fulltext = false;

  static constexpr std::string_view kName = "ZimSource";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("filename", &ZimSource::filename).required(), field("size_bytes", &ZimSource::size_bytes).required(),
        field("title", &ZimSource::title), field("article_count", &ZimSource::article_count),
        field("has_fulltext", &ZimSource::has_fulltext));
    return f;
  }
};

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

// Tuple order is output order: the two flags, then references, zims and catalog. An empty vector
// is written as [] rather than left out.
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

// A wrong element is located by its index: a number as first path is reported at
// ["body","paths",0]. An empty list passes validation.
struct AddReferencesRequest {
  std::vector<std::string> paths;
  static constexpr std::string_view kName = "AddReferencesRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("paths", &AddReferencesRequest::paths).required());
    return f;
  }
};

struct ZimDownloadRequest {
  std::string zim_id;
  static constexpr std::string_view kName = "ZimDownloadRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("zim_id", &ZimDownloadRequest::zim_id).required());
    return f;
  }
};

}  // namespace hm::schema
