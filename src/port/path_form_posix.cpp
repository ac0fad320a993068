/*
 * Rebuilds a path from the parts between slashes, skipping empty ones and ".", so "/a//./b/"
 * becomes "/a/b" and "./" becomes ".".
 */
#include "port/path_form.hpp"

#include <string>

namespace hm::port {

std::filesystem::path normal_path(std::string_view text) {
  if (text.empty()) return ".";
  std::string out = text.front() == '/' ? "/" : "";
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      // The root already ends in a slash and gets no second one.
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

}  // namespace hm::port
