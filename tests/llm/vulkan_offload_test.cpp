// Models offloaded to a real Vulkan device without a GPU: Mesa's software driver
// (lavapipe). It is made the only Vulkan device and chosen explicitly, and the test
// checks where the layers went, so it cannot pass on the CPU alone.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "config.hpp"
#include "llm/engine.hpp"
#include "support/backend_process.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::llm {
namespace {

namespace fs = std::filesystem;

// Keeps what the engine logs.
class KeptLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard g(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

fs::path lavapipe_icd() {
  for (const auto& e : fs::directory_iterator("/usr/share/vulkan/icd.d"))
    if (e.path().filename().string().starts_with("lvp_icd")) return e.path();
  return {};
}

std::string greedy_reply(LlmEngine& e, const fs::path& model) {
  e.load_chat_model(model.filename().string(), model, 512);
  schema::Settings s;
  s.temperature = 0.0;
  s.max_tokens = 24;
  ChatStream stream = e.stream_chat({{"user", "How do I purify water?"}}, s);
  std::string reply;
  while (auto piece = stream.next()) reply += *piece;
  e.unload();
  return reply;
}

TEST(VulkanOffload, LavapipeGivesTheCpusGreedyReplyAndVectors) {
  std::error_code error;
  const fs::path icd = fs::exists("/usr/share/vulkan/icd.d", error) ? lavapipe_icd() : fs::path();
  ASSERT_FALSE(icd.empty()) << "Mesa's lavapipe Vulkan driver (mesa-vulkan-drivers) is not installed";
  // The software device is the only one, and ggml takes it although it is no GPU.
  setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
  setenv("VK_DRIVER_FILES", icd.c_str(), 1);
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);

  auto log = std::make_shared<KeptLog>();
  config::get_logger("hollowmere_ai.llm.engine")->sinks().push_back(log);

  test::TempDir dir;
  const fs::path chat = dir.path() / "chat.gguf";
  const fs::path embedding = dir.path() / "embed.gguf";
  test::ChatModelOptions options;  // no winning token: the reply depends on every layer
  options.n_embd = 128;
  options.n_layer = 3;
  test::write_chat_model(chat, options);
  test::write_embedding_model(embedding, {});
  const std::vector<std::string> texts = {"Boil water for one minute.", "Keep a fire small.", "Splint a broken arm."};

  LlmEngine on_cpu_engine({.n_gpu_layers = 0});
  const std::string on_cpu = greedy_reply(on_cpu_engine, chat);
  on_cpu_engine.load_embedding_model(embedding);
  const auto cpu_vectors = on_cpu_engine.embed(texts);

  LlmEngine offloading_engine({.n_gpu_layers = -1});
  const std::string offloaded = greedy_reply(offloading_engine, chat);
  offloading_engine.load_embedding_model(embedding);
  const auto gpu_vectors = offloading_engine.embed(texts);

  const std::string logged = log->text();
  EXPECT_NE(logged.find("Inference devices: Vulkan0 (llvmpipe"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Model layers (GPU layers setting 0): 4 layers on CPU"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Model layers (GPU layers setting -1): 4 layers on Vulkan0"), std::string::npos) << logged;

  EXPECT_FALSE(on_cpu.empty());
  EXPECT_EQ(offloaded, on_cpu);
  ASSERT_EQ(gpu_vectors.size(), cpu_vectors.size());
  for (size_t t = 0; t < texts.size(); ++t) {
    ASSERT_EQ(gpu_vectors[t].size(), cpu_vectors[t].size());
    double dot = 0;
    for (size_t i = 0; i < cpu_vectors[t].size(); ++i) dot += double(gpu_vectors[t][i]) * cpu_vectors[t][i];
    EXPECT_GT(dot, 0.9999) << "text " << t;  // both are unit vectors
  }
}

}  // namespace
}  // namespace hm::llm
