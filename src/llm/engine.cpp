#include "llm/engine.hpp"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include <ggml-backend.h>
#include <gguf.h>
#include <llama.h>

#include "config.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "llm/utf8_pieces.hpp"

namespace hm::llm {
namespace fs = std::filesystem;

namespace {

// Embedding context: one batch of 2048 tokens, cut into at most this many texts.
// Mean pooling needs the sequence count to divide the micro-batch.
constexpr uint32_t EMBED_CTX = 2048;
constexpr uint32_t EMBED_SEQ_MAX = 64;
static_assert(EMBED_CTX % EMBED_SEQ_MAX == 0);
// Text read per token of an embedding's limit (see embed()).
constexpr size_t EMBED_BYTES_PER_TOKEN = 32;

// Chat context: prompt pieces per llama_decode call.
constexpr uint32_t CHAT_BATCH = 512;

// Sampling when the temperature is above 0.
constexpr int32_t TOP_K = 40;
constexpr float TOP_P = 0.95f;
constexpr float MIN_P = 0.05f;

// llama.cpp limits that it enforces by aborting the process (see its hparams).
constexpr int64_t MAX_LAYERS = 512;
constexpr int64_t MAX_EXPERTS = 1024;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = config::get_logger("hollowmere_ai.llm.engine");
  return l;
}

// llama.cpp prints nothing; the last error line of each thread is kept so that a
// failed load can say why, and a load counts the layers placed on each device.
thread_local std::string t_last_error;
thread_local std::map<std::string, int> t_layers_by_device;

void count_layer(std::string_view line) {
  static constexpr std::string_view kAssigned = "assigned to device ";
  const auto at = line.find(kAssigned);
  if (line.find("load_tensors: layer") == std::string_view::npos || at == std::string_view::npos) return;
  const auto name = line.substr(at + kAssigned.size());
  ++t_layers_by_device[std::string(name.substr(0, name.find(',')))];
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  if (level == GGML_LOG_LEVEL_DEBUG) count_layer(text);
  if (level != GGML_LOG_LEVEL_ERROR) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) t_last_error = std::move(line);
}

// ggml's back-ends (a CPU one per instruction-set level, and GPU ones) are modules
// that live beside libggml itself, wherever the dynamic loader found it: the
// dependency cache in a development build, lib/ in an installed tree. Only that
// directory is searched, never the working directory.
std::string backend_module_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ggml_backend_load_all_from_path), &info) == 0 || !info.dli_fname)
    return {};
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

void ensure_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    const std::string dir = backend_module_dir();
    if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
    llama_backend_init();
    std::string devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      if (!devices.empty()) devices += ", ";
      devices += std::string(ggml_backend_dev_name(dev)) + " (" + ggml_backend_dev_description(dev) + ")";
    }
    logger()->info("Inference devices: {}", devices.empty() ? "none" : devices);
  });
}

// "25 layers on Vulkan0, 1 on CPU", from the placement llama.cpp reported.
std::string layer_placement() {
  std::string out;
  for (const auto& [device, layers] : t_layers_by_device) {
    out += out.empty() ? std::to_string(layers) + (layers == 1 ? " layer on " : " layers on ")
                       : ", " + std::to_string(layers) + " on ";
    out += device;
  }
  return out.empty() ? "no layers reported" : out;
}

// The engine lock, held for one scope.
class Hold {
 public:
  explicit Hold(std::binary_semaphore& s) : s_(s) { s_.acquire(); }
  ~Hold() { s_.release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::binary_semaphore& s_;
};

// Physical cores available to this process: hyper-threads of one core share its
// arithmetic units, so more threads than cores only slow matrix work down.
int physical_cores() {
  static const int n = [] {
    std::set<std::pair<std::string, std::string>> cores;
    int logical = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        ++logical;
        const std::string topo = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package, core;
        std::ifstream(topo + "physical_package_id") >> package;
        std::ifstream(topo + "core_id") >> core;
        if (core.empty()) core = "cpu" + std::to_string(cpu);  // unknown: count it alone
        cores.emplace(package, core);
      }
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    if (logical > 0) return logical;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

std::string last_error_or(std::string_view fallback) {
  std::string e = std::exchange(t_last_error, {});
  return e.empty() ? std::string(fallback) : e;
}

// ---- checks before handing a file to llama.cpp --------------------------------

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
    case GGUF_TYPE_UINT64: return static_cast<int64_t>(std::min<uint64_t>(gguf_get_val_u64(g, id), INT64_MAX));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
    default: return std::nullopt;  // arrays and the rest: llama.cpp checks those itself
  }
}

