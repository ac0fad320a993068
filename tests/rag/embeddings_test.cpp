#include "rag/embeddings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/catalog.hpp"
#include "llm/downloader.hpp"
#include "llm/engine.hpp"
#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "support/gguf_fixture.hpp"

namespace hm::rag {
namespace {

namespace fs = std::filesystem;
using test::Blob;
using test::FileServer;

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += double{a[i]} * b[i];
  return s;
}

class EmbeddingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::use_temp_data_dir("embeddings"); }

  void SetUp() override {
    ::setenv("BRACKEN_HUB_URL", hub.base_url().c_str(), 1);
    test::write_embedding_model(scratch.path() / "m.gguf", {});
    model_bytes = test::read_file(scratch.path() / "m.gguf");
    fs::remove(file());
    fs::remove(part());
  }

  const schema::CatalogModel& entry() const { return llm::get_embedding_model(); }
  std::string hub_path() const { return "/" + entry().repo + "/resolve/main/" + entry().filename; }
  fs::path file() const { return llm::model_path(entry()); }
  fs::path part() const { return fs::path(file().string() + ".part"); }
  size_t hub_requests() const { return hub.requests_for(hub_path()).size(); }

  FileServer hub;
  test::TempDir scratch;
  std::string model_bytes;
};

TEST_F(EmbeddingsTest, MissingModelIsDownloadedOnceThroughTheManagerThenLoaded) {
  hub.serve(hub_path(), Blob{.body = model_bytes, .etag = "\"v1\""});
  EXPECT_FALSE(embedding_installed());

  ::testing::internal::CaptureStderr();
  auto v = embed_query("boil water");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("hollowmere_ai.rag.embeddings: INFO: Downloading embedding model nomic-embed-text-v1.5"),
            std::string::npos)
      << log;
  EXPECT_TRUE(embedding_installed());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(test::read_file(file()), model_bytes);
  EXPECT_TRUE(llm::engine().embedding_ready());
  // The download went through the manager, so the shell could follow it by this id.
  auto record = llm::download_manager().state(std::string(llm::EMBEDDING_MODEL_ID));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "completed");
  EXPECT_EQ(hub_requests(), 1u);

  // The query went in with its task prefix, in one text.
  ASSERT_EQ(v.size(), 768u);
  EXPECT_EQ(v, llm::engine().embed({"search_query: boil water"}).front());

  // Ready now: no request, no log line.
  ::testing::internal::CaptureStderr();
  embed_query("");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Downloading"), std::string::npos);
  EXPECT_EQ(hub_requests(), 1u);
  EXPECT_EQ(embed_query(""), llm::engine().embed({"search_query: "}).front());
}

TEST_F(EmbeddingsTest, FailedDownloadLeavesNoFileAndTheNextCallTriesAgain) {
  hub.fail(hub_path(), 404);
  try {
    ensure_embedding_ready();
    FAIL() << "a 404 must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The requested URL returned error: 404");
  }
  EXPECT_FALSE(embedding_installed());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(hub_requests(), 1u);

  hub.serve(hub_path(), Blob{.body = model_bytes});
  ensure_embedding_ready();
  EXPECT_EQ(hub_requests(), 2u);
  EXPECT_TRUE(llm::engine().embedding_ready());
}

TEST_F(EmbeddingsTest, PresentFileIsLoadedWithoutAnyRequestAndDocumentsKeepTheirOrder) {
  fs::copy_file(scratch.path() / "m.gguf", file());
  const std::vector<std::string> texts = {"purify water", "splint a broken arm", "purify water"};
  auto vs = embed_documents(texts);
  EXPECT_EQ(hub_requests(), 0u);
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs, llm::engine().embed({"search_document: purify water", "search_document: splint a broken arm",
                                     "search_document: purify water"}));
  // The same text at another place of one batch: the same vector up to rounding.
  EXPECT_GT(dot(vs[0], vs[2]), 0.9999);
  EXPECT_LT(dot(vs[0], vs[1]), 0.99);
}

TEST_F(EmbeddingsTest, FingerprintFollowsTheModelFile) {
  EXPECT_EQ(embedding_model_fingerprint(), "");
  fs::copy_file(scratch.path() / "m.gguf", file());
  const auto first = embedding_model_fingerprint();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(embedding_model_fingerprint(), first);

  // Same size, same time stamp, other weights: still seen.
  const auto stamp = fs::last_write_time(file());
  test::EmbeddingModelOptions other;
  other.seed = 99;
  test::write_embedding_model(file(), other);
  fs::last_write_time(file(), stamp);
  ASSERT_EQ(fs::file_size(file()), model_bytes.size());
  EXPECT_NE(embedding_model_fingerprint(), first);
}

}  // namespace
}  // namespace hm::rag
