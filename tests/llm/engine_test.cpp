#include "llm/engine.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "llm/backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Model files shared by every test of this file, written once.
struct Models {
  test::TempDir dir;
  fs::path hello, silent, plain, no_template, byte_e2, embedding, garbage, truncated, no_layers, twice, missing;

  Models() {
    const auto& d = dir.path();
    test::ChatModelOptions o;
    o.winner = test::kHelloPiece;
    test::write_chat_model(hello = d / "hello.gguf", o);
    o.with_template = false;
    test::write_chat_model(no_template = d / "no-template.gguf", o);
    o = {};
    o.winner = test::kEndOfTurn;
    test::write_chat_model(silent = d / "silent.gguf", o);
    o.winner = "<0xE2>";
    test::write_chat_model(byte_e2 = d / "byte-e2.gguf", o);
    test::write_chat_model(plain = d / "plain.gguf", {});
    test::write_embedding_model(embedding = d / "embed.gguf", {});

    std::ofstream(garbage = d / "garbage.gguf") << "this is not a model file at all\n";
    // A download cut off halfway: a valid header, tensor data missing.
    const auto full = fs::file_size(hello);
    fs::copy_file(hello, truncated = d / "truncated.gguf");
    fs::resize_file(truncated, full / 2);
    // A header that llama.cpp would answer by aborting the process.
    o = {};
    o.n_layer = 0;
    test::write_chat_model(no_layers = d / "no-layers.gguf", o);
    o = {};
    o.extra_tokens = {"<s>"};
    test::write_chat_model(twice = d / "token-twice.gguf", o);
    missing = d / "missing.gguf";
  }
};

const Models& models() {
  static const Models m;  // removed with its folder when the test program ends
  return m;
}

schema::ChatMessages ask(const std::string& question) {
  return {{"system", "You are a helpful assistant."}, {"user", question}};
}

schema::Settings with_limit(int max_tokens, double temperature = 0.7) {
  schema::Settings s;
  s.max_tokens = max_tokens;
  s.temperature = temperature;
  return s;
}

std::vector<std::string> drain(ChatStream stream) {
  std::vector<std::string> out;
  while (auto p = stream.next()) out.push_back(*p);
  return out;
}

// Runs `op` on another thread; whether it finished within `wait`.
bool finishes_within(std::function<void()> op, std::chrono::milliseconds wait, std::future<void>* keep = nullptr) {
  auto f = std::async(std::launch::async, std::move(op));
  const bool done = f.wait_for(wait) == std::future_status::ready;
  if (keep) *keep = std::move(f);
  return done;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(ThreadsFor, TakesTheOptionOrThePhysicalCores) {
  const int cores = physical_cores();
  ASSERT_GE(cores, 1);
  EXPECT_EQ(threads_for({}), cores);
  EXPECT_EQ(threads_for({.n_threads = 3}), 3);
}

TEST(LlmEngine, StartsEmptyAndRefusesWork) {
  LlmEngine e(test::engine_options());
  EXPECT_EQ(e.active_model_id(), std::nullopt);
  EXPECT_FALSE(e.embedding_ready());
  e.unload();  // nothing resident: nothing changes
  EXPECT_EQ(e.active_model_id(), std::nullopt);

  // The failure comes at the first pull, not at the call.
  ChatStream s = e.stream_chat(ask("hello"), with_limit(16));
  try {
    s.next();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "No chat model is loaded.");
  }
  EXPECT_EQ(s.next(), std::nullopt);  // over after the failure

  try {
    e.embed({"water"});
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "No embedding model is loaded.");
  }
  // The failed pull gave the lock back.
  EXPECT_TRUE(finishes_within([&] { e.unload(); }, 10s));
}