// llama.cpp aborts the whole process (instead of failing the load) on a few
// out-of-range header values; a damaged or hostile file must only fail the load.
void check_gguf(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Model file not found: " + path.string());
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  if (!g) throw std::runtime_error("Not a valid GGUF model file: " + path.string());
  std::unique_ptr<gguf_context, decltype(&gguf_free)> guard(g, gguf_free);
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("Unusable GGUF model file " + path.string() + ": " + why);
  };

  const int64_t arch_id = gguf_find_key(g, "general.architecture");
  if (arch_id < 0 || gguf_get_kv_type(g, arch_id) != GGUF_TYPE_STRING) fail("no architecture");
  const std::string arch = gguf_get_val_str(g, arch_id);

  const auto layers = gguf_int(g, arch + ".block_count");
  if (layers && (*layers <= 0 || *layers > MAX_LAYERS)) fail("block count out of range");

  const int64_t experts = gguf_int(g, arch + ".expert_count").value_or(0);
  const int64_t used = gguf_int(g, arch + ".expert_used_count").value_or(0);
  const int64_t groups = gguf_int(g, arch + ".expert_group_count").value_or(0);
  if (experts < 0 || experts > MAX_EXPERTS || used < 0 || used > experts || groups < 0) fail("bad expert counts");
  if (experts > 0 && gguf_find_key(g, (arch + ".expert_used_count").c_str()) >= 0 && used == 0) {
    fail("bad expert counts");
  }
  if (experts == 0 && groups != 0) fail("bad expert counts");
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
      if (word.empty()) word = "[EMPTY_" + std::to_string(i) + "]";  // as llama.cpp names them
      if (!seen.insert(std::move(word)).second) fail("a token appears twice in the vocabulary");
    }
  }

  const int64_t scaling = gguf_find_key(g, (arch + ".rope.scaling.type").c_str());
  if (scaling >= 0) {
    if (gguf_get_kv_type(g, scaling) != GGUF_TYPE_STRING) fail("bad rope scaling type");
    const std::string s = gguf_get_val_str(g, scaling);
    if (s != "none" && s != "linear" && s != "yarn" && s != "longrope") fail("unknown rope scaling type " + s);
  }
}

llama_model* load_model(const fs::path& path) {
  check_gguf(path);
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = _n_gpu_layers();
  t_last_error.clear();
  t_layers_by_device.clear();
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  if (!model) {
    throw std::runtime_error("Failed to load model from " + path.string() + ": " +
                             last_error_or("llama.cpp could not read the file"));
  }
  logger()->info("Model layers (GPU layers setting {}): {}", params.n_gpu_layers, layer_placement());
  return model;
}

// ---- text in and out ------------------------------------------------------------

// Whether tokenizing with add_special is safe: llama.cpp aborts when the
// vocabulary asks for a start or end token that it does not have.
bool can_add_special(const llama_vocab* vocab) {
  const bool bos = llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL;
  const bool eos = llama_vocab_eos(vocab) != LLAMA_TOKEN_NULL;
  const bool sep = llama_vocab_sep(vocab) != LLAMA_TOKEN_NULL;
  if (llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_WPM) return bos && sep;
  if (llama_vocab_get_add_bos(vocab) && !bos) return false;
  if (llama_vocab_get_add_eos(vocab) && !eos) return false;
  if (llama_vocab_get_add_sep(vocab) && !sep) return false;
  return true;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) throw std::runtime_error("Text is too long to tokenize.");
  const bool add_special = can_add_special(vocab);
  const auto len = static_cast<int32_t>(text.size());
  int32_t n = llama_tokenize(vocab, text.data(), len, nullptr, 0, add_special, parse_special);
  if (n == INT32_MIN) throw std::runtime_error("Text is too long to tokenize.");
  if (n == 0) return {};
  std::vector<llama_token> tokens(static_cast<size_t>(n < 0 ? -n : n));
  n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), add_special,
                     parse_special);
  if (n < 0) throw std::runtime_error("Tokenization failed.");
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

