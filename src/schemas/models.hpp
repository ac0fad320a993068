#pragma once
// Records of the model routes and of the download manager.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "schemas/record.hpp"

namespace hm::schema {

// One entry of the model catalog.
struct CatalogModel {
  std::string id;
  std::string name;
  std::string description;
  // Not marked required, so a missing key leaves "chat"; a key that is present must match one of
  // the two choices exactly.
  std::string type = "chat";  // "chat" or "embedding"
  std::string parameters;
  std::string quantization;
  int64_t size_bytes = 0;
  // An int, unlike size_bytes: on reading, 3000000000 is refused as above 2147483647 instead of
  // wrapping in the cast.
  int context_length = 0;
  std::string repo;
  std::string filename;
  std::string license;
  bool recommended = false;

  static constexpr std::string_view kName = "CatalogModel";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("id", &CatalogModel::id).required(), field("name", &CatalogModel::name).required(),
        field("description", &CatalogModel::description).required(),
        field("type", &CatalogModel::type).one_of({"chat", "embedding"}),
        field("parameters", &CatalogModel::parameters).required(),
        field("quantization", &CatalogModel::quantization).required(),
        field("size_bytes", &CatalogModel::size_bytes).required(),
        field("context_length", &CatalogModel::context_length).required(),
        field("repo", &CatalogModel::repo).required(), field("filename", &CatalogModel::filename).required(),
        field("license", &CatalogModel::license).required(),
        field("recommended", &CatalogModel::recommended));
    return f;
  }
};

// A catalog entry with its installed and active state.
struct ModelInfo : CatalogModel {
  bool installed = false;
  bool active = false;
  std::optional<int64_t> on_disk_bytes;

  // Hides the base's kName. The schema registry keys components by this name, so with the base's
  // name both types would share one schema.
  static constexpr std::string_view kName = "ModelInfo";
  static const auto& fields() {
    // The base's member pointers can be reused as they are, because a pointer to a base member
    // also applies to a derived object.
    static const auto f = std::tuple_cat(
        CatalogModel::fields(), std::make_tuple(field("installed", &ModelInfo::installed),
                                                field("active", &ModelInfo::active),
                                                field("on_disk_bytes", &ModelInfo::on_disk_bytes)));
    return f;
  }
};

// The progress record of one download, keyed by a model id or a ZIM id.
struct DownloadProgress {
  std::string model_id;
  // Starts empty, which is not one of the choices, so code that fills a record must set it:
  // choices are checked on reading, not on writing.
  std::string status;  // pending, downloading, completed, error, cancelled
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "DownloadProgress";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("model_id", &DownloadProgress::model_id).required(),
        field("status", &DownloadProgress::status)
            .required()
            .one_of({"pending", "downloading", "completed", "error", "cancelled"}),
        field("downloaded_bytes", &DownloadProgress::downloaded_bytes),
        field("total_bytes", &DownloadProgress::total_bytes), field("error", &DownloadProgress::error));
    return f;
  }
};

// What the download-progress stream sends while no download of the id is known;
// `model_id` is the id asked for, also for a ZIM archive.
struct DownloadPending {
  std::string model_id;
  Const<"pending"> status{};

  static constexpr std::string_view kName = "DownloadPending";
  static constexpr std::string_view kDescription =
      "Sent while no download of the id is known (none started since the service started), `model_id` being the "
      "id asked for, a ZIM id too; the stream goes on.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("model_id", &DownloadPending::model_id).required(),
                                          field("status", &DownloadPending::status).required());
    return f;
  }
};

// The events of the download-progress stream: the download's record with all its
// members while one is known (the stream ends after one whose status is completed,
// error or cancelled), the placeholder otherwise.
using DownloadEvent = std::variant<DownloadProgress, DownloadPending>;

struct LoadRequest {
  std::string model_id;
  static constexpr std::string_view kName = "LoadRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("model_id", &LoadRequest::model_id).required());
    return f;
  }
};

// Same shape as LoadRequest, but its own kName gives it a separate schema component.
struct DownloadRequest {
  std::string model_id;
  static constexpr std::string_view kName = "DownloadRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("model_id", &DownloadRequest::model_id).required());
    return f;
  }
};

}  // namespace hm::schema
