#include "api/models.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "api/downloads.hpp"
#include "db/database.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"

namespace hm::api {
namespace fs = std::filesystem;

namespace {

const schema::CatalogModel& find_or_404(const std::string& model_id) {
  const auto* entry = llm::get_model(model_id);
  if (!entry) throw http::HttpError(404, "Unknown model id");
  return *entry;
}

// The catalog entry with its installed and active state.
schema::ModelInfo _to_info(const std::string& model_id) {
  const auto& entry = find_or_404(model_id);
  const fs::path path = llm::model_path(entry);
  schema::ModelInfo info;
  static_cast<schema::CatalogModel&>(info) = entry;
  std::error_code ec;
  info.installed = fs::exists(path, ec);
  info.active = llm::engine().active_model_id() == entry.id;
  if (info.installed) {
    const auto size = fs::file_size(path, ec);
    if (!ec) info.on_disk_bytes = static_cast<int64_t>(size);
  }
  return info;
}

}  // namespace

void register_models(http::Router& router) {
  router.add(http::verb::get, "/api/models", "List models", "models")
      .returns<std::vector<schema::ModelInfo>>()
      .blocking([](http::Request&) {
        std::vector<schema::ModelInfo> out;
        for (const auto& entry : llm::get_catalog()) out.push_back(_to_info(entry.id));
        return http::Reply::of(out);
      });

  add_model_download_routes(router);

  router.add(http::verb::post, "/api/models/load", "Load a model", "models")
      .body<schema::LoadRequest>()
      .returns<schema::ModelInfo>()
      .blocking([](http::Request& r) {
        const auto body = r.body_as<schema::LoadRequest>();
        const auto& entry = find_or_404(body.model_id);
        const fs::path path = llm::model_path(entry);
        std::error_code ec;
        if (!fs::exists(path, ec)) throw http::HttpError(409, "Model is not downloaded");
        const auto settings = db::get_db().get_settings();
        const int n_ctx = std::min(settings.context_length, entry.context_length);
        llm::engine().load_chat_model(entry.id, path, n_ctx);
        return http::Reply::of(_to_info(entry.id));
      });

  router.add(http::verb::delete_, "/api/models/{model_id}", "Delete a model", "models")
      .returns_text_object()
      .blocking([](http::Request& r) {
        const auto& entry = find_or_404(r.param("model_id"));
        llm::engine().unload_if_active(entry.id);
        const fs::path path = llm::model_path(entry);
        std::error_code ec;
        if (fs::exists(path, ec)) fs::remove(path);  // a refusal propagates: 500
        return http::Reply::json(boost::json::object{{"deleted", entry.id}});
      });
}

}  // namespace hm::api
