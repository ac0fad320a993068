#include "llm/embed_model.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "llm/backend.hpp"
#include "llm/batch.hpp"
#include "llm/tokens.hpp"
#include "text/utf8.hpp"

namespace hm::llm {
namespace fs = std::filesystem;
namespace {

// One batch of 2048 tokens, cut into at most this many texts. Mean pooling needs
// the sequence count to divide the micro-batch.
constexpr uint32_t kEmbedCtx = 2048;
constexpr uint32_t kEmbedSeqMax = 64;
static_assert(kEmbedCtx % kEmbedSeqMax == 0);
// Text read per token of an embedding's limit (see embed()).
constexpr size_t kEmbedBytesPerToken = 32;

// At most `max_bytes` of `text`, cut at a character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

EmbedModel::~EmbedModel() {
  if (ctx_) llama_free(ctx_);
  if (model_) llama_model_free(model_);
}

std::unique_ptr<EmbedModel> EmbedModel::load(const fs::path& path, const EngineOptions& options) {
  std::unique_ptr<EmbedModel> em(new EmbedModel());
  em->model_ = load_model(path, options.n_gpu_layers);
  auto make_ctx = [&](enum llama_pooling_type pooling) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = cp.n_batch = cp.n_ubatch = kEmbedCtx;
    cp.n_seq_max = kEmbedSeqMax;
    cp.kv_unified = true;  // a causal model then gives every text the whole context
    cp.embeddings = true;
    cp.pooling_type = pooling;
    cp.n_threads = cp.n_threads_batch = threads_for(options);
    cp.no_perf = true;
    clear_last_error();
    llama_context* ctx = llama_init_from_model(em->model_, cp);
    if (!ctx) {
      throw Error::internal("Failed to create an embedding context for " + path.string() + ": " +
                            last_error_or("not enough memory?"));
    }
    return ctx;
  };
  em->ctx_ = make_ctx(LLAMA_POOLING_TYPE_UNSPECIFIED);
  const enum llama_pooling_type pooling = llama_pooling_type(em->ctx_);
  if (pooling == LLAMA_POOLING_TYPE_NONE || pooling == LLAMA_POOLING_TYPE_UNSPECIFIED) {
    llama_free(std::exchange(em->ctx_, nullptr));
    em->ctx_ = make_ctx(LLAMA_POOLING_TYPE_MEAN);  // a model that names no pooling
  } else if (pooling == LLAMA_POOLING_TYPE_RANK) {
    throw Error::damaged_file("Not an embedding model (it ranks instead): " + path.string());
  }
  em->n_ubatch_ = llama_n_ubatch(em->ctx_);
  em->n_seq_max_ = llama_n_seq_max(em->ctx_);
  if (em->n_ubatch_ == 0 || em->n_seq_max_ == 0 || em->n_ubatch_ % em->n_seq_max_ != 0) {
    throw Error::internal("Unexpected embedding context sizes for " + path.string());
  }
  uint32_t limit = std::min(llama_n_ctx_seq(em->ctx_), em->n_ubatch_);
  if (const int32_t train = llama_model_n_ctx_train(em->model_); train > 0) {
    limit = std::min(limit, static_cast<uint32_t>(train));
  }
  em->max_tokens_ = limit;
  em->n_embd_ = llama_model_n_embd_out(em->model_);
  if (em->n_embd_ <= 0) throw Error::damaged_file("The model has no embedding outputs: " + path.string());
  return em;
}

std::vector<std::vector<float>> EmbedModel::embed(const std::vector<std::string>& texts) {
  const llama_vocab* vocab = llama_model_get_vocab(model_);

  std::vector<std::vector<llama_token>> tokens;
  tokens.reserve(texts.size());
  // Tokenizing megabytes takes seconds under the engine lock, only for the tokens
  // past the limit to be dropped: a text is first cut to a length that no text of
  // max_tokens_ tokens reaches in practice.
  const size_t max_bytes = static_cast<size_t>(max_tokens_) * kEmbedBytesPerToken;
  for (const auto& text : texts) {
    auto t = tokenize(vocab, text::sanitize_utf8(utf8_prefix(text, max_bytes)), false);
    if (t.size() > max_tokens_) {
      // Keep the closing special token (SEP / EOS) the tokenizer put last.
      const llama_token last = t.back();
      const bool closing = last == llama_vocab_sep(vocab) || last == llama_vocab_eos(vocab);
      t.resize(max_tokens_);
      if (closing) t.back() = last;
    }
    tokens.push_back(std::move(t));
  }

  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(static_cast<size_t>(n_embd_), 0.0f));
  Batch batch(static_cast<int32_t>(n_ubatch_));
  std::vector<size_t> members;  // text index of each sequence in the batch

  auto flush = [&] {
    if (members.empty()) return;
    if (auto* mem = llama_get_memory(ctx_)) llama_memory_clear(mem, true);
    decoder_.decode(ctx_, batch, "Embedding");
    for (size_t s = 0; s < members.size(); ++s) {
      const float* v = llama_get_embeddings_seq(ctx_, static_cast<llama_seq_id>(s));
      if (!v) throw Error::internal("The model gave no embedding for a text.");
      auto& dst = out[members[s]];
      double sum = 0;
      for (int32_t i = 0; i < n_embd_; ++i) sum += static_cast<double>(v[i]) * v[i];
      const double norm = std::sqrt(sum);
      for (int32_t i = 0; i < n_embd_; ++i) dst[i] = norm > 0 ? static_cast<float>(v[i] / norm) : 0.0f;
    }
    members.clear();
    batch.clear();
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.empty()) continue;  // nothing to embed: stays the zero vector
    if (batch.size() + t.size() > n_ubatch_ || members.size() >= n_seq_max_) flush();
    const auto seq = static_cast<llama_seq_id>(members.size());
    for (size_t p = 0; p < t.size(); ++p) batch.add(t[p], static_cast<llama_pos>(p), seq, true);
    members.push_back(i);
  }
  flush();
  return out;
}

}  // namespace hm::llm