// The bytes of a token as text; control tokens (end of turn ...) give nothing.
std::string token_bytes(const llama_vocab* vocab, llama_token t) {
  char buf[128];
  int32_t n = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, t, s.data(), static_cast<int32_t>(s.size()), 0, false);
  s.resize(static_cast<size_t>(std::max<int32_t>(n, 0)));
  return s;
}

// The longest text any token stands for (control tokens included).
size_t longest_piece(const llama_vocab* vocab) {
  size_t longest = 0;
  std::string buf(256, '\0');
  const int32_t n = llama_vocab_n_tokens(vocab);
  for (llama_token t = 0; t < n; ++t) {
    int32_t len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
    if (len < 0) {
      buf.resize(static_cast<size_t>(-len));
      len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
    }
    longest = std::max(longest, static_cast<size_t>(std::max<int32_t>(len, 0)));
  }
  return longest;
}

// At most `max_bytes` of `text`, cut at a character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> apply_template(const char* tmpl, const std::vector<llama_chat_message>& chat) {
  const int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, out.data(), n);
  return out;
}

// The prompt in the model's own chat format; ChatML when the model names none or
// one that llama.cpp does not know.
std::string format_prompt(const std::optional<std::string>& tmpl, const schema::ChatMessages& messages) {
  std::vector<std::string> texts;
  texts.reserve(messages.size() * 2);
  for (const auto& m : messages) {
    texts.push_back(json::sanitize_utf8(m.role));
    texts.push_back(json::sanitize_utf8(m.content));
  }
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  for (size_t i = 0; i < texts.size(); i += 2) chat.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  if (tmpl) {
    if (auto p = apply_template(tmpl->c_str(), chat)) return *p;
  }
  if (auto p = apply_template("chatml", chat)) return *p;
  throw std::runtime_error("The chat prompt could not be formatted.");
}

