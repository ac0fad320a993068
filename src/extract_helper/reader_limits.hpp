#pragma once
// The bounds that the document readers of the extraction helper keep, so that a
// hostile file fails as a whole instead of taking the helper's memory or time: what
// one ZIP member may inflate to, what a whole archive may inflate to, how large a
// web page may be, and how deep elements may nest.
#include <cstddef>
#include <stdexcept>

namespace hm::kb {

// A real member (a chapter, a content part) is a few MiB at most.
inline constexpr size_t kMaxMemberBytes = size_t{64} << 20;
// What all the members read from one archive may inflate to together, unless the
// service asks for another bound (a book's: ExtractLimits::book_inflation).
inline constexpr size_t kMaxArchiveBytes = size_t{512} << 20;
// A saved web page, read whole.
inline constexpr size_t kMaxPageBytes = size_t{64} << 20;
// Open elements at once, in XML and in HTML; real documents stay below a hundred.
inline constexpr size_t kMaxNesting = 1000;

// A document that goes beyond one of the bounds above: the whole document fails,
// not one of its sections.
class LimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hm::kb
