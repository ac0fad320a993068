#include "api/chat.hpp"

#include <exception>
#include <future>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/engine_turn.hpp"
#include "base/error.hpp"
#include "config.hpp"
#include "rag/prompt.hpp"
#include "rag/prompt_fit.hpp"
#include "rag/retriever.hpp"
#include "schemas/chat.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hm::api {
namespace {

using http::Reply;
using http::Request;
using http::verb;

constexpr size_t kTitleChars = 48;

constexpr std::string_view kChatOrder =
    "One start, then one token per piece of the reply, then done once the reply is stored, or error when the "
    "generation failed; a stream cut short without either means the reply was not stored.";

std::shared_ptr<spdlog::logger> log() {
  static const auto l = config::get_logger("hollowmere_ai.api.chat");
  return l;
}

std::string title_of(std::string_view trimmed) {
  size_t i = 0;
  for (size_t n = 0; n < kTitleChars && i < trimmed.size(); ++n) i += text::utf8_step(trimmed, i).length;
  return std::string(trimmed.substr(0, i));
}

// The chat events of one request. Begun into its channel, it puts `start` there
// (unless sent already), reads the prompt, and leaves the generation to fill the
// channel from the model's decode thread, one `token` per piece; once the
// generation has ended, the channel pulls the rest (next(), on a worker): the reply
// stored and `done`, or the failure's `error`. Destroying it early (the client went
// away) ends the generation and frees the engine; nothing is stored then.
class ChatEvents : public http::EventSource, private llm::PieceSink {
 public:
  ChatEvents(const Services& services, std::string conversation_id, std::vector<schema::Source> sources,
             llm::ChatStream generation)
      : services_(services),
        conversation_id_(std::move(conversation_id)),
        sources_(std::move(sources)),
        generation_(std::move(generation)) {}
  // A chat whose generation failed before it began: `start`, then the error of
  // `failure`.
  ChatEvents(const Services& services, std::string conversation_id, std::exception_ptr failure)
      : services_(services), conversation_id_(std::move(conversation_id)), first_failure_(std::move(failure)) {}
  // The generation stops before the members it puts into go.
  ~ChatEvents() override { generation_.reset(); }

  // The stream's `start` went out already, before the chat waited for the engine.
  void started_already() { phase_ = Phase::tokens; }

  // Once, with the engine's turn in the generation, before the channel is read: the
  // prompt is read here, and a failure to begin is kept for the first pull.
  void begin(http::EventChannel& channel) {
    filler_.emplace(channel.fill());
    if (phase_ == Phase::start) filler_->put(*next());
    if (generation_) {
      try {
        generation_->generate(*this);
        return;  // the generation's end says done()
      } catch (...) {
        // Any failure to begin, kept to be told in the stream's error event.
        first_failure_ = std::current_exception();
      }
    }
    filler_->done();
  }

