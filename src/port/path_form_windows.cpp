#include "port/path_form.hpp"

#include <string>

#include "port/win32_text.hpp"

namespace hm::port {
namespace {

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::filesystem::path normal_path(std::string_view text) {
  const std::wstring given = win32::widen(text);
  if (given.starts_with(L"\\\\?\\")) return given;
  std::wstring out;
  size_t i = 0;
  if (given.size() >= 2 && separator(given[0]) && separator(given[1])) {
    out = L"\\\\";  // a server: its name and share follow as the first components
  } else if (given.size() >= 2 && drive_letter(given[0]) && given[1] == L':') {
    out = given.substr(0, 2);
    i = 2;
    // "C:\x" is rooted; "C:x" stays relative to that drive's working folder.
    if (i < given.size() && separator(given[i])) out += L'\\';
  } else if (!given.empty() && separator(given[0])) {
    out = L"\\";
  }
  const size_t root = out.size();
  while (i < given.size()) {
    size_t j = i;
    while (j < given.size() && !separator(given[j])) ++j;
    const std::wstring_view part(given.data() + i, j - i);
    if (!part.empty() && part != L".") {
      if (out.size() > root) out += L'\\';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? std::filesystem::path(L".") : std::filesystem::path(out);
}

}  // namespace hm::port