class Batch {
 public:
  explicit Batch(int32_t capacity) : b_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) { b_.n_tokens = 0; }
  ~Batch() { llama_batch_free(b_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { b_.n_tokens = 0; }
  void add(llama_token t, llama_pos pos, llama_seq_id seq, bool output) {
    if (b_.n_tokens >= capacity_) throw std::logic_error("batch overflow");
    const int32_t i = b_.n_tokens++;
    b_.token[i] = t;
    b_.pos[i] = pos;
    b_.n_seq_id[i] = 1;
    b_.seq_id[i][0] = seq;
    b_.logits[i] = output;
  }
  int32_t size() const { return b_.n_tokens; }
  const llama_batch& get() const { return b_; }

 private:
  llama_batch b_;
  int32_t capacity_;
};

void decode_or_throw(llama_context* ctx, const Batch& batch, std::string_view what) {
  t_last_error.clear();
  const int32_t rc = llama_decode(ctx, batch.get());
  if (rc != 0) {
    throw std::runtime_error(std::string(what) + " failed (llama_decode returned " + std::to_string(rc) + "): " +
                             last_error_or("no details"));
  }
}

// ---- reusing model state between generations --------------------------------------

// A follow-up turn repeats most of the previous prompt, but once the history window
// slides its oldest messages drop out, so the rest of the history no longer starts
// where it did. A run of cached tokens at least this long that reappears in the new
// prompt is moved to its new place (the memory shifts its positions) instead of
// being computed again, as llama.cpp's own server does with its cache reuse.
constexpr size_t MIN_MOVED_RUN = 32;
// Model states of other conversations kept aside in host memory, so that a turn of
// another conversation in between costs only its own prompt. Their tokens together
// stay within one context, so the memory they take is at most one more context's.
constexpr size_t MAX_SAVED_STATES = 4;
// Shorter states are cheaper to compute again than to keep.
constexpr size_t MIN_SAVED_TOKENS = 64;

constexpr std::string_view LOG_PROMPTS_ENV = "BRACKEN_LOG_PROMPTS";

bool log_prompts() {
  const char* v = std::getenv(std::string(LOG_PROMPTS_ENV).c_str());
  return v && std::string_view(v) == "1";
}

// How a new prompt reuses a cached token sequence: their common beginning, then
// runs of the cache moved to earlier positions. Every prompt token but the last may
// be reused; the last is always computed, for its logits.
struct Reuse {
  struct Move {
    size_t from = 0;  // first cache position of the run
    size_t to = 0;    // its position in the prompt (never after `from`)
    size_t n = 0;
  };
  size_t keep = 0;
  std::vector<Move> moves;
  size_t reused = 0;  // prompt tokens whose state is there: keep + every moved run
};

Reuse plan_reuse(const std::vector<llama_token>& cache, const std::vector<llama_token>& prompt, bool can_move) {
  Reuse r;
  if (prompt.empty()) return r;
  const size_t limit = prompt.size() - 1;
  while (r.keep < cache.size() && r.keep < limit && cache[r.keep] == prompt[r.keep]) ++r.keep;
  size_t hc = r.keep;  // cache head
  size_t hp = r.keep;  // prompt head
  // New tokens can only be added after the last reused one, so cache runs can fill
  // the prompt only without a gap: skip cache tokens until the prompt goes on.
  while (can_move && hc < cache.size() && hp < limit) {
    size_t n = 0;
    while (hc + n < cache.size() && hp + n < limit && cache[hc + n] == prompt[hp + n]) ++n;
    if (n >= MIN_MOVED_RUN) {
      r.moves.push_back({hc, hp, n});
      hc += n;
      hp += n;
    } else {
      ++hc;
    }
  }
  r.reused = hp;
  return r;
}

// Makes sequence 0 of `mem` hold exactly the reused prompt tokens at their prompt
// positions. False when the memory refused a step (its state is then unknown).
bool apply_reuse(llama_memory_t mem, const Reuse& r) {
  auto pos = [](size_t p) { return static_cast<llama_pos>(p); };
  size_t head = r.keep;
  for (const auto& m : r.moves) {
    if (!llama_memory_seq_rm(mem, 0, pos(head), pos(m.from))) return false;
    llama_memory_seq_add(mem, 0, pos(m.from), pos(m.from + m.n), pos(m.to) - pos(m.from));
    head = m.to + m.n;
  }
  if (!llama_memory_seq_rm(mem, 0, pos(head), -1)) return false;
  if (head == 0) return llama_memory_seq_pos_max(mem, 0) < 0;
  // A sliding-window memory may have dropped the beginning already.
  return llama_memory_seq_pos_min(mem, 0) == 0 && llama_memory_seq_pos_max(mem, 0) == pos(head) - 1;
}

}  // namespace

void _check_gguf(const fs::path& path) { check_gguf(path); }