TEST(LlmEngine, LoadsOnceAndReleasesBeforeTheNextLoad) {
  const auto& m = models();
  LlmEngine e(test::engine_options());
  e.load_chat_model("model-a", m.hello, 2048);
  EXPECT_EQ(e.active_model_id(), "model-a");

  // Same id: nothing is read, even from a path that does not exist.
  EXPECT_NO_THROW(e.load_chat_model("model-a", m.missing, 512));
  EXPECT_EQ(e.active_model_id(), "model-a");

  // Another id whose file is damaged: model-a was released before the read.
  EXPECT_THROW(e.load_chat_model("model-b", m.garbage, 2048), std::runtime_error);
  EXPECT_EQ(e.active_model_id(), std::nullopt);
  EXPECT_THROW(drain(e.stream_chat(ask("hi"), with_limit(16))), std::runtime_error);

  // The failed id loads once its file is good; the short cut does not apply.
  e.load_chat_model("model-b", m.silent, 2048);
  EXPECT_EQ(e.active_model_id(), "model-b");
  EXPECT_TRUE(drain(e.stream_chat(ask("hi"), with_limit(16))).empty());

  e.unload();
  EXPECT_EQ(e.active_model_id(), std::nullopt);
}

TEST(LlmEngine, DamagedFilesFailTheLoadAndTheServiceCarriesOn) {
  const auto& m = models();
  LlmEngine e(test::engine_options());
  for (const auto& path : {m.garbage, m.truncated, m.no_layers, m.twice, m.missing, m.dir.path()}) {
    EXPECT_THROW(e.load_chat_model("broken", path, 2048), std::runtime_error) << path;
    EXPECT_EQ(e.active_model_id(), std::nullopt) << path;
    EXPECT_THROW(e.load_embedding_model(path), std::runtime_error) << path;
    EXPECT_FALSE(e.embedding_ready()) << path;
  }
  e.load_chat_model("good", m.hello, 2048);
  EXPECT_EQ(joined(drain(e.stream_chat(ask("hi"), with_limit(16)))), repeat(" hello", 16));
}

TEST(LlmEngine, StreamsExactlyMaxTokensPieces) {
  const auto& m = models();
  LlmEngine e(test::engine_options());
  e.load_chat_model("hello", m.hello, 2048);
  for (double temperature : {0.0, 0.7, 2.0}) {
    const auto pieces = drain(e.stream_chat(ask("How do I boil water?"), with_limit(16, temperature)));
    EXPECT_EQ(pieces, std::vector<std::string>(16, " hello")) << temperature;
  }
  // Same through the ChatML fallback of a model without a template.
  e.load_chat_model("no-template", m.no_template, 2048);
  EXPECT_EQ(drain(e.stream_chat(ask("hi"), with_limit(20))), std::vector<std::string>(20, " hello"));
}

TEST(LlmEngine, EndOfTurnEndsTheReplyWithoutPieces) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("silent", models().silent, 2048);
  EXPECT_TRUE(drain(e.stream_chat(ask("Anything?"), with_limit(64))).empty());
}

TEST(LlmEngine, PiecesAreValidUtf8AndNeverEmpty) {
  // Every step yields the byte 0xE2, which can never complete a character.
  LlmEngine e(test::engine_options());
  e.load_chat_model("bytes", models().byte_e2, 2048);
  EXPECT_EQ(drain(e.stream_chat(ask("hi"), with_limit(4))), std::vector<std::string>(4, "\xEF\xBF\xBD"));
}

TEST(LlmEngine, AbandonedStreamFreesTheLockAtOnce) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("hello", models().hello, 2048);
  {
    ChatStream s = e.stream_chat(ask("hi"), with_limit(1000));
    ASSERT_EQ(s.next(), " hello");
    ASSERT_EQ(s.next(), " hello");
    // While the reply streams, other engine work waits.
    std::future<void> unload;
    EXPECT_FALSE(finishes_within([&] { e.load_chat_model("hello", models().hello, 2048); }, 300ms, &unload));
    s = e.stream_chat(ask("other"), with_limit(10));  // drops the first stream
    EXPECT_EQ(unload.wait_for(10s), std::future_status::ready);
  }
  // The next generation starts at once.
  EXPECT_EQ(drain(e.stream_chat(ask("again"), with_limit(3))), std::vector<std::string>(3, " hello"));
}

TEST(LlmEngine, PullsMayComeFromDifferentThreads) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("hello", models().hello, 2048);
  ChatStream s = e.stream_chat(ask("hi"), with_limit(3));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      if (auto p = s.next()) got.push_back(*p);
    }).join();
  }
  EXPECT_EQ(got, std::vector<std::string>(3, " hello"));
  // The lock was given back by a thread that did not take it.
  EXPECT_TRUE(finishes_within([&] { e.unload(); }, 10s));
}

