#include "llm/utf8_pieces.hpp"

#include "text/utf8.hpp"

namespace hm::llm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string Utf8Pieces::push(std::string_view bytes) {
  std::string in = pending_;
  in.append(bytes);
  pending_.clear();

  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto step = text::utf8_step(in, i);
    if (step.valid) {
      out.append(in, i, step.length);
    } else if (step.truncated) {
      pending_ = in.substr(i);  // may still complete with the next token
      break;
    } else {
      out.append(kReplacement);  // one replacement for the whole broken subpart
    }
    i += step.length;
  }
  return out;
}

std::string Utf8Pieces::finish() {
  std::string out = pending_.empty() ? std::string() : std::string(kReplacement);
  pending_.clear();
  return out;
}

}  // namespace hm::llm
