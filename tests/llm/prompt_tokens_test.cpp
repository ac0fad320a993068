#include "llm/prompt_tokens.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/backend.hpp"
#include "llm/tokens.hpp"
#include "port/environment.hpp"
#include "support/temp_dir.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::llm {
namespace {

struct Vocab {
  explicit Vocab(const test::ChatModelOptions& o = {}) {
    ensure_backend();
    test::write_chat_model(dir.path() / "chat.gguf", o);
    auto p = llama_model_default_params();
    p.vocab_only = true;
    model = llama_model_load_from_file(port::path_to_utf8(dir.path() / "chat.gguf").c_str(), p);
  }
  ~Vocab() { llama_model_free(model); }
  const llama_vocab* vocab() const { return llama_model_get_vocab(model); }
  test::TempDir dir;
  llama_model* model = nullptr;
};

// Prompts are put together from pieces that meet control tokens in every way:
// whole, cut short, doubled, overlapping, next to spaces, at either end.
std::string random_prompt(std::mt19937& rng) {
  static const std::vector<std::string> parts = {
      "<|im_start|>", "<|im_end|>", "<|im_start|>system\n", "<|im_start|>user\n", "<|im_start|>assistant\n",
      "<|im_", "end|>", "|>", "<", "|>\n<", "d|>", "<s>", "</s>", "<unk>", " ", "  ", "\n", "\n\n", " hello", "hello", "é",
      "\xE2\x96\x81", "You are a helpful assistant.", "What should I pack?", "\xF0\x9F\x94\xA5", "a"};
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1), count(0, 14);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += parts[pick(rng)];
  return s;
}

void expect_whole_text_tokens(const Vocab& v) {
  ASSERT_NE(v.model, nullptr);
  PromptTokens tokens(v.vocab());
  std::mt19937 rng(11);
  std::vector<std::string> texts = {
      "",
      "<|im_start|>",
      "plain text without a control token",
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
      "<|im_start|>assistant\n",
  };
  for (int i = 0; i < 3000; ++i) texts.push_back(random_prompt(rng));
  // Twice over: the second pass reads the pieces from what the first one kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& text : texts) {
      ASSERT_EQ(tokens.tokenize(text), tokenize(v.vocab(), text, true)) << "pass " << pass << ": " << text;
    }
  }
}

TEST(PromptTokens, GivesTheTokensOfTheWholeText) { expect_whole_text_tokens(Vocab()); }

// Control tokens whose spellings overlap the chat template's: llama.cpp reads the
// longer one where they meet, so a prompt must not be cut inside either.
TEST(PromptTokens, GivesTheTokensOfTheWholeTextWhereSpellingsOverlap) {
  test::ChatModelOptions o;
  o.extra_control_tokens = {"|>\n<", "d|>", "<|im_start|>user", "end|><|im_"};
  expect_whole_text_tokens(Vocab(o));
}

TEST(PromptTokens, AConversationGrowingTurnByTurnKeepsItsTokens) {
  Vocab v;
  ASSERT_NE(v.model, nullptr);
  PromptTokens tokens(v.vocab());
  std::string history = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
  for (int turn = 0; turn < 120; ++turn) {
    history += "<|im_start|>user\nQuestion " + std::to_string(turn) + "<|im_end|>\n";
    const std::string prompt = history + "<|im_start|>assistant\n";
    ASSERT_EQ(tokens.tokenize(prompt), tokenize(v.vocab(), prompt, true)) << "turn " << turn;
    history += "<|im_start|>assistant\n hello hello<|im_end|>\n";
  }
}

}  // namespace
}  // namespace hm::llm
