/*
 * Builds GGUF model files in three stages: a fixed vocabulary is assembled and padded, metadata
 * keys and tensor shapes are collected in a GgufWriter, and write() emits the metadata followed by
 * tensor data generated row by row. The order of tensor() calls is the order of the data in the
 * file. It also decides which stretch of the single random stream a tensor gets, so moving or
 * adding a random tensor changes the weights after it for the same seed. Token ids are positions
 * in the vocabulary, so the order of the add() calls matters in the same way.
 */
#include "testkit/gguf_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <ggml.h>
#include <gguf.h>

namespace hm::test {
namespace {

constexpr const char* kWordStart = "\xE2\x96\x81";  // the SentencePiece word-start mark

// GGUF token types.
constexpr int32_t kTokenNormal = 1;
constexpr int32_t kTokenUnknown = 2;
constexpr int32_t kTokenControl = 3;
constexpr int32_t kTokenByte = 6;

// Both vocabularies are built from this list in order, so a word inserted in the middle shifts the
// ids of the pieces after it, including those of the chat control tokens.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "hello", "world", "the", "a", "an", "and", "or", "of", "to", "in", "on", "is", "are", "it", "you", "i",
      "how", "what", "why", "when", "where", "do", "can", "water", "fire", "first", "aid", "boil", "filter",
      "shelter", "knot", "rope", "repair", "bandage", "wound", "burn", "bleeding", "pressure", "clean", "safe",
      "drink", "food", "store", "radio", "battery", "solar", "power", "tool", "help", "answer", "question",
      "system", "user", "assistant", "source", "page", "storm", "cold", "warm", "heat", "cut", "wood", "stone"};
  return w;
}

// Three parallel arrays indexed by token id, with `ids` as the way back from text to id. The
// arrays must grow together, because they are written to the file as separate arrays of equal
// length.
struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
  std::unordered_map<std::string, int32_t> ids;

  // Adds a token unless it is there already (llama.cpp refuses repeated tokens).
  int32_t add(std::string text, int32_t type, float score = 0.0f) {
    if (auto it = ids.find(text); it != ids.end()) return it->second;
    return add_always(std::move(text), type, score);
  }
  int32_t add_always(std::string text, int32_t type, float score = 0.0f) {
    const auto id = static_cast<int32_t>(tokens.size());
    // emplace leaves an existing entry alone, so after a repeated text find() still gives the
    // first id while the arrays hold both copies. It has to run before the text is moved into
    // `tokens`.
    ids.emplace(text, id);
    tokens.push_back(std::move(text));
    types.push_back(type);
    scores.push_back(score);
    return id;
  }
  int32_t find(const std::string& text) const {
    auto it = ids.find(text);
    if (it == ids.end()) throw std::runtime_error("token not in the vocabulary: " + text);
    return it->second;
  }
  void pad_to(int size) {
    // The size is read again on every pass, so a filler name that is already taken costs one more
    // round and not a missing token. A size at or below the present count, such as the default 0,
    // adds nothing and removes nothing.
    for (int i = 0; static_cast<int>(tokens.size()) < size; ++i) add(kWordStart + std::string("fill") + std::to_string(i), kTokenNormal, -10.0f);
  }
};

// <unk>, <s> and </s> must stay at ids 0, 1 and 2, because write_chat_model writes those numbers
// out literally. The byte tokens follow, so byte b has id b + 3: 0x41 is token 68.
Vocab spm_vocab() {
  Vocab v;
  v.add("<unk>", kTokenUnknown);
  v.add("<s>", kTokenControl);
  v.add("</s>", kTokenControl);
  for (int b = 0; b < 256; ++b) {
    // "<0xFF>" is six characters and a terminator, so eight bytes are enough.
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    v.add(name, kTokenByte);
  }
  v.add(kWordStart, kTokenNormal, -1.0f);
  for (char c = 'a'; c <= 'z'; ++c) v.add(std::string(1, c), kTokenNormal, -2.0f);
  // Pieces merge pairwise, so every beginning of a word must be a piece too.
  for (const auto& w : words()) {
    // The score is the number of letters, so a longer merge is preferred: "hello" climbs from the
    // mark with "h" (1) to the whole word (5). Words with a common beginning, such as "what" and
    // "when", produce the same piece with the same score, and add() keeps one.
    for (size_t n = 1; n <= w.size(); ++n) v.add(kWordStart + w.substr(0, n), kTokenNormal, static_cast<float>(n));
  }
  v.add("<|im_start|>", kTokenControl);
  v.add("<|im_end|>", kTokenControl);
  return v;
}

