// The ZIM cluster reader on arbitrary archive bytes, with any cache budget: it reads
// the header, the pointer lists, directory entries, cluster offset tables and zstd
// streams of a file it did not write, so it must refuse anything inconsistent
// without reading out of bounds, and answer the same when asked twice.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "kb/zim_content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The integers come from the end, so that a seed archive keeps its start.
  FuzzedDataProvider in(data, size);
  const size_t budget = in.ConsumeIntegralInRange<size_t>(0, 1 << 20);
  const uint32_t far_index = in.ConsumeIntegral<uint32_t>();
  const std::string archive = in.ConsumeRemainingBytesAsString();

  static const std::string path = "/dev/shm/hm-zim-content-fuzz-" + std::to_string(getpid()) + ".zim";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  hm::kb::ZimContentReader reader(path, budget);
  for (uint32_t index = 0; index < 16; ++index) {
    const auto first = reader.read(index);
    if (first && reader.read(index) != first) std::abort();
  }
  reader.read(far_index);
  return 0;
}
