/*
 * Reads a model file's metadata and turns values that would make llama.cpp abort the process into
 * damaged_file errors, which a caller can catch. The architecture name is needed first, because it
 * is the prefix of the layer, expert and rope keys looked up after it. Apart from that name, an
 * absent key passes.
 */
#include "llm/gguf_check.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <gguf.h>

#include "base/error.hpp"
#include "port/environment.hpp"

namespace hm::llm {
namespace fs = std::filesystem;
namespace {

// llama.cpp limits that it enforces by aborting the process (see its hparams).
constexpr int64_t kMaxLayers = 512;
constexpr int64_t kMaxExperts = 1024;

// Widens any integer type to int64_t. A missing key and a key of another type both give nothing,
// so a caller that must tell them apart has to look the key up itself. The type is switched on
// first because gguf's getters abort when asked for the wrong one.
std::optional<int64_t> gguf_int(const gguf_context* g, const std::string& key) {
  const int64_t id = gguf_find_key(g, key.c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(g, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(g, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(g, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(g, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
    // Clamped, since a plain cast could turn a huge count negative: 2^63 becomes INT64_MAX and
    // still fails an upper limit.
    case GGUF_TYPE_UINT64: return static_cast<int64_t>(std::min<uint64_t>(gguf_get_val_u64(g, id), INT64_MAX));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
    default: return std::nullopt;  // arrays and the rest: llama.cpp checks those itself
  }
}

}  // namespace

void check_gguf(const fs::path& path) {
  std::error_code ec;
  // ggml takes paths as UTF-8 on every platform.
  const std::string name = port::path_to_utf8(path);
  // With `ec` a file system error gives false instead of throwing, so it ends in this message too.
  if (!fs::is_regular_file(path, ec)) throw Error::damaged_file("Model file not found: " + name);
  // no_alloc with no ggml context: the tensor data is not loaded.
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(name.c_str(), params);
  if (!g) throw Error::damaged_file("Not a valid GGUF model file: " + name);
  // Frees the context on each way out, including the throws of fail().
  std::unique_ptr<gguf_context, decltype(&gguf_free)> guard(g, gguf_free);
  auto fail = [&](const std::string& why) {
    throw Error::damaged_file("Unusable GGUF model file " + name + ": " + why);
  };

  const int64_t arch_id = gguf_find_key(g, "general.architecture");
  if (arch_id < 0 || gguf_get_kv_type(g, arch_id) != GGUF_TYPE_STRING) fail("no architecture");
  const std::string arch = gguf_get_val_str(g, arch_id);

  const auto layers = gguf_int(g, arch + ".block_count");
  // 1 to 512 pass; 0 and 513 fail.
  if (layers && (*layers <= 0 || *layers > kMaxLayers)) fail("block count out of range");

  const int64_t experts = gguf_int(g, arch + ".expert_count").value_or(0);
  const int64_t used = gguf_int(g, arch + ".expert_used_count").value_or(0);
  const int64_t groups = gguf_int(g, arch + ".expert_group_count").value_or(0);
  // Without an expert count `experts` is 0, so any positive used count fails here. With 8 experts,
  // 8 used pass and 9 fail.
  if (experts < 0 || experts > kMaxExperts || used < 0 || used > experts || groups < 0) fail("bad expert counts");
  // value_or(0) hides whether the used count was absent or zero, so the key is looked up again: 8
  // experts without the key pass, with an explicit 0 they fail.
  if (experts > 0 && gguf_find_key(g, (arch + ".expert_used_count").c_str()) >= 0 && used == 0) {
    fail("bad expert counts");
  }
  if (experts == 0 && groups != 0) fail("bad expert counts");
  // Groups must stay below the experts: of 8 experts, 7 groups pass and 8 fail.
  if (experts > 0 && groups >= experts) fail("bad expert counts");

  // A token spelled twice aborts the vocabulary load.
  const int64_t tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
  if (tokens >= 0 && gguf_get_kv_type(g, tokens) == GGUF_TYPE_ARRAY &&
      gguf_get_arr_type(g, tokens) == GGUF_TYPE_STRING) {
    const size_t n = gguf_get_arr_n(g, tokens);
    std::unordered_set<std::string> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string word = gguf_get_arr_str(g, tokens, i);
      // The index keeps several empty tokens apart: those at 3 and 7 become [EMPTY_3] and
      // [EMPTY_7]. A token literally spelled [EMPTY_3] would still collide with the first.
      if (word.empty()) word = "[EMPTY_" + std::to_string(i) + "]";  // as llama.cpp names them
      if (!seen.insert(std::move(word)).second) fail("a token appears twice in the vocabulary");
    }
  }

  const int64_t scaling = gguf_find_key(g, (arch + ".rope.scaling.type").c_str());
  if (scaling >= 0) {
    // The type is tested before the read, as gguf_get_val_str aborts on a value that is no string.
    if (gguf_get_kv_type(g, scaling) != GGUF_TYPE_STRING) fail("bad rope scaling type");
    const std::string s = gguf_get_val_str(g, scaling);
    if (s != "none" && s != "linear" && s != "yarn" && s != "longrope") fail("unknown rope scaling type " + s);
  }
}

}  // namespace hm::llm
