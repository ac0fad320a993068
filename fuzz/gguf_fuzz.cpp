// The checks a GGUF file passes before llama.cpp sees it, on arbitrary files: a
// damaged or hostile model file may be refused (std::runtime_error), never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "llm/gguf_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/hm-fuzz-gguf-" + std::to_string(getpid()) + ".gguf";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    hm::llm::check_gguf(path);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
