#include "llm/decode_thread.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "llm/backend.hpp"
#include "support/temp_dir.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::llm {
namespace {

// A decode asked for from any thread runs, and one that llama.cpp refuses fails in
// the caller with llama.cpp's own reason, which it gave on the decode thread.
TEST(DecodeThread, DecodesForAnyCallerAndBringsBackTheFailureWithItsReason) {
  test::TempDir dir;
  const auto path = dir.path() / "hello.gguf";
  test::write_chat_model(path, {});
  llama_model* model = load_model(path, 0);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = cp.n_batch = cp.n_ubatch = 64;
  cp.n_threads = cp.n_threads_batch = 1;
  llama_context* ctx = llama_init_from_model(model, cp);
  ASSERT_NE(ctx, nullptr);
  {
    DecodeThread decoder;
    for (llama_pos pos = 0; pos < 3; ++pos) {
      std::thread([&] {
        Batch batch(1);
        batch.add(1, pos, 0, true);
        decoder.decode(ctx, batch, "Reading");
      }).join();
    }
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(ctx), 0), 2);

    Batch bad(1);
    bad.add(1 << 30, 3, 0, true);  // no such token
    try {
      decoder.decode(ctx, bad, "Generating");
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Generating failed (llama_decode returned ", 0), 0u) << what;
      EXPECT_NE(what.find("llama_decode: failed to decode"), std::string::npos) << what;
    }
  }
  llama_free(ctx);
  llama_model_free(model);
}

// A job started on the thread runs while the caller goes on; wait() gives back what
// it threw, once.
TEST(DecodeThread, StartedJobRunsAheadAndItsFailureComesBackOnce) {
  DecodeThread thread;
  std::promise<void> go;
  std::atomic<bool> ran{false};
  thread.start([&, started = go.get_future().share()] {
    started.wait();  // runs only once the caller has moved on
    ran = true;
    throw std::runtime_error("job failed");
  });
  go.set_value();
  const auto failure = thread.wait();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
  EXPECT_FALSE(thread.wait());

  thread.start([&] { ran = false; });
  EXPECT_FALSE(thread.wait());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace hm::llm