int _n_gpu_layers() {
  const char* v = std::getenv(std::string(GPU_LAYERS_ENV).c_str());
  if (!v) return -1;
  const long long n = config::parse_int_or(v, -1);
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// ---- resident models --------------------------------------------------------------

struct LlmEngine::ChatModel {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  std::optional<std::string> tmpl;
  // For a vocabulary whose tokens spell the text exactly (SentencePiece, BPE), a
  // prompt of more than n_ctx times its longest piece cannot fit; 0 otherwise.
  size_t longest_piece = 0;
  // Tokens whose state sits in the context's memory (sequence 0), so that the
  // next prompt only computes what it does not share with them, and the
  // conversation they belong to ("" for none).
  std::vector<llama_token> cached;
  std::string conversation;
  // States of other conversations, most recently used first.
  struct Saved {
    std::string conversation;
    std::vector<llama_token> tokens;
    std::vector<uint8_t> state;
  };
  std::list<Saved> saved;

  ~ChatModel() {
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }

  void forget() {
    cached.clear();
    if (auto* mem = llama_get_memory(ctx)) llama_memory_clear(mem, true);
  }

  // Keeps the state in the context aside under its conversation, in place of an
  // older one of the same conversation.
  void save_live() {
    if (conversation.empty()) return;
    saved.remove_if([&](const Saved& s) { return s.conversation == conversation; });
    if (cached.size() < MIN_SAVED_TOKENS) return;
    Saved s{conversation, cached, {}};
    s.state.resize(llama_state_seq_get_size(ctx, 0));
    if (s.state.empty() || llama_state_seq_get_data(ctx, s.state.data(), s.state.size(), 0) != s.state.size()) return;
    saved.push_front(std::move(s));
    const size_t budget = llama_n_ctx_seq(ctx);
    size_t tokens = 0;
    for (auto it = saved.begin(); it != saved.end();) {
      tokens += it->tokens.size();
      const bool keep = std::distance(saved.begin(), it) < static_cast<std::ptrdiff_t>(MAX_SAVED_STATES) &&
                        tokens <= budget;
      it = keep ? std::next(it) : saved.erase(it);
    }
  }

  // Puts a saved state back into the context (and out of the saved list).
  void restore(std::list<Saved>::iterator it) {
    llama_memory_seq_rm(llama_get_memory(ctx), 0, -1, -1);
    if (llama_state_seq_set_data(ctx, it->state.data(), it->state.size(), 0) == 0) {
      forget();
    } else {
      cached = std::move(it->tokens);
    }
    saved.erase(it);
  }
};

struct LlmEngine::EmbedModel {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  uint32_t n_ubatch = 0;
  uint32_t n_seq_max = 0;
  uint32_t max_tokens = 0;  // per text
  int32_t n_embd = 0;

  ~EmbedModel() {
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }
};

LlmEngine::LlmEngine() = default;
LlmEngine::~LlmEngine() = default;

std::optional<std::string> LlmEngine::active_model_id() const {
  std::lock_guard g(id_mutex_);
  return _chat_model_id;
}

bool LlmEngine::embedding_ready() const { return embed_ready_.load(); }

void LlmEngine::set_active_id(std::optional<std::string> id) {
  std::lock_guard g(id_mutex_);
  _chat_model_id = std::move(id);
}

void LlmEngine::release_chat() {
  set_active_id(std::nullopt);
  _chat.reset();
}

void LlmEngine::load_chat_model(const std::string& model_id, const fs::path& path, int n_ctx) {
  Hold hold(_lock);
  if (_chat && active_model_id() == model_id) return;
  release_chat();
  logger()->info("Loading chat model {} (n_ctx={})", model_id, n_ctx);
  if (n_ctx <= 0) throw std::invalid_argument("The context length must be positive.");
  ensure_backend();

  auto chat = std::make_unique<ChatModel>();
  chat->model = load_model(path);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(n_ctx);
  cp.n_batch = std::min<uint32_t>(cp.n_ctx, CHAT_BATCH);
  cp.n_ubatch = cp.n_batch;
  cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = physical_cores();
  cp.no_perf = true;
  t_last_error.clear();
  chat->ctx = llama_init_from_model(chat->model, cp);
  if (!chat->ctx) {
    throw std::runtime_error("Failed to create a context for " + path.string() + ": " +
                             last_error_or("not enough memory?"));
  }
  if (const char* t = llama_model_chat_template(chat->model, nullptr)) chat->tmpl = t;
  const llama_vocab* vocab = llama_model_get_vocab(chat->model);
  const auto type = llama_vocab_type(vocab);
  if (type == LLAMA_VOCAB_TYPE_SPM || type == LLAMA_VOCAB_TYPE_BPE) chat->longest_piece = longest_piece(vocab);
  _chat = std::move(chat);
  set_active_id(model_id);
}

void LlmEngine::unload() {
  Hold hold(_lock);
  release_chat();
}

bool LlmEngine::unload_if_active(const std::string& model_id) {
  Hold hold(_lock);
  if (!_chat || active_model_id() != model_id) return false;
  release_chat();
  return true;
}

void LlmEngine::load_embedding_model(const fs::path& path) {
  Hold hold(_lock);
  if (_embed && _embed_path == path) return;
  logger()->info("Loading embedding model from {}", path.string());
  ensure_backend();

  auto em = std::make_unique<EmbedModel>();
  em->model = load_model(path);
  auto make_ctx = [&](enum llama_pooling_type pooling) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = cp.n_batch = cp.n_ubatch = EMBED_CTX;
    cp.n_seq_max = EMBED_SEQ_MAX;
    cp.kv_unified = true;  // a causal model then gives every text the whole context
    cp.embeddings = true;
    cp.pooling_type = pooling;
    cp.n_threads = cp.n_threads_batch = physical_cores();
    cp.no_perf = true;
    t_last_error.clear();
    llama_context* ctx = llama_init_from_model(em->model, cp);
    if (!ctx) {
      throw std::runtime_error("Failed to create an embedding context for " + path.string() + ": " +
                               last_error_or("not enough memory?"));
    }
    return ctx;
  };
  em->ctx = make_ctx(LLAMA_POOLING_TYPE_UNSPECIFIED);
  const enum llama_pooling_type pooling = llama_pooling_type(em->ctx);
  if (pooling == LLAMA_POOLING_TYPE_NONE || pooling == LLAMA_POOLING_TYPE_UNSPECIFIED) {
    llama_free(std::exchange(em->ctx, nullptr));
    em->ctx = make_ctx(LLAMA_POOLING_TYPE_MEAN);  // a model that names no pooling
  } else if (pooling == LLAMA_POOLING_TYPE_RANK) {
    throw std::runtime_error("Not an embedding model (it ranks instead): " + path.string());
  }
  em->n_ubatch = llama_n_ubatch(em->ctx);
  em->n_seq_max = llama_n_seq_max(em->ctx);
  if (em->n_ubatch == 0 || em->n_seq_max == 0 || em->n_ubatch % em->n_seq_max != 0) {
    throw std::runtime_error("Unexpected embedding context sizes for " + path.string());
  }
  uint32_t limit = std::min(llama_n_ctx_seq(em->ctx), em->n_ubatch);
  if (const int32_t train = llama_model_n_ctx_train(em->model); train > 0) {
    limit = std::min(limit, static_cast<uint32_t>(train));
  }
  em->max_tokens = limit;
  em->n_embd = llama_model_n_embd_out(em->model);
  if (em->n_embd <= 0) throw std::runtime_error("The model has no embedding outputs: " + path.string());

  _embed = std::move(em);  // the old model is released only now
  _embed_path = path;
  embed_ready_.store(true);
}

