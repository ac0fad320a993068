/*
 * Orders paths by their first differing component, comparing names without case first and by exact
 * code units only on a tie.
 */
#include "port/path_order.hpp"

#include <windows.h>

namespace hm::port {
namespace {

int compare_names(const std::wstring& a, const std::wstring& b) {
  const int blind = ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
  if (blind != CSTR_EQUAL) return blind == CSTR_LESS_THAN ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool path_before(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (const int c = compare_names(i->native(), j->native()); c != 0) return c < 0;
  }
  // All shared components are equal here, so a proper prefix comes first: "a" before "a\b", and
  // equal paths give false.
  return i == a.end() && j != b.end();
}

}  // namespace hm::port