TEST(LlmEngine, PromptLongerThanTheContextFailsCleanly) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("hello", models().hello, 512);
  std::string long_question;
  for (int i = 0; i < 2000; ++i) long_question += "water ";
  ChatStream s = e.stream_chat(ask(long_question), with_limit(16));
  try {
    s.next();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("too long for the model's context"), std::string::npos) << err.what();
  }
  EXPECT_EQ(s.next(), std::nullopt);
  // Nothing is left half done.
  EXPECT_EQ(drain(e.stream_chat(ask("hi"), with_limit(5))), std::vector<std::string>(5, " hello"));
}

TEST(LlmEngine, ReplyEndsWhenTheContextIsFull) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("hello", models().hello, 512);
  std::string question;
  for (int i = 0; i < 400; ++i) question += "water ";
  const auto pieces = drain(e.stream_chat(ask(question), with_limit(1000)));
  EXPECT_GT(pieces.size(), 10u);
  EXPECT_LT(pieces.size(), 112u);  // 512 minus a prompt of 400-odd tokens
}

TEST(LlmEngine, RepeatedConversationsGiveTheSameGreedyReply) {
  // The state of a shared prompt beginning is reused between generations; the
  // reply must not depend on what was generated before.
  const auto& m = models();
  const auto first = ask("How do I filter water?");
  const auto second = ask("How do I repair a rope?");
  auto reply = [](LlmEngine& e, const schema::ChatMessages& msgs) {
    return joined(drain(e.stream_chat(msgs, with_limit(8, 0.0))));
  };
  LlmEngine fresh(test::engine_options());
  fresh.load_chat_model("plain", m.plain, 2048);
  const std::string expected_first = reply(fresh, first);
  fresh.unload();
  fresh.load_chat_model("plain", m.plain, 2048);
  const std::string expected_second = reply(fresh, second);
  ASSERT_FALSE(expected_first.empty());
  ASSERT_NE(expected_first, expected_second);

  LlmEngine e(test::engine_options());
  e.load_chat_model("plain", m.plain, 2048);
  EXPECT_EQ(reply(e, first), expected_first);
  EXPECT_EQ(reply(e, first), expected_first);
  EXPECT_EQ(reply(e, second), expected_second);
  {
    ChatStream s = e.stream_chat(first, with_limit(8, 0.0));
    s.next();  // abandoned after one piece
  }
  auto longer = first;
  longer.push_back({"assistant", expected_first});
  longer.push_back({"user", "And then?"});
  reply(e, longer);
  EXPECT_EQ(reply(e, first), expected_first);
}

TEST(LlmEngine, EmbeddingModelAsChatModelFailsTheReplyNotTheProcess) {
  LlmEngine e(test::engine_options());
  e.load_chat_model("nomic-embed-text-v1.5", models().embedding, 2048);
  EXPECT_EQ(e.active_model_id(), "nomic-embed-text-v1.5");
  EXPECT_THROW(drain(e.stream_chat(ask("hi"), with_limit(8))), std::runtime_error);
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

std::string words_text(int n, int offset = 0) {
  static const char* w[] = {"water", "fire", "shelter", "rope", "knot", "radio", "battery", "wound", "bandage", "storm"};
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(w[(i + offset) % 10]) + (i % 7 == 6 ? ". " : " ");
  return s;
}

// An engine made with these logs its prompts.
const EngineOptions kLogPrompts{.log_prompts = true};

// What the engine logged about the prompts of `run` (an engine of kLogPrompts).
struct PromptLog {
  size_t tokens = 0;
  size_t reused = 0;
  bool saved_state = false;
  std::string text;  // the formatted prompt as an event-JSON string
};

template <typename Fn>
std::vector<PromptLog> prompts_of(Fn&& run) {
  ::testing::internal::CaptureStderr();
  run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<PromptLog> out;
  static const std::regex line(R"(Prompt of (\d+) tokens, (\d+) reused( \(saved state\))?: (".*"))");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    out.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), (*it)[3].matched, (*it)[4]});
  }
  return out;
}

const std::string kSystem =
    "You are a careful assistant for survival, first aid and repairs. Answer in short steps and cite the "
    "material you were given.";

std::string greedy(LlmEngine& e, const schema::ChatMessages& m, const std::string& conversation, int n = 8) {
  return joined(drain(e.stream_chat(m, with_limit(n, 0.0), conversation)));
}

