#include "rag/prompt_fit.hpp"

#include <algorithm>

#include "rag/prompt.hpp"

namespace hm::rag {
namespace {

// Where the kept history may begin: at every user message, and past the end (none
// kept). Replies before the first user message leave with the first cut.
std::vector<size_t> history_cuts(const std::vector<schema::Message>& history) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < history.size(); ++i) {
    if (history[i].role == "user") cuts.push_back(i);
  }
  cuts.push_back(history.size());
  return cuts;
}

}  // namespace

size_t reply_room(size_t n_ctx, int max_tokens) {
  return std::min(static_cast<size_t>(std::max(max_tokens, 0)), n_ctx / 4);
}

FittedPrompt fit_prompt(const std::string& system_prompt, const std::vector<schema::Message>& history,
                        const std::string& question, const std::vector<schema::Source>& sources, size_t budget,
                        const CountTokens& count) {
  FittedPrompt out;
  const auto attempt = [&](size_t first_kept, size_t passages) {
    const std::vector<schema::Message> kept(history.begin() + static_cast<std::ptrdiff_t>(first_kept), history.end());
    out.sources.assign(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(passages));
    out.messages = build_messages(system_prompt, kept, question, out.sources);
    out.history_left_out = first_kept;
    out.passages_left_out = sources.size() - passages;
    out.tokens = count(out.messages);
    return out.tokens <= budget;
  };

  if (attempt(0, sources.size())) return out;
  // Whether anything can fit decides the rest: one count instead of every other.
  if (!attempt(history.size(), 0)) {
    out.fits = false;
    return out;
  }
  for (const size_t first_kept : history_cuts(history)) {
    if (attempt(first_kept, sources.size())) return out;
  }
  for (size_t passages = sources.size(); passages-- > 1;) {
    if (attempt(history.size(), passages)) return out;
  }
  attempt(history.size(), 0);
  return out;
}

}  // namespace hm::rag
