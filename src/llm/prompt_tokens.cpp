#include "llm/prompt_tokens.hpp"

#include <algorithm>
#include <climits>

#include "llm/tokens.hpp"

namespace hm::llm {
namespace {

// Beyond this many special tokens, finding their spellings in every prompt would
// cost more than it saves.
constexpr int32_t kMaxSpecialTokens = 4096;
// Pieces kept; a long session's pieces are dropped all at once when it is reached.
constexpr size_t kMaxKnownPieces = 256;

constexpr auto kSpecial = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
constexpr auto kStrips = LLAMA_TOKEN_ATTR_LSTRIP | LLAMA_TOKEN_ATTR_RSTRIP;

}  // namespace

PromptTokens::PromptTokens(const llama_vocab* vocab) : vocab_(vocab) {
  const auto type = llama_vocab_type(vocab);
  if (type != LLAMA_VOCAB_TYPE_SPM && type != LLAMA_VOCAB_TYPE_BPE) return;
  if (llama_vocab_get_add_eos(vocab) || llama_vocab_get_add_sep(vocab)) return;
  const int32_t n = llama_vocab_n_tokens(vocab);
  for (llama_token t = 0; t < n; ++t) {
    const auto attr = llama_vocab_get_attr(vocab, t);
    if (!(attr & kSpecial)) continue;
    const char* spelling = llama_vocab_get_text(vocab, t);
    if ((attr & kStrips) || !spelling || !*spelling) return;
    special_.push_back({spelling, (attr & LLAMA_TOKEN_ATTR_CONTROL) != 0});
    if (special_.size() > static_cast<size_t>(kMaxSpecialTokens)) return;
  }
  reuse_ = std::ranges::any_of(special_, &Special::control);
}

std::vector<size_t> PromptTokens::cuts(std::string_view text) const {
  // inside[i]: position i falls strictly within a special spelling, which llama.cpp
  // may read as its token.
  std::vector<char> inside(text.size() + 1, 0);
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> controls;
  for (const auto& s : special_) {
    const size_t len = s.spelling.size();
    for (size_t at = text.find(s.spelling); at != std::string_view::npos; at = text.find(s.spelling, at + 1)) {
      std::fill(inside.begin() + static_cast<std::ptrdiff_t>(at + 1),
                inside.begin() + static_cast<std::ptrdiff_t>(at + len), 1);
      if (s.control && at + len < text.size()) controls.push_back({at, at + len});
    }
  }
  std::vector<size_t> out;
  for (const auto& c : controls) {
    if (!inside[c.begin] && !inside[c.end]) out.push_back(c.end);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const std::vector<llama_token>& PromptTokens::piece(std::string_view text, bool first) {
  std::string key;
  key.reserve(text.size() + 1);
  key.push_back(first ? 'B' : '-');
  key.append(text);
  auto it = known_.find(key);
  if (it != known_.end()) return it->second;
  std::vector<llama_token> tokens =
      first ? llm::tokenize(vocab_, std::string(text), true) : tokenize_continuation(vocab_, text);
  if (known_.size() >= kMaxKnownPieces) known_.clear();
  return known_.emplace(std::move(key), std::move(tokens)).first->second;
}

std::vector<llama_token> PromptTokens::tokenize(const std::string& text) {
  if (!reuse_ || text.size() > static_cast<size_t>(INT32_MAX / 2)) return llm::tokenize(vocab_, text, true);
  const std::vector<size_t> at = cuts(text);
  std::vector<llama_token> out;
  size_t begin = 0;
  for (size_t i = 0; i <= at.size(); ++i) {
    const size_t end = i < at.size() ? at[i] : text.size();
    const auto& tokens = piece(std::string_view(text).substr(begin, end - begin), begin == 0);
    // A piece before a cut ends with the control token read there; anything else
    // means the cut was not where llama.cpp cuts, and the whole text decides.
    if (i < at.size() && (tokens.empty() || !llama_vocab_is_control(vocab_, tokens.back()))) {
      return llm::tokenize(vocab_, text, true);
    }
    out.insert(out.end(), tokens.begin(), tokens.end());
    begin = end;
  }
  return out;
}

}  // namespace hm::llm
