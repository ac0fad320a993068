#pragma once
// The inference engine: at most one resident chat model and one resident embedding
// model, both GGUF files run by llama.cpp.
//
// One engine lock serialises load, release, generation and embedding across both
// models; it goes to callers in the order they asked for it, and any thread may give
// it back. Holding it is an EngineTurn. A caller may wait for its turn (the methods
// without a turn argument do so themselves), or ask to be called when its turn comes,
// so that waiting need not hold a thread. A streamed reply holds the lock from its
// first pull (or from its creation, when given a turn) to its end.
// active_model_id() and embedding_ready() never wait for it.
//
// llama.cpp is set up on the first load, never before; its own log output is
// switched off. Sizes are checked before every llama.cpp call that would abort the
// process on a bad size, so a request can fail but never bring the service down.
// The engine owns the lock and what is resident; the models' own work is in
// chat_model.hpp and embed_model.hpp, llama.cpp's set-up in backend.hpp.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "llm/backend.hpp"
#include "llm/piece_sink.hpp"
#include "llm/turn_line.hpp"
#include "schemas/common.hpp"
#include "schemas/settings.hpp"

namespace hm::llm {

class ChatModel;
class EmbedModel;
class LlmEngine;

// The engine lock, held. Destroying it gives the engine to the next caller in line.
class EngineTurn {
 public:
  EngineTurn(EngineTurn&& other) noexcept;
  EngineTurn& operator=(EngineTurn&& other) noexcept;
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;
  ~EngineTurn();

 private:
  friend class LlmEngine;
  explicit EngineTurn(LlmEngine* engine) : engine_(engine) {}
  LlmEngine* engine_;
};

// The reply of one stream_chat call: pulled piece by piece, or pushed into a sink
// as it is generated. Not thread-safe: calls must not overlap, but may come from
// different threads.
class ChatStream {
 public:
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;
  // Ends the generation: no further token is computed, the lock is given back now.
  ~ChatStream();

  // The next non-empty piece of valid UTF-8 text, or nothing once the reply is over.
  // The first pull waits for the engine lock and reads the prompt. Throws hm::Error
  // on failure ("No chat model is loaded." of the conflict kind, a prompt longer
  // than the context of the invalid_input kind, an internal llama.cpp failure);
  // the lock is given back before the throw, and later pulls return nothing.
  std::optional<std::string> next();

  // The same reply pushed instead of pulled, at most once and instead of next():
  // waits for the engine lock as the first pull does and reads the prompt here,
  // then generates the rest on the model's decode thread, handing each piece to
  // `sink` there (llm/piece_sink.hpp), and returns. Throws as next() does when the
  // reply cannot begin; the lock is then given back and the sink hears nothing.
  // `sink` must outlive the generation (until finish(), or this stream's end).
  void generate(PieceSink& sink);
  // Once the sink has heard ended(): keeps the reply's state for the next turn,
  // gives the lock back, and throws the generation's failure, if any.
  void finish();

