#include "llm/gguf_check.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::llm {
namespace {

namespace fs = std::filesystem;

// Each file is refused with a message that names it and says what is wrong, before
// llama.cpp (which would abort the process on some of them) reads it.
TEST(CheckGguf, RefusesDamagedFilesWithTheirReason) {
  test::TempDir dir;
  const auto& d = dir.path();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;  // nothing: the file is missing
    std::string prefix;                          // the text before the path
    std::string why;                             // after the path and ": ", if any
  };
  const std::vector<Case> cases = {
      {"missing.gguf", nullptr, "Model file not found: ", ""},
      {"folder.gguf", [](const fs::path& p) { fs::create_directory(p); }, "Model file not found: ", ""},
      {"garbage.gguf", [](const fs::path& p) { std::ofstream(p) << "this is not a model file\n"; },
       "Not a valid GGUF model file: ", ""},
      {"no-layers.gguf",
       [](const fs::path& p) {
         test::ChatModelOptions o;
         o.n_layer = 0;
         test::write_chat_model(p, o);
       },
       "Unusable GGUF model file ", "block count out of range"},
      {"token-twice.gguf",
       [](const fs::path& p) {
         test::ChatModelOptions o;
         o.extra_tokens = {"<s>"};
         test::write_chat_model(p, o);
       },
       "Unusable GGUF model file ", "a token appears twice in the vocabulary"},
  };
  for (const auto& c : cases) {
    const fs::path path = d / c.name;
    if (c.write) c.write(path);
    const std::string expected = c.prefix + path.string() + (c.why.empty() ? "" : ": " + c.why);
    try {
      check_gguf(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected) << c.name;
    }
  }
}

TEST(CheckGguf, AcceptsGoodChatAndEmbeddingModels) {
  test::TempDir dir;
  test::write_chat_model(dir.path() / "chat.gguf");
  test::write_embedding_model(dir.path() / "embed.gguf");
  EXPECT_NO_THROW(check_gguf(dir.path() / "chat.gguf"));
  EXPECT_NO_THROW(check_gguf(dir.path() / "embed.gguf"));
}

}  // namespace
}  // namespace hm::llm
