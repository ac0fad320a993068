/*
 * Puts the resident models behind one line of turns. A call either takes a turn for its own
 * duration or is handed one, which is checked before a model is touched. A streamed reply keeps
 * its turn inside ChatStream::State across calls, from begin() until release(), so the model it
 * reads cannot be swapped meanwhile. The chat id and the embedding fingerprint are copied under
 * the separate id_mu_, and readiness is an atomic, so asking for them never waits behind a load or
 * a generation.
 */
#include "llm/engine.hpp"

#include <stdexcept>
#include <utility>

#include "base/error.hpp"
#include "config.hpp"
#include "llm/backend.hpp"
#include "llm/chat_model.hpp"
#include "llm/embed_model.hpp"

namespace hm::llm {
namespace fs = std::filesystem;

// The source is left with a null engine_, so its destructor releases nothing and the line is given
// back once per turn.
EngineTurn::EngineTurn(EngineTurn&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}

EngineTurn& EngineTurn::operator=(EngineTurn&& other) noexcept {
  // Without this test a self-assignment would release the line and still keep engine_, to release
  // it a second time later.
  if (this != &other) {
    if (engine_) engine_->line_.release();
    engine_ = std::exchange(other.engine_, nullptr);
  }
  return *this;
}

EngineTurn::~EngineTurn() {
  if (engine_) engine_->line_.release();
}

LlmEngine::LlmEngine(EngineOptions options) : options_(options) {}
// Defined here, where ChatModel and EmbedModel are complete types, as their unique_ptr members
// need for deletion.
LlmEngine::~LlmEngine() = default;

std::optional<std::string> LlmEngine::active_model_id() const {
  port::MutexLock g(id_mu_);
  return chat_model_id_;
}

bool LlmEngine::embedding_ready() const { return embed_ready_.load(); }

std::string LlmEngine::embedding_fingerprint() const {
  port::MutexLock g(id_mu_);
  return embed_fingerprint_;
}

EngineTurn LlmEngine::take_turn() {
  line_.take();
  return EngineTurn(this);
}

std::optional<EngineTurn> LlmEngine::try_take_turn() {
  if (!line_.try_take()) return std::nullopt;
  return EngineTurn(this);
}

TurnLine::Ticket LlmEngine::request_turn(std::function<void(EngineTurn)> granted) {
  // The turn is built only at the moment of the grant. If `granted` lets it go out of scope, its
  // destructor passes the engine on.
  return line_.request([this, granted = std::move(granted)] { granted(EngineTurn(this)); });
}

bool LlmEngine::cancel_turn(TurnLine::Ticket ticket) { return line_.cancel(ticket); }

size_t LlmEngine::waiting_for_turn() const { return line_.waiting(); }

void LlmEngine::check_turn(const EngineTurn& turn) const {
  // A moved-from turn holds a null engine_, so it is refused here just like a turn of another
  // engine.
  if (turn.engine_ != this) throw std::logic_error("the engine used without its turn");
}

void LlmEngine::set_active_id(std::optional<std::string> id) {
  port::MutexLock g(id_mu_);
  chat_model_id_ = std::move(id);
}

void LlmEngine::release_chat() {
  // The id goes first, so that no reader is told of a model that is already being destroyed.
  set_active_id(std::nullopt);
  chat_.reset();
}

void LlmEngine::load_chat_model(const std::string& model_id, const fs::path& path, int n_ctx) {
  const auto turn = take_turn();
  if (chat_ && active_model_id() == model_id) return;
  // Released before the new file is read, so two chat models are never held at once. A context
  // length refused below therefore also leaves none resident.
  release_chat();
  engine_log()->info("Loading chat model {} (n_ctx={})", model_id, n_ctx);
  if (n_ctx <= 0) throw std::invalid_argument("The context length must be positive.");
  chat_ = ChatModel::load(path, n_ctx, options_);
  set_active_id(model_id);
}

void LlmEngine::unload() {
  const auto turn = take_turn();
  release_chat();
}

bool LlmEngine::unload_if_active(const std::string& model_id) {
  const auto turn = take_turn();
  if (!chat_ || active_model_id() != model_id) return false;
  release_chat();
  return true;
}

void LlmEngine::load_embedding_model(const fs::path& path, std::string fingerprint) {
  // The temporary turn lives until the end of the full expression, hence throughout the call it is
  // passed to.
  load_embedding_model(take_turn(), path, std::move(fingerprint));
}

void LlmEngine::load_embedding_model(const EngineTurn& turn, const fs::path& path, std::string fingerprint) {
  check_turn(turn);
  // The same path keeps the earlier fingerprint; the one passed now is dropped.
  if (embed_ && embed_path_ == path) return;
  engine_log()->info("Loading embedding model from {}", path.string());
  embed_ = EmbedModel::load(path, options_);  // the old model is released only now
  embed_path_ = path;
  {
    port::MutexLock g(id_mu_);
    embed_fingerprint_ = std::move(fingerprint);
  }
  // Set after the fingerprint, so a reader that sees true for the first load also finds its
  // fingerprint. It stays true while a later model replaces this one.
  embed_ready_.store(true);
}

std::vector<std::vector<float>> LlmEngine::embed(const std::vector<std::string>& texts) {
  return embed(take_turn(), texts);
}

std::vector<std::vector<float>> LlmEngine::embed(const EngineTurn& turn, const std::vector<std::string>& texts) {
  check_turn(turn);
  if (!embed_) throw Error::conflict("No embedding model is loaded.");
  return embed_->embed(texts);
}

std::optional<size_t> LlmEngine::chat_context_length(const EngineTurn& turn) const {
  check_turn(turn);
  if (!chat_) return std::nullopt;
  return chat_->context_length();
}

size_t LlmEngine::count_prompt_tokens(const EngineTurn& turn, const schema::ChatMessages& messages) {
  check_turn(turn);
  if (!chat_) throw Error::conflict("No chat model is loaded.");
  return chat_->count_prompt(messages);
}

// ---- streamed generation -------------------------------------------------------------

struct ChatStream::State {
  LlmEngine* engine = nullptr;
  schema::ChatMessages messages;
  schema::Settings settings;
  std::string conversation;

