#pragma once
// Answers that need the engine: they wait in the engine's line without holding a
// worker thread, in the order the requests joined it, and a client that leaves
// while its answer waits gives up its place.
#include <functional>

#include "http/reply.hpp"
#include "llm/engine.hpp"

namespace hm::api {

// An answer that joins `engine`'s line now, on the caller's thread (so that answers
// made one after the other are served in that order, however soon each reaches
// its connection), and, once its turn has come, is computed by `answer` on a
// worker while holding the turn. `answer` may keep the turn (a stream that
// generates) or let it go when it returns.
http::Reply with_engine_turn(llm::LlmEngine& engine, std::function<http::Reply(llm::EngineTurn)> answer);

}  // namespace hm::api
