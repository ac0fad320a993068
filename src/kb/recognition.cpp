/*
 * Joins the languages with '+' between them; no languages give an empty string.
 */
#include "kb/recognition.hpp"

namespace hm::kb {

std::string Recognition::language_list() const {
  std::string list;
  for (const auto& language : languages) {
    if (!list.empty()) list += '+';
    list += language;
  }
  return list;
}

}  // namespace hm::kb