TEST(LlmEngine, FollowUpTurnComputesOnlyItsNewMessage) {
  LlmEngine e(kLogPrompts);
  e.load_chat_model("hello", models().hello, 4096);
  schema::ChatMessages turn = {{"system", kSystem}, {"user", "How do I boil water safely?"}};
  std::vector<PromptLog> logs = prompts_of([&] {
    for (int i = 0; i < 3; ++i) {
      turn.push_back({"assistant", greedy(e, turn, "a", 16)});
      turn.push_back({"user", "And then what?"});
    }
    greedy(e, turn, "a", 16);
  });
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].reused, 0u);
  for (size_t i = 1; i < logs.size(); ++i) {
    // The template's rendering of the last reply matches what was generated: only
    // the end of that reply, the new question and the assistant header are new.
    EXPECT_GE(logs[i].reused, logs[i - 1].tokens + 15) << i;
    EXPECT_LE(logs[i].tokens - logs[i].reused, 24u) << i;
    EXPECT_NE(logs[i].text.find("And then what?"), std::string::npos);
  }
}

TEST(LlmEngine, SlidingHistoryWindowReusesTheMessagesItKeeps) {
  const auto& m = models();
  auto history = [](int from, int to) {
    schema::ChatMessages h;
    for (int i = from; i <= to; ++i) {
      h.push_back({i % 2 ? "user" : "assistant", "Message " + std::to_string(i) + ": " + words_text(12, i)});
    }
    return h;
  };
  auto prompt = [&](int from, int to, const std::string& question) {
    schema::ChatMessages p = {{"system", kSystem}};
    for (auto& x : history(from, to)) p.push_back(x);
    p.push_back({"user", question});
    return p;
  };
  LlmEngine e(kLogPrompts);
  e.load_chat_model("plain", m.plain, 4096);
  const auto first = prompt(1, 10, "Message 11: " + words_text(12, 11));
  auto second = prompt(3, 11, "What next?");
  second.insert(second.end() - 1, {"assistant", "Message 12: " + words_text(12, 12)});
  const auto logs = prompts_of([&] {
    greedy(e, first, "a", 1);
    greedy(e, second, "a", 1);
  });
  ASSERT_EQ(logs.size(), 2u);
  // Messages 3 to 11 moved forward instead of being computed again; message 12,
  // the question and the headers around them are new.
  EXPECT_GT(logs[1].reused, logs[0].tokens / 2);
  EXPECT_LE(logs[1].tokens - logs[1].reused, 60u) << logs[1].tokens << " " << logs[1].reused << " " << logs[0].tokens;

  // The memory holds nothing stale afterwards: an unrelated prompt gets exactly the
  // reply a fresh engine gives it.
  const auto other = ask("How do I repair a rope?");
  LlmEngine fresh(test::engine_options());
  fresh.load_chat_model("plain", m.plain, 4096);
  EXPECT_EQ(greedy(e, other, "b"), greedy(fresh, other, "b"));
}

TEST(LlmEngine, AnotherConversationInBetweenCostsOnlyItsOwnPrompt) {
  const auto& m = models();
  for (const fs::path& file : {m.hello, m.plain}) {
    LlmEngine e(kLogPrompts);
    e.load_chat_model("m", file, 4096);
    schema::ChatMessages a = {{"system", kSystem}, {"user", "How do I purify water? " + words_text(40)}};
    const schema::ChatMessages b = {{"system", kSystem}, {"user", "How do I tie a knot? " + words_text(40, 3)}};
    std::string a2_reply;
    const auto logs = prompts_of([&] {
      a.push_back({"assistant", greedy(e, a, "a", 24)});
      a.push_back({"user", "Thanks. And after that?"});
      greedy(e, b, "b", 24);
      a2_reply = greedy(e, a, "a", 24);
    });
    ASSERT_EQ(logs.size(), 3u);
    // The other conversation shares the system prompt with the state in the context.
    EXPECT_GE(logs[1].reused, 20u) << file;
    EXPECT_FALSE(logs[1].saved_state);
    // The first one comes back from its saved state, not computed again.
    EXPECT_TRUE(logs[2].saved_state) << file;
    EXPECT_GE(logs[2].reused, logs[0].tokens) << file;
    // A restored state is the state: the reply is the one a fresh engine gives.
    LlmEngine fresh(test::engine_options());
    fresh.load_chat_model("m", file, 4096);
    EXPECT_EQ(a2_reply, greedy(fresh, a, "", 24)) << file;
  }
}