std::vector<std::vector<float>> LlmEngine::embed(const std::vector<std::string>& texts) {
  Hold hold(_lock);
  if (!_embed) throw std::runtime_error("No embedding model is loaded.");
  EmbedModel& em = *_embed;
  const llama_vocab* vocab = llama_model_get_vocab(em.model);

  std::vector<std::vector<llama_token>> tokens;
  tokens.reserve(texts.size());
  // Tokenizing megabytes takes seconds under the engine lock, only for the tokens
  // past the limit to be dropped: a text is first cut to a length that no text of
  // max_tokens tokens reaches in practice.
  const size_t max_bytes = static_cast<size_t>(em.max_tokens) * EMBED_BYTES_PER_TOKEN;
  for (const auto& text : texts) {
    auto t = tokenize(vocab, json::sanitize_utf8(utf8_prefix(text, max_bytes)), false);
    if (t.size() > em.max_tokens) {
      // Keep the closing special token (SEP / EOS) the tokenizer put last.
      const llama_token last = t.back();
      const bool closing = last == llama_vocab_sep(vocab) || last == llama_vocab_eos(vocab);
      t.resize(em.max_tokens);
      if (closing) t.back() = last;
    }
    tokens.push_back(std::move(t));
  }

  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(static_cast<size_t>(em.n_embd), 0.0f));
  Batch batch(static_cast<int32_t>(em.n_ubatch));
  std::vector<size_t> members;  // text index of each sequence in the batch

  auto flush = [&] {
    if (members.empty()) return;
    if (auto* mem = llama_get_memory(em.ctx)) llama_memory_clear(mem, true);
    decode_or_throw(em.ctx, batch, "Embedding");
    for (size_t s = 0; s < members.size(); ++s) {
      const float* v = llama_get_embeddings_seq(em.ctx, static_cast<llama_seq_id>(s));
      if (!v) throw std::runtime_error("The model gave no embedding for a text.");
      auto& dst = out[members[s]];
      double sum = 0;
      for (int32_t i = 0; i < em.n_embd; ++i) sum += static_cast<double>(v[i]) * v[i];
      const double norm = std::sqrt(sum);
      for (int32_t i = 0; i < em.n_embd; ++i) dst[i] = norm > 0 ? static_cast<float>(v[i] / norm) : 0.0f;
    }
    members.clear();
    batch.clear();
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.empty()) continue;  // nothing to embed: stays the zero vector
    if (batch.size() + t.size() > em.n_ubatch || members.size() >= em.n_seq_max) flush();
    const auto seq = static_cast<llama_seq_id>(members.size());
    for (size_t p = 0; p < t.size(); ++p) batch.add(t[p], static_cast<llama_pos>(p), seq, true);
    members.push_back(i);
  }
  flush();
  return out;
}