  bool started = false;
  bool done = false;
  std::optional<EngineTurn> turn;
  std::unique_ptr<ChatReply> reply;  // while the turn is held

  ~State() { release(); }

  void release() {
    // The reply works on the engine's chat model, so it must be gone before the turn lets another
    // caller release that model.
    reply.reset();
    turn.reset();
  }

  void begin() {
    // A turn handed to stream_chat is used as it is; taking a second one here would wait for
    // itself forever.
    if (!turn) turn.emplace(engine->take_turn());
    // Tested only with the turn held, because the model may have been unloaded between the
    // stream's creation and its first pull.
    if (!engine->chat_) throw Error::conflict("No chat model is loaded.");
    reply = std::make_unique<ChatReply>(*engine->chat_, messages, settings, conversation);
  }

  std::optional<std::string> step() {
    // The piece is taken before over() is asked: the pull that ends the reply can still carry
    // text. It is returned after the engine has been given back, and the next pull gives nothing.
    auto piece = reply->next();
    if (reply->over()) {
      done = true;
      release();
    }
    return piece;
  }
};

ChatStream::ChatStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;
ChatStream::~ChatStream() = default;

std::optional<std::string> ChatStream::next() {
  // s_ is null in a stream that has been moved from.
  if (!s_ || s_->done) return std::nullopt;
  try {
    if (!s_->started) {
      s_->started = true;
      s_->begin();
    }
    return s_->step();
  } catch (...) {
    // Whatever failed, the engine goes back before the failure reaches the caller.
    s_->done = true;
    s_->release();
    throw;
  }
}

void ChatStream::generate(PieceSink& sink) {
  // `started` is also set by next(), so a stream that has been pulled cannot be pushed afterwards.
  if (!s_ || s_->started) throw std::logic_error("a chat stream generated twice");
  s_->started = true;
  try {
    s_->begin();
    // On success the turn and the reply stay in the state, since the decode thread may still be
    // using them; finish() or the stream's destruction lets them go.
    s_->reply->generate(sink);
  } catch (...) {
    // As in next(): the engine goes back first.
    s_->done = true;
    s_->release();
    throw;
  }
}

void ChatStream::finish() {
  if (!s_ || s_->done) return;
  // Set first, so that a repeated finish() or a later next() returns without touching the reply,
  // even when the call below throws.
  s_->done = true;
  try {
    s_->reply->finish();
  } catch (...) {
    // As in next(): the engine goes back first.
    s_->release();
    throw;
  }
  s_->release();
}

ChatStream LlmEngine::stream_chat(EngineTurn turn, schema::ChatMessages messages, schema::Settings settings,
                                  std::string conversation) {
  check_turn(turn);
  auto stream = stream_chat(std::move(messages), std::move(settings), std::move(conversation));
  // From here the state owns the turn, so a stream dropped without a single pull still gives the
  // engine back.
  stream.s_->turn.emplace(std::move(turn));
  return stream;
}

ChatStream LlmEngine::stream_chat(schema::ChatMessages messages, schema::Settings settings,
                                  std::string conversation) {
  auto s = std::make_unique<ChatStream::State>();
  s->engine = this;
  s->messages = std::move(messages);
  s->settings = std::move(settings);
  s->conversation = std::move(conversation);
  return ChatStream(std::move(s));
}

LlmEngine& engine() {
  // Never destroyed: llama.cpp's own globals may be gone by the time static
  // destructors would run.
  static LlmEngine* const e = new LlmEngine(EngineOptions::from(config::read_config()));
  return *e;
}

}  // namespace hm::llm