// Pieces with the mark begin a word and those without it continue one, so "knots" can be split
// into the marked "knot" and a plain "s". Single letters and digits exist in both forms, which
// lets lower-case words outside the list be spelled out instead of becoming [UNK].
Vocab wpm_vocab() {
  Vocab v;
  for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) v.add(s, kTokenControl);
  for (const auto& w : words()) v.add(kWordStart + w, kTokenNormal);
  for (char c = 'a'; c <= 'z'; ++c) v.add(kWordStart + std::string(1, c), kTokenNormal);
  for (char c = 'a'; c <= 'z'; ++c) v.add(std::string(1, c), kTokenNormal);
  for (char c = '0'; c <= '9'; ++c) v.add(kWordStart + std::string(1, c), kTokenNormal);
  for (char c = '0'; c <= '9'; ++c) v.add(std::string(1, c), kTokenNormal);
  for (const char* p : {".", ",", "!", "?", "'", "-", ":", ";", "(", ")", "\"", "/"}) v.add(kWordStart + std::string(p), kTokenNormal);
  // "s" is already there as a single letter, so add() returns the existing id; the other endings
  // are new.
  for (const char* s : {"s", "ing", "ed", "er", "ly"}) v.add(s, kTokenNormal);
  return v;
}

// The "\n" escapes are resolved by C++, so the template holds real line breaks inside its quoted
// strings. The end-to-end chat tests compare whole prompts with this layout, so a change here must
// be made there too.
constexpr const char* kChatmlTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + "
    "'\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

// splitmix64: fast, and the same file for the same seed on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Uniform with standard deviation `sd`.
  float next(float sd) {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
    // result never rounds up to 1.
    const double u = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
    // A uniform value on [-1, 1) has a standard deviation of 1/sqrt(3), hence the factor sqrt(3).
    // With sd = 0.02 the weights lie within about 0.0346 of zero.
    return static_cast<float>((2.0 * u - 1.0) * 1.7320508 * sd);
  }

 private:
  uint64_t s_;
};

enum class Fill { random, ones, zeros };

// One tensor to be written. The calls below fill it by position, so a field inserted before the
// last one shifts the arguments of all of them. A tensor with ne1 == 1 is stored as
// one-dimensional.
struct TensorSpec {
  std::string name;
  int64_t ne0 = 0;  // inputs (row length)
  int64_t ne1 = 1;  // outputs (rows)
  bool f16 = false;
  Fill fill = Fill::random;
  // Adjusts one row after filling (the bias of a winning token).
  std::function<void(int64_t row, float* data)> adjust;
};

// Collects keys and tensor descriptions, then writes them in one go. write() registers the tensors
// in the same context that holds the keys, so every key must be set before it and a writer serves
// for one file.
class GgufWriter {
 public:
  GgufWriter() : ctx_(gguf_init_empty(), gguf_free) {}

  gguf_context* kv() { return ctx_.get(); }
  void str(const std::string& k, const std::string& v) { gguf_set_val_str(kv(), k.c_str(), v.c_str()); }
  void u32(const std::string& k, uint32_t v) { gguf_set_val_u32(kv(), k.c_str(), v); }
  void i32(const std::string& k, int32_t v) { gguf_set_val_i32(kv(), k.c_str(), v); }
  void f32(const std::string& k, float v) { gguf_set_val_f32(kv(), k.c_str(), v); }
  void boolean(const std::string& k, bool v) { gguf_set_val_bool(kv(), k.c_str(), v); }