// ---- streamed generation -------------------------------------------------------------

struct ChatStream::State {
  LlmEngine* engine = nullptr;
  schema::ChatMessages messages;
  schema::Settings settings;
  std::string conversation;

  bool started = false;
  bool done = false;
  bool holds_lock = false;
  llama_sampler* sampler = nullptr;
  Utf8Pieces utf8;
  int generated = 0;
  uint32_t n_ctx = 0;
  std::optional<llama_token> pending;  // sampled, given out, not yet fed back
  bool context_full = false;

  ~State() { release(); }

  void release() {
    if (sampler) llama_sampler_free(std::exchange(sampler, nullptr));
    if (holds_lock) {
      holds_lock = false;
      engine->_lock.release();
    }
  }

  LlmEngine::ChatModel& chat() { return *engine->_chat; }

  void begin() {
    engine->_lock.acquire();
    holds_lock = true;
    if (!engine->_chat) throw std::runtime_error("No chat model is loaded.");
    auto& c = chat();
    llama_memory_t mem = llama_get_memory(c.ctx);
    if (!mem) throw std::runtime_error("The loaded model cannot generate text.");
    const llama_vocab* vocab = llama_model_get_vocab(c.model);

    const std::string text = format_prompt(c.tmpl, messages);
    n_ctx = llama_n_ctx_seq(c.ctx);
    // Tokenizing a huge prompt would hold the engine for seconds only to refuse it.
    if (c.longest_piece > 0 && text.size() / c.longest_piece >= n_ctx) {
      throw std::runtime_error("The prompt is too long for the model's context (at least " +
                               std::to_string(text.size() / c.longest_piece) + " tokens; the context holds " +
                               std::to_string(n_ctx) + ").");
    }
    const std::vector<llama_token> prompt = tokenize(vocab, text, true);
    if (prompt.empty()) throw std::runtime_error("The prompt is empty.");
    if (prompt.size() >= n_ctx) {
      throw std::runtime_error("The prompt is too long for the model's context (" + std::to_string(prompt.size()) +
                               " tokens; the context holds " + std::to_string(n_ctx) + ").");
    }

    // Reuse what the context holds, or the saved state of this conversation when
    // another one used the context meanwhile.
    const bool can_move = llama_memory_can_shift(mem);
    Reuse plan = plan_reuse(c.cached, prompt, can_move);
    bool restored = false;
    if (conversation != c.conversation) {
      c.save_live();
      auto mine = std::find_if(c.saved.begin(), c.saved.end(),
                               [&](const auto& s) { return !conversation.empty() && s.conversation == conversation; });
      if (mine != c.saved.end()) {
        Reuse theirs = plan_reuse(mine->tokens, prompt, can_move);
        if (theirs.reused > plan.reused) {
          c.restore(mine);
          plan = c.cached.empty() ? Reuse{} : theirs;
          restored = true;
        }
      }
      c.conversation = conversation;
    }
    if (plan.reused == 0 || !apply_reuse(mem, plan)) {
      c.forget();
      plan = {};
    }
    c.cached.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(plan.reused));
    const size_t keep = plan.reused;
    if (log_prompts()) {
      logger()->info("Prompt of {} tokens, {} reused{}: {}", prompt.size(), keep,
                     restored ? " (saved state)" : "", json::write_event(boost::json::string(text)));
    }

