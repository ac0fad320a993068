#include "api/chat.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/engine_turn.hpp"
#include "config.hpp"
#include "rag/prompt.hpp"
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

std::shared_ptr<spdlog::logger> log() {
  static const auto l = config::get_logger("hollowmere_ai.api.chat");
  return l;
}

std::string title_of(std::string_view trimmed) {
  size_t i = 0;
  for (size_t n = 0; n < kTitleChars && i < trimmed.size(); ++n) i += text::utf8_step(trimmed, i).length;
  return std::string(trimmed.substr(0, i));
}

// The chat events of one request, produced one pull at a time on worker threads.
// Destroying it early (the client went away) ends the generation and frees the
// engine; nothing is stored then.
class ChatEvents : public http::EventSource {
 public:
  ChatEvents(const Services& services, std::string conversation_id, std::vector<schema::Source> sources,
             llm::ChatStream generation)
      : services_(services),
        conversation_id_(std::move(conversation_id)),
        sources_(std::move(sources)),
        generation_(std::move(generation)) {}

  std::optional<boost::json::object> next() override {
    switch (phase_) {
      case Phase::start:
        phase_ = Phase::tokens;
        return boost::json::object{{"type", "start"}, {"conversation_id", conversation_id_}};
      case Phase::tokens:
        return next_piece();
      case Phase::over:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Phase { start, tokens, over };

  std::optional<boost::json::object> next_piece() {
    std::optional<std::string> piece;
    try {
      piece = generation_->next();
    } catch (const std::exception& e) {
      return fail(e.what(), config::with_trace("Chat generation failed", e));
    } catch (...) {
      return fail("", "Chat generation failed: unknown failure");
    }
    if (piece) {
      reply_ += *piece;
      return boost::json::object{{"type", "token"}, {"content", std::move(*piece)}};
    }
    // The generation has ended and given the engine back. A failure to store is
    // not an event: it ends the stream (the server logs it).
    phase_ = Phase::over;
    generation_.reset();
    const auto stored = services_.chats.add_message(conversation_id_, "assistant", reply_, sources_);
    services_.chats.touch_conversation(conversation_id_, services_.engine.active_model_id());
    return boost::json::object{{"type", "done"},
                               {"message_id", stored.message_id},
                               {"sources", schema::to_json(sources_)}};
  }

  boost::json::object fail(std::string message, const std::string& logged) {
    phase_ = Phase::over;
    generation_.reset();
    log()->error(logged);
    return boost::json::object{{"type", "error"}, {"error", std::move(message)}};
  }

  const Services services_;
  Phase phase_ = Phase::start;
  std::string conversation_id_;
  std::vector<schema::Source> sources_;
  std::optional<llm::ChatStream> generation_;  // holds the engine until it ends
  std::string reply_;
};

Reply chat(const Services& services, Request& request) {
  const auto& body = request.body_as<schema::ChatRequest>();
  auto& engine = services.engine;
  if (!engine.active_model_id()) throw http::HttpError(409, "No model is loaded");
  const std::string_view trimmed = text::trim_white_space(body.content);
  if (trimmed.empty()) throw http::HttpError(400, "Message is empty");

  auto& chats = services.chats;
  std::optional<schema::Conversation> conversation;
  if (body.conversation_id && !body.conversation_id->empty()) {
    conversation = chats.get_conversation(*body.conversation_id);
  }
  if (!conversation) conversation = chats.create_conversation(title_of(trimmed), engine.active_model_id());
  const std::string cid = conversation->conversation_id;

  auto settings = chats.get_settings();
  auto history = chats.get_messages(cid);
  if (history.size() > static_cast<size_t>(kMaxHistory)) {
    history.erase(history.begin(), history.end() - kMaxHistory);
  }
  chats.add_message(cid, "user", body.content);
  // Retrieval may embed the question and generation needs the model: both happen in
  // the engine's turn, which the chat waits for in line without holding a worker.
  return with_engine_turn(engine, [services, cid, content = body.content, settings = std::move(settings),
                                   history = std::move(history)](llm::EngineTurn turn) {
    auto sources = rag::retrieve(services.index, services.zims, services.embedding(&turn), content, settings);
    auto messages = rag::build_messages(settings.system_prompt, history, content, sources);
    auto generation = services.engine.stream_chat(std::move(turn), std::move(messages), settings, cid);
    return Reply::stream(std::make_shared<ChatEvents>(services, cid, std::move(sources), std::move(generation)));
  });
}

}  // namespace

void register_chat(http::Router& router, const Services& services) {
  router.add(verb::post, "/api/chat", "Stream a chat reply", "chat")
      .body<schema::ChatRequest>()
      .streams()
      .blocking([services](Request& request) { return chat(services, request); });
}

}  // namespace hm::api
