#pragma once
// The checks a GGUF file passes before llama.cpp reads it. llama.cpp answers a few
// out-of-range header values by aborting the whole process instead of failing the
// load; a damaged or hostile model file must only fail the load. Every model load
// runs these checks first.
#include <filesystem>

namespace hm::llm {

// Reads the header of the file at `path` (never its tensor data) and throws
// hm::Error of the damaged_file kind naming what is wrong: "Model file not found:
// <path>" (nothing there, or no regular file), "Not a valid GGUF model file:
// <path>", or "Unusable GGUF model file <path>: <why>" (no architecture, block or
// expert counts out of range, a token spelled twice in the vocabulary, an unknown
// rope scaling type). Returns when the file may be loaded.
void check_gguf(const std::filesystem::path& path);

}  // namespace hm::llm
