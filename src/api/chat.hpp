#pragma once
// The `chat` route family (tag "chat"): POST /api/chat "Stream a chat reply".
//
// The handler, on a worker thread and before the first byte of the answer:
// refuses with 409 "No model is loaded" when no chat model is resident, then with
// 400 "Message is empty" when the content is only white space; finds the
// conversation or creates one (titled with the first 48 characters of the trimmed
// content, under the resident model's id); reads the settings and the last 10
// stored messages; stores the user's message as received. It then waits for the
// engine in line with every other chat, without holding a worker, and in its turn
// retrieves passages for the message and builds the message list. A database
// failure in these steps answers 500. Chats are served in the order they joined the
// line, however long it is; a client that leaves while waiting gives up its place
// (its message stays stored).
//
// The answer is an event stream: {"type": "start", "conversation_id"}, one
// {"type": "token", "content"} per generated piece, then either
// {"type": "done", "message_id", "sources"} after the reply has been stored and the
// conversation touched, or {"type": "error", "error"} when generation failed
// (logged as "Chat generation failed"; nothing more is stored). When storing the
// reply or the touch fails (the conversation was deleted meanwhile) the stream ends
// without either. A client that goes away ends the generation at once and leaves
// no reply stored. Logs as "hollowmere_ai.api.chat".
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// Stored messages of the conversation that go into the prompt, at most.
inline constexpr int kMaxHistory = 10;

void register_chat(http::Router& router, const Services& services);

}  // namespace hm::api
