/*
 * Answers model requests from three sources: the catalog entries, the model files on disk and the
 * engine's active model. Both handlers here that take an id turn it into a catalog entry first, so
 * an unknown id ends in a 404 before the disk or the engine is touched. The list and load handlers
 * build their answers with to_info, so both report a model's state in the same form.
 */
#include "api/models.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api/downloads.hpp"
#include "base/error.hpp"
#include "llm/catalog.hpp"

namespace hm::api {
namespace fs = std::filesystem;

namespace {

const schema::CatalogModel& find_or_404(const std::string& model_id) {
  const auto* entry = llm::get_model(model_id);
  if (!entry) throw Error::not_found("Unknown model id");
  return *entry;
}

// The catalog entry with its installed and active state.
schema::ModelInfo to_info(const Services& services, const schema::CatalogModel& entry) {
  const fs::path path = llm::model_path(entry, services.paths);
  schema::ModelInfo info;
  // Assigns the catalog part alone; the state fields are filled in below.
  static_cast<schema::CatalogModel&>(info) = entry;
  std::error_code ec;
  info.installed = fs::exists(path, ec);
  info.active = services.engine.active_model_id() == entry.id;
  if (info.installed) {
    // The file can vanish after the exists check; the size then keeps its default and the listing
    // goes on.
    const auto size = fs::file_size(path, ec);
    if (!ec) info.on_disk_bytes = static_cast<int64_t>(size);
  }
  return info;
}

}  // namespace

void register_models(http::Router& router, const Services& services) {
  router.add(http::verb::get, "/api/models", "List models", "models")
      .returns<std::vector<schema::ModelInfo>>()
      .blocking([services](http::Request&) {
        std::vector<schema::ModelInfo> out;
        for (const auto& entry : llm::get_catalog()) out.push_back(to_info(services, entry));
        return http::Reply::of(out);
      });

  add_model_download_routes(router, services);

  router.add(http::verb::post, "/api/models/load", "Load a model", "models")
      .body<schema::LoadRequest>()
      .returns<schema::ModelInfo>()
      .blocking([services](http::Request& r) {
        const auto& entry = find_or_404(r.body_as<schema::LoadRequest>().model_id);
        const fs::path path = llm::model_path(entry, services.paths);
        std::error_code ec;
        if (!fs::exists(path, ec)) throw Error::conflict("Model is not downloaded");
        const auto settings = services.chats.get_settings();
        // The smaller of the stored setting and the model's own limit: 32768 stored with a limit
        // of 8192 loads 8192.
        const int n_ctx = std::min(settings.context_length, entry.context_length);
        services.engine.load_chat_model(entry.id, path, n_ctx);
        return http::Reply::of(to_info(services, entry));
      });

  router.add(http::verb::delete_, "/api/models/{model_id}", "Delete a model", "models")
      .returns_text_object()
      .blocking([services](http::Request& r) {
        const auto& entry = find_or_404(r.param("model_id"));
        // Comes before the removal, so that the engine is asked to let go of the model while its
        // file still exists.
        services.engine.unload_if_active(entry.id);
        const fs::path path = llm::model_path(entry, services.paths);
        std::error_code ec;
        if (fs::exists(path, ec)) fs::remove(path);  // a refusal propagates: 500
        return http::Reply::json(boost::json::object{{"deleted", entry.id}});
      });
}

}  // namespace hm::api
