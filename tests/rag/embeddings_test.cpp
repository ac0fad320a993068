#include "rag/embeddings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "download/manager.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "support/test_config.hpp"
#include "testkit/gguf_fixture.hpp"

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
    test::write_embedding_model(scratch.path() / "m.gguf", {});
    model_bytes = test::read_file(scratch.path() / "m.gguf");
    fs::remove(file());
    fs::remove(part());
  }

  const schema::CatalogModel& entry() const { return llm::get_embedding_model(); }
  std::string hub_path() const { return "/" + entry().repo + "/resolve/main/" + entry().filename; }
  fs::path file() const { return llm::model_path(entry(), config::get_paths()); }
  // The process's own objects, over the test's data directory; models come from `hub`.
  EmbeddingServices services() const {
    return {config::get_paths(), llm::engine(), download::download_manager(), hub.base_url()};
  }
  fs::path part() const { return fs::path(file().string() + ".part"); }
  size_t hub_requests() const { return hub.requests_for(hub_path()).size(); }

  FileServer hub;
  test::TempDir scratch;
  std::string model_bytes;
};

TEST_F(EmbeddingsTest, MissingModelIsDownloadedOnceThroughTheManagerThenLoaded) {
  hub.serve(hub_path(), Blob{.body = model_bytes, .etag = "\"v1\""});
  EXPECT_FALSE(embedding_installed(config::get_paths()));

  ::testing::internal::CaptureStderr();
  auto v = embed_query(services(), "boil water");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("hollowmere_ai.rag.embeddings: INFO: Downloading embedding model nomic-embed-text-v1.5"),
            std::string::npos)
      << log;
  EXPECT_TRUE(embedding_installed(config::get_paths()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(test::read_file(file()), model_bytes);
  EXPECT_TRUE(llm::engine().embedding_ready());
  // The download went through the manager, so the shell could follow it by this id.
  auto record = download::download_manager().state(std::string(llm::kEmbeddingModelId));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "completed");
  EXPECT_EQ(hub_requests(), 1u);

  // The query went in with its task prefix, in one text.
  ASSERT_EQ(v.size(), 768u);
  EXPECT_EQ(v, llm::engine().embed({"search_query: boil water"}).front());

  // Ready now: no request, no log line.
  ::testing::internal::CaptureStderr();
  embed_query(services(), "");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Downloading"), std::string::npos);
  EXPECT_EQ(hub_requests(), 1u);
  EXPECT_EQ(embed_query(services(), ""), llm::engine().embed({"search_query: "}).front());
}

TEST_F(EmbeddingsTest, FailedDownloadLeavesNoFileAndTheNextCallTriesAgain) {
  hub.fail(hub_path(), 404);
  try {
    ensure_embedding_ready(services());
    FAIL() << "a 404 must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The requested URL returned error: 404");
  }
  EXPECT_FALSE(embedding_installed(config::get_paths()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(hub_requests(), 1u);

  hub.serve(hub_path(), Blob{.body = model_bytes});
  ensure_embedding_ready(services());
  EXPECT_EQ(hub_requests(), 2u);
  EXPECT_TRUE(llm::engine().embedding_ready());
}

TEST_F(EmbeddingsTest, PresentFileIsLoadedWithoutAnyRequestAndDocumentsKeepTheirOrder) {
  fs::copy_file(scratch.path() / "m.gguf", file());
  const std::vector<std::string> texts = {"purify water", "splint a broken arm", "purify water"};
  auto vs = embed_documents(services(), texts);
  EXPECT_EQ(hub_requests(), 0u);
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs, llm::engine().embed({"search_document: purify water", "search_document: splint a broken arm",
                                     "search_document: purify water"}));
  // The same text at another place of one batch: the same vector up to rounding.
  EXPECT_GT(dot(vs[0], vs[2]), 0.9999);
  EXPECT_LT(dot(vs[0], vs[1]), 0.99);
}

TEST_F(EmbeddingsTest, FingerprintFollowsTheModelFile) {
  EXPECT_EQ(embedding_model_fingerprint(config::get_paths()), "");
  fs::copy_file(scratch.path() / "m.gguf", file());
  const auto first = embedding_model_fingerprint(config::get_paths());
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(embedding_model_fingerprint(config::get_paths()), first);

  // Same size, same time stamp, other weights: still seen.
  const auto stamp = fs::last_write_time(file());
  test::EmbeddingModelOptions other;
  other.seed = 99;
  test::write_embedding_model(file(), other);
  fs::last_write_time(file(), stamp);
  ASSERT_EQ(fs::file_size(file()), model_bytes.size());
  EXPECT_NE(embedding_model_fingerprint(config::get_paths()), first);
}

// Vectors are stored under the fingerprint of the model that made them: the file
// as it was loaded, not as it is after being replaced under the resident model.
TEST_F(EmbeddingsTest, TheLoadedModelKeepsTheFingerprintOfTheFileItWasLoadedFrom) {
  llm::LlmEngine engine(test::engine_options());
  const EmbeddingServices s{config::get_paths(), engine, download::download_manager()};
  EXPECT_EQ(engine.embedding_fingerprint(), "");
  fs::copy_file(scratch.path() / "m.gguf", file());
  ensure_embedding_ready(s);
  const auto loaded = engine.embedding_fingerprint();
  EXPECT_FALSE(loaded.empty());
  EXPECT_EQ(loaded, embedding_model_fingerprint(config::get_paths()));

  test::EmbeddingModelOptions other;
  other.seed = 99;
  test::write_embedding_model(file(), other);
  ensure_embedding_ready(s);  // still resident: nothing is loaded again
  EXPECT_NE(embedding_model_fingerprint(config::get_paths()), loaded);
  EXPECT_EQ(engine.embedding_fingerprint(), loaded);
}

// Stored vectors are reused only while the stored fingerprint matches: its bytes
// for a given file must never change, or every installation re-embeds its
// documents. The digest covers the first and the last MiB, which overlap below
// 2 MiB and are one span below 1 MiB.
TEST_F(EmbeddingsTest, FingerprintOfAKnownFileNeverChanges) {
  const size_t mib = 1 << 20;
  struct Case {
    size_t size;
    std::string digest;
  } cases[] = {
      {1000, "945acdf575d6a2430bf4d6163e1d03b4b0b896fcef107c8b24bf7ff07a621fa3"},
      {mib + mib / 2, "f62cf9626c65dc25093b18bf77691e31dada001ee98ce003fc675f14a840a6a6"},
      {2 * mib + 12345, "2132448121d866b3c620e9ad9d817d085d6691b53ce5b7b42694fe8a7d44317b"},
  };
  const fs::file_time_type stamp{std::chrono::nanoseconds(1'234'567'890'123'456'789)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4099) & 0xff);
    test::write_file(file(), bytes);
    fs::last_write_time(file(), stamp);
    const auto spans = c.size <= mib ? bytes : bytes.substr(0, mib) + bytes.substr(c.size - mib);
    EXPECT_EQ(test::sha256_hex(spans), c.digest);
    EXPECT_EQ(embedding_model_fingerprint(config::get_paths()),
              std::to_string(c.size) + ":" + std::to_string(stamp.time_since_epoch().count()) + ":" + c.digest);
  }
}

}  // namespace
}  // namespace hm::rag
