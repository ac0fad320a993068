// The folders of src/ form layers, and an include may only point to its own folder
// or down. This test reads every quoted include under src/ and checks each arrow
// between two folders (root files such as config.hpp count as folders of their own)
// against the table below.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hm {
namespace {
namespace fs = std::filesystem;

// Lowest first. A folder may include its own files and those of lower layers.
struct Layer {
  std::string_view name;
  std::vector<std::string_view> folders;
};
const std::vector<Layer> kLayers = {
    {"base, text and platform", {"base", "text", "port", "version"}},
    {"JSON and configuration", {"json", "config"}},
    {"database, records and HTTP", {"db", "schemas", "http"}},
    {"knowledge index", {"index"}},
    {"downloads", {"download"}},
    {"models and knowledge base", {"llm", "kb", "extract_helper"}},
    {"retrieval", {"rag"}},
    {"routes", {"api"}},
    {"start-up", {"main", "backend_entry"}},
};

// Arrows between two folders of the same layer.
const std::vector<std::pair<std::string_view, std::string_view>> kSameLayerArrows = {
    {"db", "schemas"},              // the database stores and returns records
    {"http", "schemas"},            // requests are validated against records
    {"kb", "extract_helper"},       // the service's side of the extraction helper
    {"backend_entry", "main"},      // the entry only starts the service
};

// Folders that may include less than their layer allows: the extraction helper is a
// program of its own that must not pull in the service.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kNarrowFolders = {
    {"extract_helper", {"text", "port"}},
};

std::optional<size_t> layer_of(std::string_view folder) {
  for (size_t i = 0; i < kLayers.size(); ++i) {
    if (std::ranges::find(kLayers[i].folders, folder) != kLayers[i].folders.end()) return i;
  }
  return std::nullopt;
}

// "kb" for "kb/zim.hpp", "config" for "config.hpp".
std::string folder_of(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash != std::string_view::npos) return std::string(path.substr(0, slash));
  return fs::path(path).stem().string();
}

std::string describe(std::string_view folder) {
  const auto layer = layer_of(folder);
  return std::string(folder) + " (layer " + std::to_string(*layer + 1) + ", " + std::string(kLayers[*layer].name) + ")";
}

// Why `file` (a path under src/) may not include `include`, or nothing when it may.
std::optional<std::string> violation(std::string_view file, std::string_view include) {
  const std::string from = folder_of(file);
  const std::string to = folder_of(include);
  const std::string arrow = std::string(file) + " includes \"" + std::string(include) + "\": ";
  if (!layer_of(from)) return arrow + from + " is in no layer of the table";
  if (!layer_of(to)) return arrow + to + " is in no layer of the table";
  if (from == to) return std::nullopt;
  for (const auto& [narrow, allowed] : kNarrowFolders) {
    if (from == narrow && std::ranges::find(allowed, to) == allowed.end()) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      return arrow + from + " may include only " + list;
    }
  }
  if (*layer_of(to) < *layer_of(from)) return std::nullopt;
  if (*layer_of(to) == *layer_of(from)) {
    if (std::ranges::find(kSameLayerArrows, std::pair<std::string_view, std::string_view>(from, to)) !=
        kSameLayerArrows.end()) {
      return std::nullopt;
    }
    return arrow + describe(from) + " may not include " + to + " of its own layer (no such arrow in the table)";
  }
  return arrow + describe(from) + " may not include " + describe(to) + ": includes point to lower layers only";
}

TEST(Layers, RuleOnKnownArrows) {
  struct Case {
    std::string_view file;
    std::string_view include;
    bool allowed;
  } cases[] = {
      {"api/chat.cpp", "rag/prompt.hpp", true},
      {"kb/zim.cpp", "kb/zim_content.hpp", true},
      {"kb/zim.cpp", "text/white_space.hpp", true},
      {"db/chat_store.hpp", "schemas/conversation.hpp", true},
      {"index/sqlite_vec_index.hpp", "db/sqlite.hpp", true},
      {"rag/ingest.hpp", "index/knowledge_index.hpp", true},
      {"api/health.cpp", "version.hpp", true},
      {"main.cpp", "api/chat.hpp", true},
      {"backend_entry.cpp", "main.hpp", true},
      {"kb/extract.hpp", "extract_helper/docx_reader.hpp", true},
      {"extract_helper/docx_reader.cpp", "text/utf8.hpp", true},
      {"kb/zim.cpp", "rag/chunker.hpp", false},          // up
      {"http/server.cpp", "api/sse.hpp", false},         // up
      {"api/health.cpp", "main.hpp", false},             // up
      {"llm/engine.cpp", "kb/zim.hpp", false},           // sideways, not in the table
      {"schemas/kb.hpp", "db/chat_store.hpp", false},    // sideways, the wrong way
      {"db/sqlite.cpp", "index/knowledge_index.hpp", false},  // up: the core knows no store
      {"main.cpp", "backend_entry.hpp", false},          // sideways, the wrong way
      {"extract_helper/main.cpp", "json/writer.hpp", false},  // lower, but the helper is narrow
      {"text/utf8.cpp", "config.hpp", false},            // up
      {"tools/x.cpp", "text/utf8.hpp", false},           // unknown folder
      {"kb/zim.cpp", "support/files.hpp", false},        // unknown folder
  };
  for (const auto& c : cases) {
    const auto found = violation(c.file, c.include);
    EXPECT_EQ(!found.has_value(), c.allowed) << c.file << " -> " << c.include << ": " << found.value_or("allowed");
    if (found) {
      EXPECT_NE(found->find(std::string(c.file)), std::string::npos) << *found;
      EXPECT_NE(found->find(std::string("\"").append(c.include).append("\"")), std::string::npos) << *found;
    }
  }
}

TEST(Layers, EveryIncludeUnderSrcPointsDown) {
  const fs::path src = fs::path(HM_SOURCE_DIR) / "src";
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  size_t files = 0;
  size_t arrows = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    ++files;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include_line)) continue;
      ++arrows;
      if (auto why = violation(file, m[1].str())) ADD_FAILURE() << *why;
    }
  }
  // A wrong source path would otherwise pass with nothing checked.
  EXPECT_GT(files, 50u);
  EXPECT_GT(arrows, 100u);
}

}  // namespace
}  // namespace hm