  std::optional<boost::json::object> next() override {
    switch (phase_) {
      case Phase::start:
        phase_ = Phase::tokens;
        return schema::record_to_json(schema::ChatStart{.conversation_id = conversation_id_});
      case Phase::tokens:
        return finish_reply();
      case Phase::over:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Phase { start, tokens, over };

  // On the decode thread.
  bool piece(std::string text) override {
    ++pieces_;
    reply_ += text;
    if (!filler_->put(schema::record_to_json(schema::ChatToken{.content = std::move(text)}))) return false;
    // The first piece reaches the client before the next decode takes the cores:
    // that wait is the one people see.
    return pieces_ > 1 || filler_->flush();
  }
  void ended() override { filler_->done(); }

  // Pulled once the generation has ended: the reply stored and `done`, or the
  // failure's `error`.
  std::optional<boost::json::object> finish_reply() {
    try {
      if (first_failure_) std::rethrow_exception(std::exchange(first_failure_, nullptr));
      generation_->finish();
    } catch (const std::exception& e) {
      return fail(e.what(), config::with_trace("Chat generation failed", e));
    } catch (...) {
      // Whatever failed, the client hears that the reply did.
      return fail("", "Chat generation failed: unknown failure");
    }
    // The generation has ended and given the engine back. A failure to store is
    // not an event: it ends the stream (the server logs it).
    phase_ = Phase::over;
    generation_.reset();
    const auto stored = services_.chats.add_message(conversation_id_, "assistant", reply_, sources_);
    services_.chats.touch_conversation(conversation_id_, services_.engine.active_model_id());
    return schema::record_to_json(schema::ChatDone{.message_id = stored.message_id, .sources = std::move(sources_)});
  }

  boost::json::object fail(std::string message, const std::string& logged) {
    phase_ = Phase::over;
    generation_.reset();
    log()->error(logged);
    return schema::record_to_json(schema::ChatError{.error = std::move(message)});
  }

  const Services services_;
  Phase phase_ = Phase::start;
  std::string conversation_id_;
  std::vector<schema::Source> sources_;
  std::optional<http::EventChannel::Filler> filler_;
  // The generation's while it runs: the text sent, and the pieces counted.
  std::string reply_;
  int pieces_ = 0;
  std::exception_ptr first_failure_;  // of the generation's start
  std::optional<llm::ChatStream> generation_;  // holds the engine until it ends
};

// The stream of `events`: begun, so that the prompt is read and the generation
// started on this thread, before the stream goes to its connection.
std::shared_ptr<http::EventChannel> stream_of(std::shared_ptr<ChatEvents> events) {
  auto channel = std::make_shared<http::EventChannel>(events);
  events->begin(*channel);
  return channel;
}

// Chats are served in the order their questions were stored: storing a question
// and joining the engine's line are one step, which one chat at a time takes. A
// semaphore, not a mutex, because a chat that gets the engine at once ends the
// step on the thread that stores its question.
class StoreOrder {
 public:
  class Pass {
   public:
    explicit Pass(std::binary_semaphore& s) : s_(&s) { s_->acquire(); }
    Pass(Pass&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() { leave(); }
    void leave() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    std::binary_semaphore* s_;
  };

  Pass enter() { return Pass(free_); }

 private:
  std::binary_semaphore free_{1};
};

struct Question {
  std::string conversation_id;
  std::string content;
  schema::Settings settings;
  std::vector<schema::Message> history;
};

std::string too_long(size_t tokens, size_t room, size_t n_ctx) {
  return "The prompt is too long for the model's context (" + std::to_string(tokens) + " tokens, and " +
         std::to_string(room) + " kept for the reply; the context holds " + std::to_string(n_ctx) +
         "). Send a shorter question, or raise the context length in the settings (it applies when the model is "
         "next loaded).";
}

// The prompt of the question, fitted into the resident chat model's context. Left
// as it is when no chat model is resident or it cannot be counted: the generation
// then fails as it would have. A question that cannot fit even alone gives the
// invalid_input failure that its reply reports instead.
std::variant<rag::FittedPrompt, Error> fit_to_context(const Services& services, const llm::EngineTurn& turn,
                                                      const Question& q, std::vector<schema::Source> sources) {
  auto& engine = services.engine;
  const auto unfitted = [&] {
    rag::FittedPrompt all;
    all.messages = rag::build_messages(q.settings.system_prompt, q.history, q.content, sources);
    all.sources = std::move(sources);
    return all;
  };
  const auto n_ctx = engine.chat_context_length(turn);
  if (!n_ctx) return unfitted();
  const size_t room = rag::reply_room(*n_ctx, q.settings.max_tokens);
  const size_t budget = *n_ctx - room;
  rag::FittedPrompt fitted;
  try {
    fitted = rag::fit_prompt(q.settings.system_prompt, q.history, q.content, sources, budget,
                             [&](const schema::ChatMessages& m) { return engine.count_prompt_tokens(turn, m); });
  } catch (const std::exception&) {
    return unfitted();
  }
  if (fitted.history_left_out > 0 || fitted.passages_left_out > 0 || !fitted.fits) {
    log()->info(
        "Prompt fitted to the context: {} of {} history messages and {} of {} passages left out; {} tokens, {} "
        "kept for the reply, the context holds {}",
        fitted.history_left_out, q.history.size(), fitted.passages_left_out, sources.size(), fitted.tokens, room,
        *n_ctx);
  }
  if (!fitted.fits) return Error::invalid_input(too_long(fitted.tokens, room, *n_ctx));
  return fitted;
}

// Retrieval may embed the question and generation needs the model: both happen
// under the engine's turn.
std::shared_ptr<ChatEvents> begin_reply(const Services& services, llm::EngineTurn turn, const Question& q) {
  auto sources = rag::retrieve(services.index, services.zims, services.embedding(&turn), q.content, q.settings);
  auto fit = fit_to_context(services, turn, q, std::move(sources));
  if (const auto* refused = std::get_if<Error>(&fit)) {
    return std::make_shared<ChatEvents>(services, q.conversation_id, std::make_exception_ptr(*refused));
  }
  auto& fitted = std::get<rag::FittedPrompt>(fit);
  auto generation =
      services.engine.stream_chat(std::move(turn), std::move(fitted.messages), q.settings, q.conversation_id);
  return std::make_shared<ChatEvents>(services, q.conversation_id, std::move(fitted.sources), std::move(generation));
}

Reply chat(const Services& services, StoreOrder& order, Request& request) {
  const auto& body = request.body_as<schema::ChatRequest>();
  auto& engine = services.engine;
  if (!engine.active_model_id()) throw Error::conflict("No model is loaded");
  const std::string_view trimmed = text::trim_white_space(body.content);
  if (trimmed.empty()) throw Error::invalid_input("Message is empty");

  auto& chats = services.chats;
  std::optional<schema::Conversation> conversation;
  if (body.conversation_id && !body.conversation_id->empty()) {
    conversation = chats.get_conversation(*body.conversation_id);
  }
  // A new conversation is stored before the question, and before the settings and
  // the history are read: a failed read leaves it stored.
  std::optional<schema::Conversation> fresh;
  if (!conversation) {
    conversation = fresh = db::ChatStore::new_conversation(title_of(trimmed), engine.active_model_id());
  }
  Question q{conversation->conversation_id, body.content, {}, {}};
  try {
    q.settings = chats.get_settings();
    if (!fresh) q.history = chats.get_messages(q.conversation_id);
  } catch (...) {
    // Whatever failed, the new conversation is stored before the failure goes on.
    if (fresh) chats.store_conversation(*fresh);
    throw;
  }
  if (q.history.size() > static_cast<size_t>(kMaxHistory)) {
    q.history.erase(q.history.begin(), q.history.end() - kMaxHistory);
  }
  const auto store = [&chats, fresh, cid = q.conversation_id, content = q.content] {
    if (fresh) chats.store_conversation(*fresh);
    chats.add_message(cid, "user", content);
  };

  auto pass = order.enter();
  auto turn = engine.try_take_turn();
  if (!turn) {
    // The engine is busy: the question is stored and the chat joins the line; its
    // client hears `start` at once, then the chat waits without holding a worker.
    store();
    const std::string cid = q.conversation_id;
    auto waiting = with_engine_turn(engine, [services, q = std::move(q)](llm::EngineTurn granted) {
      std::shared_ptr<ChatEvents> events;
      try {
        events = begin_reply(services, std::move(granted), q);
      } catch (const std::exception&) {
        events = std::make_shared<ChatEvents>(services, q.conversation_id, std::current_exception());
      }
      events->started_already();
      return Reply::stream(stream_of(std::move(events)));
    });
    pass.leave();
    waiting.opening.push_back(schema::record_to_json(schema::ChatStart{.conversation_id = cid}));
    return waiting;
  }
  // The engine is free: the question is stored on another thread while this one reads
  // the prompt. Nothing is sent before both are done, so a failed store fails the
  // request before any event, and its failure is the one reported.
  auto stored = std::async(std::launch::async, [&store, pass = std::move(pass)]() mutable {
    try {
      store();
    } catch (...) {
      // Whatever failed, the next chat may store its question.
      pass.leave();
      throw;
    }
    pass.leave();
  });
  std::shared_ptr<http::EventChannel> stream;
  try {
    stream = stream_of(begin_reply(services, std::move(*turn), q));
  } catch (...) {
    // Whatever failed, the store on the other thread ends first (its failure,
    // if any, is the one reported).
    stored.get();
    throw;
  }
  stored.get();
  return Reply::stream(std::move(stream));
}

}  // namespace

void register_chat(http::Router& router, const Services& services) {
  auto order = std::make_shared<StoreOrder>();
  router.add(verb::post, "/api/chat", "Stream a chat reply", "chat")
      .body<schema::ChatRequest>()
      .streams<schema::ChatEvent>(kChatOrder)
      .blocking([services, order](Request& request) { return chat(services, *order, request); });
}

}  // namespace hm::api
