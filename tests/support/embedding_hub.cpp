/*
 * Serves a generated embedding model from a local file server and drives the add-folder request of
 * a running service. service_env gives the variables to start that service with;
 * add_reference_folder then collects its events, which document_stages condenses into short
 * strings to compare.
 */
#include "support/embedding_hub.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "llm/catalog.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {

EmbeddingHub::EmbeddingHub() {
  const auto file = dir_.path() / "embed.gguf";
  write_embedding_model(file, {});
  const auto& model = llm::get_embedding_model();
  // The path is put together from the catalog entry, so it follows a change of the model there.
  server_.serve("/" + model.repo + "/resolve/main/" + model.filename,
                Blob{.body = read_file(file), .etag = "\"e1\""});
}

std::map<std::string, std::optional<std::string>> EmbeddingHub::service_env(
    std::map<std::string, std::optional<std::string>> env) const {
  // These settings replace what the caller passed under the same names; other entries stay.
  env["BRACKEN_HUB_URL"] = server_.base_url();
  env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost";  // the hub is on this machine
  return env;
}

std::vector<boost::json::object> add_reference_folder(int port, const std::filesystem::path& folder) {
  const boost::json::object body{{"paths", boost::json::array{boost::json::string(folder.string())}}};
  EventStream stream(port, "POST", "/api/kb/reference/add", boost::json::serialize(body));
  // A wrong status marks the test as failed but does not stop the function. The five minutes below
  // are allowed for each event, not for the whole run.
  EXPECT_EQ(stream.status(), 200);
  std::vector<boost::json::object> events;
  while (auto event = stream.next(std::chrono::minutes(5))) events.push_back(std::move(*event));
  return events;
}

std::vector<std::string> document_stages(const std::vector<boost::json::object>& events) {
  std::vector<std::string> stages;
  for (const auto& e : events) {
    // A progress event without a file is listed as plain "progress"; one for a.txt at stage x
    // becomes "a.txt: x".
    if (e.at("type") != "progress" || !e.contains("file")) {
      stages.push_back(std::string(e.at("type").as_string()));
    } else if (e.at("stage") != "reading" && e.at("stage") != "embedding") {
      stages.push_back(std::string(e.at("file").as_string()) + ": " + std::string(e.at("stage").as_string()));
    }
  }
  return stages;
}

}  // namespace hm::test
