#pragma once
// Fitting a chat turn into the model's context.
//
// A conversation outgrows the context: its history and the passages of the question
// together may need more tokens than the model holds. fit_prompt keeps the prompt of
// build_messages (rag/prompt.hpp) when it fits, and otherwise leaves out, in this
// order, the oldest history messages and then passages from the end of the list,
// until it fits. A history message leaves with the replies that follow it, so the
// history never starts with a reply. The system prompt and the question are never
// cut; when they alone do not fit, the result says so.
//
// Leaving out the oldest messages shifts the rest of the history forwards; the
// engine reuses a run of its evaluated history at its new place (llm/chat_model.hpp),
// so a follow-up still computes only what is new.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "schemas/common.hpp"
#include "schemas/conversation.hpp"

namespace hm::rag {

// Tokens the model reads for a message list, after its chat template. May answer
// any count above the budget for a list that surely exceeds it.
using CountTokens = std::function<size_t(const schema::ChatMessages&)>;

// Tokens kept free for the reply in a context of `n_ctx`: the reply's token limit,
// but no more than a quarter of the context.
size_t reply_room(size_t n_ctx, int max_tokens);

struct FittedPrompt {
  schema::ChatMessages messages;
  std::vector<schema::Source> sources;  // those in the prompt: the first of the given ones
  size_t history_left_out = 0;          // the oldest messages of the history
  size_t passages_left_out = 0;         // the last of the given sources
  size_t tokens = 0;                    // what `count` said of `messages`
  // False when the system prompt and the question alone exceed the budget; the
  // messages are then those two alone.
  bool fits = true;
};

// The prompt of build_messages(system_prompt, history, question, sources), with as
// little left out as makes `count` of it at most `budget`. A prompt that fits is
// counted once and returned as build_messages makes it.
FittedPrompt fit_prompt(const std::string& system_prompt, const std::vector<schema::Message>& history,
                        const std::string& question, const std::vector<schema::Source>& sources, size_t budget,
                        const CountTokens& count);

}  // namespace hm::rag
