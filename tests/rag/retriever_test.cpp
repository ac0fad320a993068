#include "rag/retriever.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "index/sqlite_vec_index.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "rag/embeddings.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "support/zim_fixture.hpp"
#include "support/test_config.hpp"
#include "testkit/gguf_fixture.hpp"
#include "text/utf8.hpp"

namespace hm::rag {
namespace {
namespace fs = std::filesystem;
using schema::Source;

const fs::path kDataDir = test::use_temp_data_dir("retriever");

Source passage(const std::string& title) { return {.label = "", .origin = "x", .title = title, .locator = "", .snippet = ""}; }

std::vector<Source> passages(char prefix, int n) {
  std::vector<Source> out;
  for (int i = 1; i <= n; ++i) out.push_back(passage(prefix + std::to_string(i)));
  return out;
}

std::string titles(const std::vector<Source>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s.title;
  return out;
}

std::string labels(const std::vector<Source>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s.label;
  return out;
}

std::string origins(const std::vector<Source>& list) {
  std::string out;
  for (const auto& s : list) out += s.origin == "reference" ? 'R' : (s.origin == "wikipedia" ? 'Z' : '?');
  return out;
}

template <typename Fn>
std::string logged(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RetrieverInterleave, FollowsTheTable) {
  struct Case {
    int refs, zims, k;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {5, 5, 5, "R1,Z1,R2,Z2,R3"}, {5, 5, 4, "R1,Z1,R2,Z2"}, {5, 5, 1, "R1"},
      {1, 5, 5, "R1,Z1,Z2,Z3,Z4"}, {0, 5, 5, "Z1,Z2,Z3,Z4,Z5"}, {3, 0, 5, "R1,R2,R3"},
      {2, 2, 5, "R1,Z1,R2,Z2"},    {20, 20, 7, "R1,Z1,R2,Z2,R3,Z3,R4"}, {0, 0, 5, ""},
      {3, 3, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(detail::interleave(passages('R', c.refs), passages('Z', c.zims), c.k)), c.expected)
        << c.refs << " " << c.zims << " " << c.k;
  }
}

// The process's own objects, over the test's data directory. A download attempt
// would go to a port where nothing listens, and fail; none must happen.
EmbeddingServices services() {
  return {config::get_paths(), llm::engine(), download::download_manager(), "http://127.0.0.1:9"};
}

// The knowledge index as the service builds it on the process's database.
index::KnowledgeIndex& knowledge() {
  static index::SqliteVecIndex index(db::get_sqlite(), HM_DEFAULT_SQLITE_VEC);
  return index;
}

kb::ZimArchives& zims() {
  static kb::ZimArchives archives;
  return archives;
}

// The data directory holds two ZIM archives (one of them unreadable) and, as each
// test needs it, reference chunks and the embedding model file.
class RetrieverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path zims = config::get_paths().zims;
    test::ZimSpec spec;
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      spec.articles.push_back({"Water_" + n, "Water " + n,
                               test::html_page("Water " + n, "<p>Boil water to purify it, entry " + n + ".</p>")});
    }
    test::write_zim(zims / "a_wiki.zim", spec);
    std::ofstream(zims / "b_broken.zim", std::ios::binary) << "not an archive";
  }

  static fs::path model_file() { return llm::model_path(llm::get_embedding_model(), config::get_paths()); }

  static void store_chunks() {
    if (knowledge().count_chunks() > 0) return;
    // Stored vectors come from the real embedding model, loaded here in a scratch
    // engine so that the process's engine stays empty until retrieval loads it.
    test::TempDir scratch;
    test::write_embedding_model(scratch.path() / "e.gguf");
    llm::LlmEngine engine(test::engine_options());
    engine.load_embedding_model(scratch.path() / "e.gguf");
    std::string long_text;
    while (long_text.size() < 1200) long_text += "boil water \xC3\xA9t\xC3\xA9 ";  // two-byte characters
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"/home/user/docs/Water Purification.pdf", long_text},
        {"/home/user/docs/notes.md", "purify water by boiling"},
        {"/home/user/docs/knots.txt", "tie a bowline knot"},
    };
    for (const auto& [source, text] : docs) {
      auto v = engine.embed({std::string(kDocPrefix) + text});
      knowledge().add_document(source, "/home/user/docs", 7, {{.page = 7, .text = text, .embedding = v.front()}});
    }
  }

  static void install_model() { test::write_embedding_model(model_file()); }

  static schema::Settings settings(int k, bool use = true) {
    schema::Settings s;
    s.top_k_passages = k;
    s.use_knowledge_base = use;
    return s;
  }
};

