#pragma once
// The `chat` route family (tag "chat"): POST /api/chat "Stream a chat reply".
//
// Before the stream: 409 "No model is loaded" without a resident chat model, 400
// "Message is empty" for white-space content, 500 when the database fails. The
// user's message is stored (in a new conversation when none is named) before the
// chat waits for the engine, in line with every other chat; a client that leaves
// while waiting gives up its place, and its message stays stored.
//
// The prompt is fitted into the loaded model's context (rag/prompt_fit.hpp): the
// oldest history and then the last passages leave it when the whole does not fit
// beside the reply's room, and `done` and the stored reply carry exactly the
// passages that stayed. A question too long even alone ends in an error event that
// says what to do.
//
// The stream (schema::ChatEvent): {"type": "start", "conversation_id"}, one
// {"type": "token", "content"} per generated piece, then {"type": "done",
// "message_id", "sources"} once the reply is stored, or {"type": "error", "error"}
// when generation failed (nothing more is stored). A client that goes away ends the
// generation at once and leaves no reply stored. Logs as "hollowmere_ai.api.chat".
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// Stored messages of the conversation that go into the prompt, at most.
inline constexpr int kMaxHistory = 10;

void register_chat(http::Router& router, const Services& services);

}  // namespace hm::api
