#include "text/ascii.hpp"

namespace hm::text {

std::string lower(std::string_view s) {
  std::string out(s);
  // Not std::tolower: its answer depends on the C locale.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return s.substr(s.size());
  const size_t end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

}  // namespace hm::text