    const uint32_t step = std::min(llama_n_batch(c.ctx), llama_n_ubatch(c.ctx));
    Batch batch(static_cast<int32_t>(step));
    try {
      for (size_t i = keep; i < prompt.size();) {
        batch.clear();
        const size_t end = std::min(prompt.size(), i + step);
        for (size_t p = i; p < end; ++p) batch.add(prompt[p], static_cast<llama_pos>(p), 0, p + 1 == prompt.size());
        decode_or_throw(c.ctx, batch, "Reading the prompt");
        c.cached.insert(c.cached.end(), prompt.begin() + static_cast<std::ptrdiff_t>(i),
                        prompt.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
      }
    } catch (...) {
      c.forget();
      throw;
    }

    auto sp = llama_sampler_chain_default_params();
    sp.no_perf = true;
    sampler = llama_sampler_chain_init(sp);
    if (settings.temperature <= 0) {
      llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
    } else {
      llama_sampler_chain_add(sampler, llama_sampler_init_top_k(TOP_K));
      llama_sampler_chain_add(sampler, llama_sampler_init_top_p(TOP_P, 1));
      llama_sampler_chain_add(sampler, llama_sampler_init_min_p(MIN_P, 1));
      llama_sampler_chain_add(sampler, llama_sampler_init_temp(static_cast<float>(settings.temperature)));
      llama_sampler_chain_add(sampler, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    }
  }

  std::optional<std::string> finish() {
    std::string rest = utf8.finish();
    done = true;
    release();
    if (rest.empty()) return std::nullopt;
    return rest;
  }

  std::optional<std::string> step() {
    auto& c = chat();
    const llama_vocab* vocab = llama_model_get_vocab(c.model);
    while (true) {
      if (generated >= settings.max_tokens || context_full) return finish();
      if (pending) {
        // Fed back only now, so an abandoned reply computes nothing further.
        Batch batch(1);
        batch.add(*pending, static_cast<llama_pos>(c.cached.size()), 0, true);
        try {
          decode_or_throw(c.ctx, batch, "Generating");
        } catch (...) {
          c.forget();
          throw;
        }
        c.cached.push_back(*pending);
        pending.reset();
      }
      const llama_token t = llama_sampler_sample(sampler, c.ctx, -1);
      ++generated;
      if (llama_vocab_is_eog(vocab, t)) return finish();
      std::string text = utf8.push(token_bytes(vocab, t));
      if (c.cached.size() >= n_ctx) {
        context_full = true;  // no room to feed it back: the reply ends here
      } else {
        pending = t;
      }
      if (!text.empty()) return text;
    }
  }
};

ChatStream::ChatStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChatStream::ChatStream(ChatStream&&) noexcept = default;
ChatStream& ChatStream::operator=(ChatStream&&) noexcept = default;
ChatStream::~ChatStream() = default;

std::optional<std::string> ChatStream::next() {
  if (!s_ || s_->done) return std::nullopt;
  try {
    if (!s_->started) {
      s_->started = true;
      s_->begin();
    }
    return s_->step();
  } catch (...) {
    s_->done = true;
    s_->release();
    throw;
  }
}

ChatStream LlmEngine::stream_chat(schema::ChatMessages messages, schema::Settings settings,
                                  std::string conversation) {
  auto s = std::make_unique<ChatStream::State>();
  s->engine = this;
  s->messages = std::move(messages);
  s->settings = std::move(settings);
  s->conversation = std::move(conversation);
  return ChatStream(std::move(s));
}

LlmEngine& engine() {
  // Never destroyed: llama.cpp's own globals may be gone by the time static
  // destructors would run.
  static LlmEngine* const e = new LlmEngine();
  return *e;
}

}  // namespace hm::llm