// The order of the steps matters: the process's engine can load its embedding
// model only once, so everything that must happen without it comes first.
TEST_F(RetrieverTest, AsksNothingAndLoadsNothingUntilChunksAndModelAreThere) {
  install_model();
  // Switched off: nothing at all.
  EXPECT_TRUE(retrieve(knowledge(), zims(), services(), "boil water", settings(5, false)).empty());
  EXPECT_TRUE(retrieve(knowledge(), zims(), services(), "boil water", settings(0)).empty());

  // No chunk stored: ZIM passages only, labelled, and the embedding model stays unloaded.
  std::vector<Source> got;
  std::string log = logged([&] { got = retrieve(knowledge(), zims(), services(), "boil water", settings(3)); });
  EXPECT_EQ(origins(got), "ZZZ");
  EXPECT_EQ(labels(got), "S1,S2,S3");
  EXPECT_EQ(got[0].title, "Water 1");
  EXPECT_EQ(got[0].locator, "Water_1");
  EXPECT_FALSE(llm::engine().embedding_ready());
  EXPECT_NE(log.find("ZIM search failed for b_broken.zim"), std::string::npos) << log;  // and survived

  // Chunks stored, model file gone: ZIM passages only, nothing downloaded or loaded.
  store_chunks();
  fs::remove(model_file());
  log = logged([&] { got = retrieve(knowledge(), zims(), services(), "boil water", settings(3)); });
  EXPECT_EQ(origins(got), "ZZZ");
  EXPECT_FALSE(llm::engine().embedding_ready());
  EXPECT_FALSE(download::download_manager().state(std::string(llm::kEmbeddingModelId)));
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  EXPECT_EQ(log.find("Reference retrieval failed"), std::string::npos) << log;

  // A model file that cannot be loaded: one logged failure, ZIM passages from S1.
  test::write_file(model_file(), "GGUF but not really");
  log = logged([&] { got = retrieve(knowledge(), zims(), services(), "boil water", settings(3)); });
  EXPECT_EQ(origins(got), "ZZZ");
  EXPECT_EQ(labels(got), "S1,S2,S3");
  EXPECT_EQ(count(log, "hollowmere_ai.rag.retriever: ERROR: Reference retrieval failed"), 1u) << log;
  EXPECT_FALSE(llm::engine().embedding_ready());

  // Everything in place: the query is embedded and both kinds interleave.
  install_model();
  log = logged([&] { got = retrieve(knowledge(), zims(), services(), "boil water", settings(5)); });
  EXPECT_EQ(origins(got), "RZRZR");
  EXPECT_EQ(labels(got), "S1,S2,S3,S4,S5");
  EXPECT_TRUE(llm::engine().embedding_ready());
  EXPECT_EQ(log.find("retrieval failed"), std::string::npos) << log;
}

TEST_F(RetrieverTest, ReferencePassagesCarryFileNamePageAndAShortSnippet) {
  store_chunks();
  install_model();
  const auto got = detail::retrieve_documents(knowledge(), services(), "boil water", 3);
  ASSERT_EQ(got.size(), 3u);
  const Source* pdf = nullptr;
  for (const auto& s : got) {
    EXPECT_EQ(s.label, "");
    EXPECT_EQ(s.origin, "reference");
    EXPECT_EQ(s.locator, "page 7");
    if (s.title == "Water Purification.pdf") pdf = &s;
  }
  ASSERT_NE(pdf, nullptr) << titles(got);
  EXPECT_EQ(text::count_code_points(pdf->snippet), 400u);
  EXPECT_GT(pdf->snippet.size(), 400u);  // code points, not bytes
  EXPECT_EQ(pdf->snippet.substr(0, 11), "boil water ");
  // Nearest first: the chunk that is the question itself leads.
  EXPECT_EQ(detail::retrieve_documents(knowledge(), services(), "tie a bowline knot", 3).front().title, "knots.txt");
  EXPECT_EQ(detail::retrieve_documents(knowledge(), services(), "boil water", 1).size(), 1u);
}

TEST_F(RetrieverTest, AnEmptyQueryGivesReferencePassagesOnly) {
  store_chunks();
  install_model();
  const auto got = retrieve(knowledge(), zims(), services(), "", settings(4));
  EXPECT_EQ(origins(got), "RRR");
  EXPECT_EQ(labels(got), "S1,S2,S3");
}

}  // namespace
}  // namespace hm::rag
