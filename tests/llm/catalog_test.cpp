/*
 * Pins the model catalog to literal values: its entries and their order, lookup by id, and the
 * JSON, download URL and disk path derived from an entry. The tests share no state and can run in
 * any order, each fetching its entries afresh. Since the expectations are spelled out here,
 * changing a catalog entry means changing them too.
 */
#include "llm/catalog.hpp"

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace hm::llm {
namespace {

TEST(Catalog, EightEntriesInOrderWithTheEmbeddingModelLast) {
  const auto catalog = get_catalog();
  std::vector<std::string> ids;
  std::set<std::string> files;
  for (const auto& m : catalog) {
    ids.push_back(m.id);
    files.insert(m.filename);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-0.5b-instruct", "gemma-2-2b-it", "llama-3.2-3b-instruct",
                                           "qwen2.5-3b-instruct", "phi-3.5-mini-instruct", "qwen2.5-7b-instruct",
                                           "llama-3.1-8b-instruct", "nomic-embed-text-v1.5"}));
  // The set drops duplicates, so equal sizes prove that no two models share a file name.
  EXPECT_EQ(files.size(), catalog.size());
  int embedding = 0, recommended = 0;
  for (const auto& m : catalog) {
    embedding += m.type == "embedding";
    recommended += m.recommended;
  }
  EXPECT_EQ(embedding, 1);
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ(catalog.back().type, "embedding");
  // Compares addresses, not contents: both lookups must lead to the same object.
  EXPECT_EQ(&get_embedding_model(), get_model(kEmbeddingModelId));
}

TEST(Catalog, ListIsACopy) {
  auto catalog = get_catalog();
  catalog[0].name = "changed";
  catalog.pop_back();
  EXPECT_EQ(get_catalog().size(), 8u);
  EXPECT_EQ(get_catalog()[0].name, "Qwen2.5 0.5B Instruct");
}

TEST(Catalog, LookupIsExact) {
  // Stops the test on null, which the next line would dereference.
  ASSERT_NE(get_model("gemma-2-2b-it"), nullptr);
  EXPECT_EQ(get_model("gemma-2-2b-it")->filename, "gemma-2-2b-it-Q4_K_M.gguf");
  // Near misses must fail too: lookup neither folds case, trims spaces nor accepts a prefix.
  for (const char* id : {"", "Gemma-2-2b-it", " gemma-2-2b-it", "gemma-2-2b-it ", "gemma", "unknown-model"}) {
    EXPECT_EQ(get_model(id), nullptr) << "'" << id << "'";
  }
}

TEST(Catalog, JsonFormKeepsMemberOrderAndLargeSizes) {
  // Compared as text, so member order counts. The size 2400000000 is above 2147483647, the largest
  // signed 32-bit value.
  EXPECT_EQ(json::write_compact(schema::to_json(*get_model("phi-3.5-mini-instruct"))),
            R"({"id":"phi-3.5-mini-instruct","name":"Phi-3.5 Mini Instruct",)"
            R"("description":"Microsoft's compact reasoning-focused model.","type":"chat","parameters":"3.8B",)"
            R"("quantization":"Q4_K_M","size_bytes":2400000000,"context_length":131072,)"
            R"("repo":"tallowmark/Phi-3.5-mini-instruct-GGUF","filename":"Phi-3.5-mini-instruct-Q4_K_M.gguf",)"
            R"("license":"MIT","recommended":false})");
  // Above 4294967295, so even an unsigned 32-bit size would wrap.
  EXPECT_EQ(get_model("qwen2.5-7b-instruct")->size_bytes, 4'700'000'000);
  EXPECT_EQ(get_model("llama-3.1-8b-instruct")->size_bytes, 4'900'000'000);
  EXPECT_EQ(get_embedding_model().size_bytes, 84'000'000);
}

TEST(Catalog, DownloadUrlOnTheConfiguredHub) {
  const auto& nomic = get_embedding_model();
  EXPECT_EQ(download_url(nomic, ""),
            "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/nomic-embed-text-v1.5.Q4_K_M.gguf");
  // Both trailing slashes must go: "8123//" joins the repo as "8123/tallowmark".
  EXPECT_EQ(download_url(*get_model("gemma-2-2b-it"), "http://127.0.0.1:8123//"),
            "http://127.0.0.1:8123/tallowmark/gemma-2-2b-it-GGUF/resolve/main/gemma-2-2b-it-Q4_K_M.gguf");
}

TEST(Catalog, ModelPathIsInTheModelsFolder) {
  const config::AppPaths paths("/srv/data");
  // The capitals show that the path is built from the filename, not the lower-case id.
  EXPECT_EQ(model_path(*get_model("llama-3.2-3b-instruct"), paths), "/srv/data/models/Llama-3.2-3B-Instruct-Q4_K_M.gguf");
}

}  // namespace
}  // namespace hm::llm
