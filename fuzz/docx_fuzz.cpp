// The Word document reader on arbitrary files: ZIP container, inflate limit,
// namespace-aware XML with declarations refused. It may refuse a file (throw
// std::runtime_error), never crash or hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "extract_helper/docx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path, as the extraction helper does.
  static const std::string path = "/dev/shm/hm-fuzz-docx-" + std::to_string(getpid()) + ".docx";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    hm::kb::extract_docx(path);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
