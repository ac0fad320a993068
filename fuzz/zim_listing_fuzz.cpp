// The edition resolution of ZIM downloads on arbitrary pinned addresses and
// listings: the dated-name split, and the scanner fed in pieces of any size, which
// must find what a scan of the whole listing finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "kb/zim_resolve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string url = in.ConsumeRandomLengthString(200);
  auto dated = hm::kb::detail::dated_name(url);
  const std::string stem = dated ? dated->stem : in.ConsumeRandomLengthString(40);

  hm::kb::EditionScanner scanner(stem);
  std::string whole;
  while (in.remaining_bytes() > 0) {
    std::string piece = in.ConsumeRandomLengthString(4096);
    whole += piece;
    scanner.feed(piece);
  }
  if (scanner.newest() != hm::kb::detail::newest_edition(whole, stem)) std::abort();
  if (const auto& date = scanner.newest(); date && date->size() != 7) std::abort();
  return 0;
}
