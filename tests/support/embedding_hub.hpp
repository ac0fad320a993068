#pragma once
// A local stand-in of the model hub that holds the generated embedding model, and
// the add-folder request, for the tests that ingest reference folders in the
// running service.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/file_server.hpp"
#include "support/temp_dir.hpp"

namespace hm::test {

class EmbeddingHub {
 public:
  EmbeddingHub();  // writes the model and serves it where the catalog says
  EmbeddingHub(const EmbeddingHub&) = delete;

  // `env` with what points a service at this hub (and past any proxy).
  std::map<std::string, std::optional<std::string>> service_env(
      std::map<std::string, std::optional<std::string>> env = {}) const;

 private:
  TempDir dir_;
  FileServer server_;
};

// Every event of one request that adds `folder` to the service on `port`, in order;
// fails the test when the answer is not an event stream of status 200.
std::vector<boost::json::object> add_reference_folder(int port, const std::filesystem::path& folder);

// What a run did to each document: "<file>: <stage>" of every progress event of a
// document but its "reading" and "embedding" ones, and the type of every other
// event.
std::vector<std::string> document_stages(const std::vector<boost::json::object>& events);

}  // namespace hm::test