TEST(LlmEngine, AReplyLeftUnfinishedIsPutAsideWhenAnotherConversationComes) {
  LlmEngine e(kLogPrompts);
  e.load_chat_model("plain", models().plain, 4096);
  const schema::ChatMessages a = {{"system", kSystem}, {"user", "How do I purify water? " + words_text(40)}};
  const schema::ChatMessages b = {{"system", kSystem}, {"user", "How do I tie a knot? " + words_text(40, 3)}};
  std::string again;
  const auto logs = prompts_of([&] {
    {
      ChatStream left = e.stream_chat(a, with_limit(24, 0.0), "a");
      ASSERT_TRUE(left.next());
      ASSERT_TRUE(left.next());
    }
    greedy(e, b, "b", 24);
    again = greedy(e, a, "a", 24);
  });
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[2].saved_state);
  EXPECT_EQ(logs[2].reused, logs[2].tokens - 1);
  LlmEngine fresh(test::engine_options());
  fresh.load_chat_model("plain", models().plain, 4096);
  EXPECT_EQ(again, greedy(fresh, a, "", 24));
}

TEST(LlmEngine, EmbedsTextsAsUnitVectors) {
  LlmEngine e(test::engine_options());
  e.load_embedding_model(models().embedding);
  EXPECT_TRUE(e.embedding_ready());
  const auto v = e.embed({"How do I boil water?", "Tie a knot in the rope.", "How do I boil water?"});
  ASSERT_EQ(v.size(), 3u);
  for (const auto& x : v) {
    ASSERT_EQ(x.size(), 768u);
    EXPECT_NEAR(dot(x, x), 1.0, 1e-4);
  }
  EXPECT_LT(dot(v[0], v[1]), 0.999);
  for (size_t i = 0; i < 768; ++i) ASSERT_NEAR(v[0][i], v[2][i], 1e-5) << i;

  // Texts that share words lie nearer than texts that do not.
  const auto q = e.embed({"boil water safely", "safely boil clean water first", "radio battery storm"});
  EXPECT_GT(dot(q[0], q[1]), dot(q[0], q[2]));

  EXPECT_TRUE(e.embed({}).empty());
  const auto empty = e.embed({""});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_NEAR(dot(empty[0], empty[0]), 1.0, 1e-4);
}

TEST(LlmEngine, BatchedTextsEmbedLikeSingleOnes) {
  // Many texts of different lengths share decode calls; each must still get the
  // vector it gets alone, in its own place.
  LlmEngine e(test::engine_options());
  e.load_embedding_model(models().embedding);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(words_text(i % 3 == 0 ? 400 : 5 + i * 7, i));
  texts.push_back(words_text(3000));  // longer than the context: cut to fit
  const auto batched = e.embed(texts);
  ASSERT_EQ(batched.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto alone = e.embed({texts[i]});
    EXPECT_NEAR(dot(batched[i], alone[0]), 1.0, 1e-4) << i;
  }
}

TEST(LlmEngine, EmbeddingModelStaysWhenAnotherFailsToLoad) {
  const auto& m = models();
  LlmEngine e(test::engine_options());
  e.load_embedding_model(m.embedding);
  const auto before = e.embed({"water"});
  e.load_embedding_model(m.embedding);  // same path: nothing happens
  EXPECT_THROW(e.load_embedding_model(m.truncated), std::runtime_error);
  EXPECT_TRUE(e.embedding_ready());
  EXPECT_EQ(e.embed({"water"}), before);

  // The chat side does not touch it.
  e.load_chat_model("hello", m.hello, 1024);
  e.unload();
  EXPECT_TRUE(e.embedding_ready());
}

TEST(LlmEngine, ProcessWideEngineStartsEmpty) {
  EXPECT_EQ(&engine(), &engine());
  EXPECT_EQ(engine().active_model_id(), std::nullopt);
  EXPECT_FALSE(engine().embedding_ready());
}

}  // namespace
}  // namespace hm::llm