 private:
  friend class LlmEngine;
  struct State;
  explicit ChatStream(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

class LlmEngine {
 public:
  explicit LlmEngine(EngineOptions options = {});  // nothing resident, no llama.cpp call
  ~LlmEngine();
  LlmEngine(const LlmEngine&) = delete;
  LlmEngine& operator=(const LlmEngine&) = delete;

  // Waits until every earlier caller has had the engine, then holds it.
  EngineTurn take_turn();
  // The turn at once when nobody holds the engine or waits for it; nothing, and no
  // place in the line, otherwise.
  std::optional<EngineTurn> try_take_turn();
  // Joins the line without waiting: `granted` receives the turn once every earlier
  // caller has had the engine (at once, on this thread, when it is free; otherwise on
  // the thread that gives it back, so `granted` must return quickly: hand the turn to
  // another thread). The ticket names the request for cancel_turn().
  TurnLine::Ticket request_turn(std::function<void(EngineTurn)> granted);
  // Leaves the line: true when the request was still waiting (`granted` will never
  // be called), false when its turn had come already.
  bool cancel_turn(TurnLine::Ticket ticket);
  // Callers waiting in the line now, not counting the one that holds the engine.
  size_t waiting_for_turn() const;

  // The catalog id of the resident chat model; never waits for the engine lock.
  // Absent while no chat model is resident, including during and after a failed
  // load of another id.
  std::optional<std::string> active_model_id() const;
  // Whether an embedding model is resident; never waits for the engine lock.
  bool embedding_ready() const;
  // What the caller said of the resident embedding model's file when it was loaded
  // (its fingerprint), "" when none is resident; never waits for the engine lock.
  // It describes the model as loaded, even after the file has been replaced.
  std::string embedding_fingerprint() const;

  // Makes the file at `path` the resident chat model under `model_id` with a
  // context of `n_ctx` tokens. Does nothing when `model_id` is already resident
  // (whatever `path` and `n_ctx`). Otherwise the resident chat model is released
  // first, so a failed load (hm::Error as ChatModel::load says: a damaged_file
  // one for a file that cannot be loaded) leaves none resident.
  void load_chat_model(const std::string& model_id, const std::filesystem::path& path, int n_ctx);

  // Releases the resident chat model, if any. The embedding model stays.
  void unload();
  // Releases the resident chat model only when it is `model_id`; the test and the
  // release are one step under the engine lock, so a load of another model in
  // between is never undone. Returns whether a model was released.
  bool unload_if_active(const std::string& model_id);

  // The reply to `messages`, with the prompt formatted by the model's own chat
  // template (ChatML when it has none that llama.cpp knows). Nothing happens until
  // the first pull. Tokens are sampled as make_sampler (llm/sampling.hpp) says for
  // settings.temperature. Stops at an end-of-generation
  // token, after settings.max_tokens tokens, or when the context is full.
  // `conversation` names the conversation of `messages` ("" for none); what the
  // engine keeps of earlier prompts, and of other conversations, is reused as
  // llm/chat_model.hpp tells.
  ChatStream stream_chat(schema::ChatMessages messages, schema::Settings settings, std::string conversation = {});
  // The same under a turn already held, which the stream keeps until its end.
  ChatStream stream_chat(EngineTurn turn, schema::ChatMessages messages, schema::Settings settings,
                         std::string conversation = {});

  // The resident chat model's context length in tokens; nothing when none is resident.
  std::optional<size_t> chat_context_length(const EngineTurn& turn) const;
  // Tokens of the prompt that stream_chat would read for `messages`, or a number of
  // at least the context length for a prompt that surely exceeds it. Throws
  // hm::Error: "No chat model is loaded." (conflict) when none is resident, or the
  // failure to format or tokenize the prompt.
  size_t count_prompt_tokens(const EngineTurn& turn, const schema::ChatMessages& messages);

  // Makes the file at `path` the resident embedding model (context, batch and
  // micro-batch 2048 tokens, the model's own pooling), remembering `fingerprint`
  // with it. Does nothing when it was loaded from `path` already. A failed load
  // keeps the previous one resident (hm::Error as EmbedModel::load says).
  void load_embedding_model(const std::filesystem::path& path, std::string fingerprint = {});
  void load_embedding_model(const EngineTurn& turn, const std::filesystem::path& path, std::string fingerprint = {});

  // One L2-normalised vector per text, in order. Texts longer than the model's
  // context are cut to fit; the texts of one call share as few llama.cpp batches
  // as fit. Throws hm::Error: "No embedding model is loaded." (conflict) when none
  // is resident, an internal one on a llama.cpp failure.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts);
  std::vector<std::vector<float>> embed(const EngineTurn& turn, const std::vector<std::string>& texts);

 private:
  friend class ChatStream;
  friend struct ChatStream::State;
  friend class EngineTurn;

  void set_active_id(std::optional<std::string> id) EXCLUDES(id_mu_);
  void release_chat();  // caller holds the turn
  void check_turn(const EngineTurn& turn) const;

  // Set once at construction.
  const EngineOptions options_;

  // The engine lock: a line rather than a mutex, so that callers are served in order,
  // may wait without a thread, and a stream may give it back on another thread than
  // the one that took it.
  TurnLine line_;
  // Guarded by line_ (held as an EngineTurn, which the annotations cannot name):
  std::unique_ptr<ChatModel> chat_;
  std::unique_ptr<EmbedModel> embed_;
  std::optional<std::filesystem::path> embed_path_;

  // Written only with the turn held; read by anyone without it.
  mutable port::Mutex id_mu_;
  std::optional<std::string> chat_model_id_ GUARDED_BY(id_mu_);
  std::string embed_fingerprint_ GUARDED_BY(id_mu_);
  std::atomic<bool> embed_ready_{false};
};

// The process's engine, created empty on first use with the options of the
// environment (config::read_config()).
LlmEngine& engine();

}  // namespace hm::llm