  // `ptrs` borrows the characters from `v`, which must not change until the array is set. Scores
  // are written for the SentencePiece vocabulary and left out for the WordPiece one, which matches
  // pieces by length and not by score.
  void vocab(const Vocab& v, bool with_scores) {
    std::vector<const char*> ptrs;
    for (const auto& t : v.tokens) ptrs.push_back(t.c_str());
    gguf_set_arr_str(kv(), "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(kv(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
    if (with_scores) gguf_set_arr_data(kv(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
  }

  void tensor(TensorSpec t) { tensors_.push_back(std::move(t)); }

  void write(const std::filesystem::path& path, uint64_t seed) {
    ggml_init_params ip{};
    // With no_alloc the context holds tensor descriptors alone, so its size depends on the number
    // of tensors and not on their data; one descriptor's room is spare.
    ip.mem_size = (tensors_.size() + 1) * ggml_tensor_overhead();
    ip.no_alloc = true;
    std::unique_ptr<ggml_context, decltype(&ggml_free)> gctx(ggml_init(ip), ggml_free);
    if (!gctx) throw std::runtime_error("ggml_init failed");
    for (const auto& t : tensors_) {
      const ggml_type type = t.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
      ggml_tensor* g = t.ne1 == 1 ? ggml_new_tensor_1d(gctx.get(), type, t.ne0)
                                  : ggml_new_tensor_2d(gctx.get(), type, t.ne0, t.ne1);
      ggml_set_name(g, t.name.c_str());
      gguf_add_tensor(kv(), g);
    }

    // The metadata includes the tensor table with its data offsets, so its size is known only now
    // that all keys and tensors are registered. It comes padded to the alignment, so the data can
    // follow directly.
    std::vector<uint8_t> meta(gguf_get_meta_size(kv()));
    gguf_get_meta_data(kv(), meta.data());

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(reinterpret_cast<const char*>(meta.data()), static_cast<std::streamsize>(meta.size()));

    const size_t align = gguf_get_alignment(kv());
    Random rng(seed);
    std::vector<float> row;
    std::vector<ggml_fp16_t> half;
    // Same order as the registration above: the offsets in the metadata were worked out for that
    // order, and nothing in the data itself says which tensor it belongs to.
    for (const auto& t : tensors_) {
      constexpr float sd = 0.02f;
      row.resize(static_cast<size_t>(t.ne0));
      size_t written = 0;
      for (int64_t r = 0; r < t.ne1; ++r) {
        // The random value is drawn even where `adjust` replaces it afterwards, so choosing a
        // winner changes the first component of the rows and leaves the other weights as the seed
        // gives them.
        for (auto& x : row) x = t.fill == Fill::random ? rng.next(sd) : (t.fill == Fill::ones ? 1.0f : 0.0f);
        if (t.adjust) t.adjust(r, row.data());
        if (t.f16) {
          half.resize(row.size());
          ggml_fp32_to_fp16_row(row.data(), half.data(), static_cast<int64_t>(row.size()));
          out.write(reinterpret_cast<const char*>(half.data()), static_cast<std::streamsize>(half.size() * sizeof(ggml_fp16_t)));
          written += half.size() * sizeof(ggml_fp16_t);
        } else {
          out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
          written += row.size() * sizeof(float);
        }
      }
      static const char zeros[64] = {};
      // The next tensor's offset is a multiple of the alignment. With an alignment of 32, 100
      // bytes of data need 28 more, while 128 need none: the outer remainder turns a full 32 into
      // 0.
      const size_t pad = (align - written % align) % align;
      out.write(zeros, static_cast<std::streamsize>(pad));
    }
    // Buffered data may fail to reach the disk only at close, so the check comes after it. The
    // stream's error state sticks, so this one test also covers the writes above.
    out.close();
    if (!out) throw std::runtime_error("failed writing " + path.string());
  }

 private:
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx_;
  std::vector<TensorSpec> tensors_;
};

}  // namespace

// The head size is 896 / 14 = 64, and two key/value heads make the key and value matrices 128 rows
// high. The vocabulary is the fixed one padded with filler pieces to the full size.
ChatModelOptions ChatModelOptions::qwen2_5_0_5b() {
  ChatModelOptions o;
  o.arch = "qwen2";
  o.n_embd = 896;
  o.n_layer = 24;
  o.n_head = 14;
  o.n_head_kv = 2;
  o.n_ff = 4864;
  o.context_length = 32768;
  o.rope_freq_base = 1000000.0f;
  o.vocab_size = 151936;
  o.f16 = true;
  o.tie_embeddings = true;
  return o;
}

// Fields not set here keep their defaults, the context length and the seed among them. 768 outputs
// over 12 heads give 64 per head.
EmbeddingModelOptions EmbeddingModelOptions::nomic_v1_5() {
  EmbeddingModelOptions o;
  o.n_layer = 12;
  o.n_ff = 3072;
  o.n_head = 12;
  o.vocab_size = 30522;
  o.f16 = true;
  return o;
}

// Extra and filler tokens are appended after these, so an id looked up here also holds in a padded
// file.
std::vector<std::string> chat_vocabulary() { return spm_vocab().tokens; }
std::vector<std::string> embedding_vocabulary() { return wpm_vocab().tokens; }

// The shape checks and the lookup of the winner come before the file is opened, so a refused
// request leaves an existing file at `path` untouched.
void write_chat_model(const std::filesystem::path& path, const ChatModelOptions& o) {
  if (o.arch != "llama" && o.arch != "qwen2") throw std::invalid_argument("unsupported architecture " + o.arch);
  if (o.n_embd % o.n_head != 0 || o.n_head % o.n_head_kv != 0) throw std::invalid_argument("bad head counts");
  Vocab v = spm_vocab();
  // add_always and not add: a repeated token has to reach the file as a repeat. Extras go in
  // before the padding, so they count towards vocab_size.
  for (const auto& t : o.extra_tokens) v.add_always(t, kTokenNormal);
  for (const auto& t : o.extra_control_tokens) v.add_always(t, kTokenControl);
  v.pad_to(o.vocab_size);
  const int64_t n_vocab = static_cast<int64_t>(v.tokens.size());
  const int64_t head_dim = o.n_embd / o.n_head;
  // With the defaults a head is 64 / 4 = 16 wide, so two key/value heads need 32 rows where the
  // query matrix has 64.
  const int64_t n_kv = head_dim * o.n_head_kv;
  const std::optional<int32_t> winner = o.winner ? std::optional<int32_t>(v.find(*o.winner)) : std::nullopt;

  GgufWriter w;
  const std::string a = o.arch;
  w.str("general.architecture", a);
  w.str("general.name", "hollowmere test chat model");
  w.u32("general.file_type", o.f16 ? 1 : 0);
  w.u32(a + ".context_length", static_cast<uint32_t>(o.context_length));
  w.u32(a + ".embedding_length", static_cast<uint32_t>(o.n_embd));
  w.u32(a + ".block_count", static_cast<uint32_t>(o.n_layer));
  w.u32(a + ".feed_forward_length", static_cast<uint32_t>(o.n_ff));
  w.u32(a + ".attention.head_count", static_cast<uint32_t>(o.n_head));
  w.u32(a + ".attention.head_count_kv", static_cast<uint32_t>(o.n_head_kv));
  w.f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
  w.f32(a + ".rope.freq_base", o.rope_freq_base);
  w.u32(a + ".rope.dimension_count", static_cast<uint32_t>(head_dim));
  w.str("tokenizer.ggml.model", "llama");
  w.vocab(v, true);
  w.u32("tokenizer.ggml.bos_token_id", 1);
  w.u32("tokenizer.ggml.eos_token_id", 2);
  w.u32("tokenizer.ggml.unknown_token_id", 0);
  // Generation ends at this token, which is why a model whose winner is kEndOfTurn gives an empty
  // reply.
  w.u32("tokenizer.ggml.eot_token_id", static_cast<uint32_t>(v.find(kEndOfTurn)));
  w.boolean("tokenizer.ggml.add_bos_token", true);
  w.boolean("tokenizer.ggml.add_eos_token", false);
  if (o.with_template) w.str("tokenizer.chat_template", kChatmlTemplate);

  // The winner: every token embedding carries a constant first component, which
  // dominates the hidden state after normalisation; only the winner's output
  // row reads it (or, with tied embeddings, reads it three times as strongly).
  // The constant is large enough to outweigh what two dozen random layers add.
  auto embd_adjust = [winner](int64_t row, float* d) {
    // With tied embeddings this same row is the output row, so the winner scores with 300 against
    // 100. Both numbers are exact in F16. Without a winner the random first component stays.
    if (winner) d[0] = row == *winner ? 300.0f : 100.0f;
  };
  auto out_adjust = [winner](int64_t row, float* d) {
    if (winner) d[0] = row == *winner ? 1.0f : 0.0f;
  };
  w.tensor({"token_embd.weight", o.n_embd, n_vocab, o.f16, Fill::random, embd_adjust});
  w.tensor({"output_norm.weight", o.n_embd, 1, false, Fill::ones, nullptr});
  // When the matrix is left out, llama.cpp uses token_embd.weight in its place.
  if (!o.tie_embeddings) w.tensor({"output.weight", o.n_embd, n_vocab, o.f16, Fill::random, out_adjust});
  for (int i = 0; i < o.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    w.tensor({b + "attn_norm.weight", o.n_embd, 1, false, Fill::ones, nullptr});
    w.tensor({b + "attn_q.weight", o.n_embd, o.n_embd, o.f16, Fill::random, nullptr});
    w.tensor({b + "attn_k.weight", o.n_embd, n_kv, o.f16, Fill::random, nullptr});
    w.tensor({b + "attn_v.weight", o.n_embd, n_kv, o.f16, Fill::random, nullptr});
    if (o.arch == "qwen2") {
      w.tensor({b + "attn_q.bias", o.n_embd, 1, false, Fill::random, nullptr});
      w.tensor({b + "attn_k.bias", n_kv, 1, false, Fill::random, nullptr});
      w.tensor({b + "attn_v.bias", n_kv, 1, false, Fill::random, nullptr});
    }
    w.tensor({b + "attn_output.weight", o.n_embd, o.n_embd, o.f16, Fill::random, nullptr});
    w.tensor({b + "ffn_norm.weight", o.n_embd, 1, false, Fill::ones, nullptr});
    w.tensor({b + "ffn_gate.weight", o.n_embd, o.n_ff, o.f16, Fill::random, nullptr});
    w.tensor({b + "ffn_up.weight", o.n_embd, o.n_ff, o.f16, Fill::random, nullptr});
    w.tensor({b + "ffn_down.weight", o.n_ff, o.n_embd, o.f16, Fill::random, nullptr});
  }
  w.write(path, o.seed);
}

// Follows the same steps as write_chat_model with a fixed width of 768. The normalisation tensors
// get weights of one and biases of zero, so they scale and shift nothing beyond the normalisation
// itself.
void write_embedding_model(const std::filesystem::path& path, const EmbeddingModelOptions& o) {
  constexpr int64_t n_embd = 768;
  if (n_embd % o.n_head != 0) throw std::invalid_argument("bad head count");
  Vocab v = wpm_vocab();
  v.pad_to(o.vocab_size);
  const int64_t n_vocab = static_cast<int64_t>(v.tokens.size());

  GgufWriter w;
  const std::string a = "nomic-bert";
  w.str("general.architecture", a);
  w.str("general.name", "hollowmere test embedding model");
  w.u32("general.file_type", o.f16 ? 1 : 0);
  w.u32(a + ".context_length", static_cast<uint32_t>(o.context_length));
  w.u32(a + ".embedding_length", n_embd);
  w.u32(a + ".block_count", static_cast<uint32_t>(o.n_layer));
  w.u32(a + ".feed_forward_length", static_cast<uint32_t>(o.n_ff));
  w.u32(a + ".attention.head_count", static_cast<uint32_t>(o.n_head));
  w.f32(a + ".attention.layer_norm_epsilon", 1e-12f);
  w.boolean(a + ".attention.causal", false);
  w.u32(a + ".pooling_type", 1);  // mean
  w.f32(a + ".rope.freq_base", 1000.0f);
  w.str("tokenizer.ggml.model", "bert");
  w.vocab(v, false);
  w.u32("tokenizer.ggml.token_type_count", 2);
  w.u32("tokenizer.ggml.padding_token_id", static_cast<uint32_t>(v.find("[PAD]")));
  w.u32("tokenizer.ggml.unknown_token_id", static_cast<uint32_t>(v.find("[UNK]")));
  w.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(v.find("[CLS]")));
  w.u32("tokenizer.ggml.cls_token_id", static_cast<uint32_t>(v.find("[CLS]")));
  // The odd spelling is the key's actual name in GGUF; spelled correctly, it would not be found by
  // llama.cpp.
  w.u32("tokenizer.ggml.seperator_token_id", static_cast<uint32_t>(v.find("[SEP]")));
  w.u32("tokenizer.ggml.mask_token_id", static_cast<uint32_t>(v.find("[MASK]")));

  w.tensor({"token_embd.weight", n_embd, n_vocab, o.f16, Fill::random, nullptr});
  w.tensor({"token_types.weight", n_embd, 2, false, Fill::random, nullptr});
  w.tensor({"token_embd_norm.weight", n_embd, 1, false, Fill::ones, nullptr});
  w.tensor({"token_embd_norm.bias", n_embd, 1, false, Fill::zeros, nullptr});
  for (int i = 0; i < o.n_layer; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    // Query, key and value share one matrix here, so it has 3 * 768 = 2304 rows.
    w.tensor({b + "attn_qkv.weight", n_embd, 3 * n_embd, o.f16, Fill::random, nullptr});
    w.tensor({b + "attn_output.weight", n_embd, n_embd, o.f16, Fill::random, nullptr});
    w.tensor({b + "attn_output_norm.weight", n_embd, 1, false, Fill::ones, nullptr});
    w.tensor({b + "attn_output_norm.bias", n_embd, 1, false, Fill::zeros, nullptr});
    w.tensor({b + "ffn_up.weight", n_embd, o.n_ff, o.f16, Fill::random, nullptr});
    w.tensor({b + "ffn_gate.weight", n_embd, o.n_ff, o.f16, Fill::random, nullptr});
    w.tensor({b + "ffn_down.weight", o.n_ff, n_embd, o.f16, Fill::random, nullptr});
    w.tensor({b + "layer_output_norm.weight", n_embd, 1, false, Fill::ones, nullptr});
    w.tensor({b + "layer_output_norm.bias", n_embd, 1, false, Fill::zeros, nullptr});
  }
  w.write(path, o.seed);
}

}  // namespace hm::test
