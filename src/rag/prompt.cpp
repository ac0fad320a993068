/*
 * Builds a turn's message list in nested steps: build_messages fixes the order, user_content picks
 * between the bare question and the wrapped one, and append_block writes each passage into the
 * string being built. Nothing is kept between calls.
 */
#include "rag/prompt.hpp"

#include <string_view>

namespace hm::rag {
namespace {

constexpr std::string_view kOpening =
    "Use the following reference material to answer the question. Cite the sources you use inline as [S1], "
    "[S2], etc. If the material is not relevant, say so and answer from general knowledge.\n\n"
    "--- Reference material ---\n";
constexpr std::string_view kClosing = "\n--- End reference material ---\n\nQuestion: ";
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";  // blank, U+2014, blank
constexpr std::string_view kBlockSeparator = "\n\n";

void append_block(std::string& out, const schema::Source& s) {
  out += '[';
  out += s.label;
  out += "] ";
  out += s.title;
  // An empty locator drops the dash as well, so the block's first line is "[S1] Title" with
  // nothing trailing.
  if (!s.locator.empty()) {
    out += kEmDash;
    out += s.locator;
  }
  out += '\n';
  out += s.snippet;
}

std::string user_content(const std::string& question, const std::vector<schema::Source>& sources) {
  if (sources.empty()) return question;
  std::string out(kOpening);
  for (size_t i = 0; i < sources.size(); ++i) {
    // Separators go only between blocks; the last one is followed by the line feed that kClosing
    // starts with.
    if (i > 0) out += kBlockSeparator;
    append_block(out, sources[i]);
  }
  out += kClosing;
  out += question;
  return out;
}

}  // namespace

schema::ChatMessages build_messages(const std::string& system_prompt, const std::vector<schema::Message>& history,
                                    const std::string& question, const std::vector<schema::Source>& sources) {
  schema::ChatMessages messages;
  // Two more than the history: the system message, added even when its text is empty, and the
  // question.
  messages.reserve(history.size() + 2);
  messages.push_back({"system", system_prompt});
  for (const auto& m : history) messages.push_back({m.role, m.content});
  messages.push_back({"user", user_content(question, sources)});
  return messages;
}

}  // namespace hm::rag
