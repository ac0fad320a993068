// The HTML snippet maker of ZIM search on arbitrary pages, with any length limit
// and first prefix; the prefix-by-prefix reading must give what reading the whole
// page gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "kb/zim_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 600);
  const size_t first_prefix = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::string html = in.ConsumeRemainingBytesAsString();
  const std::string by_prefix = hm::kb::detail::snippet(html, limit, first_prefix);
  const std::string whole = hm::kb::detail::snippet(html, limit, html.size() + 1);
  if (by_prefix != whole) std::abort();
  return 0;
}
