#include "llm/chat_model.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "json/writer.hpp"
#include "llm/backend.hpp"
#include "llm/batch.hpp"
#include "llm/sampling.hpp"
#include "llm/tokens.hpp"
#include "text/utf8.hpp"

namespace hm::llm {
namespace fs = std::filesystem;
namespace {

// Prompt pieces per llama_decode call.
constexpr uint32_t kChatBatch = 512;

// The shortest cached run that is moved to its new place in a prompt (the memory
// shifts its positions) rather than computed again; shorter runs are not worth a
// shift.
constexpr size_t kMinMovedRun = 32;
// Model states of other conversations kept aside in host memory, so that a turn of
// another conversation in between costs only its own prompt. Their tokens together
// stay within one context, so the memory they take is at most one more context's.
constexpr size_t kMaxSavedStates = 4;
// Shorter states are cheaper to compute again than to keep.
constexpr size_t kMinSavedTokens = 64;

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
    texts.push_back(text::sanitize_utf8(m.role));
    texts.push_back(text::sanitize_utf8(m.content));
  }
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  for (size_t i = 0; i < texts.size(); i += 2) chat.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  if (tmpl) {
    if (auto p = apply_template(tmpl->c_str(), chat)) return *p;
  }
  if (auto p = apply_template("chatml", chat)) return *p;
  throw Error::internal("The chat prompt could not be formatted.");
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
    if (n >= kMinMovedRun) {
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

// ---- the model -------------------------------------------------------------------

std::unique_ptr<ChatModel> ChatModel::load(const fs::path& path, int n_ctx, const EngineOptions& options) {
  std::unique_ptr<ChatModel> chat(new ChatModel());
  chat->model_ = load_model(path, options.n_gpu_layers);
  chat->log_prompts_ = options.log_prompts;
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(n_ctx);
  cp.n_batch = std::min<uint32_t>(cp.n_ctx, kChatBatch);
  cp.n_ubatch = cp.n_batch;
  cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = threads_for(options);
  cp.no_perf = true;
  clear_last_error();
  chat->ctx_ = llama_init_from_model(chat->model_, cp);
  if (!chat->ctx_) {
    throw Error::internal("Failed to create a context for " + path.string() + ": " +
                          last_error_or("not enough memory?"));
  }
  chat->pool_ = ComputePool::attach(chat->ctx_);
  if (const char* t = llama_model_chat_template(chat->model_, nullptr)) chat->tmpl_ = t;
  const llama_vocab* vocab = llama_model_get_vocab(chat->model_);
  const auto type = llama_vocab_type(vocab);
  if (type == LLAMA_VOCAB_TYPE_SPM || type == LLAMA_VOCAB_TYPE_BPE) chat->longest_piece_ = longest_piece(vocab);
  chat->prompt_tokens_.emplace(vocab);
  chat->prompt_batch_.emplace(static_cast<int32_t>(std::min(llama_n_batch(chat->ctx_), llama_n_ubatch(chat->ctx_))));
  return chat;
}

ChatModel::~ChatModel() {
  if (ctx_) llama_free(ctx_);
  if (model_) llama_model_free(model_);
}

size_t ChatModel::context_length() const { return llama_n_ctx_seq(ctx_); }

size_t ChatModel::surely_over(const std::string& text) const {
  // Tokenizing a huge prompt would hold the engine for seconds only to refuse it.
  if (longest_piece_ == 0) return 0;
  const size_t least = text.size() / longest_piece_;
  return least >= context_length() ? least : 0;
}

const std::vector<llama_token>& ChatModel::tokens_of(const std::string& text) {
  if (text != counted_text_ || counted_tokens_.empty()) {
    counted_tokens_ = prompt_tokens_->tokenize(text);
    counted_text_ = text;
  }
  return counted_tokens_;
}

size_t ChatModel::count_prompt(const schema::ChatMessages& messages) {
  const std::string text = format_prompt(tmpl_, messages);
  if (const size_t least = surely_over(text)) return least;
  return tokens_of(text).size();
}

void ChatModel::forget() {
  cached_.clear();
  if (auto* mem = llama_get_memory(ctx_)) llama_memory_clear(mem, true);
}

void ChatModel::save_live() {
  if (conversation_.empty()) return;
  // Kept already when nothing was computed since: the newest saved state is this one.
  if (!saved_.empty() && saved_.front().conversation == conversation_ && saved_.front().tokens == cached_) return;
  StateBytes buffer;
  auto take = [&](std::list<Saved>::iterator it) {
    if (it->state.capacity > buffer.capacity) buffer = std::move(it->state);
    return saved_.erase(it);
  };
  for (auto it = saved_.begin(); it != saved_.end();) {
    it = it->conversation == conversation_ ? take(it) : std::next(it);
  }
  if (cached_.size() < kMinSavedTokens) return;
  // Those the new state pushes out: beyond the count, or beyond one context.
  const size_t budget = llama_n_ctx_seq(ctx_);
  size_t tokens = cached_.size();
  size_t kept = 1;
  for (auto it = saved_.begin(); it != saved_.end();) {
    tokens += it->tokens.size();
    if (kept < kMaxSavedStates && tokens <= budget) {
      ++kept;
      ++it;
    } else {
      it = take(it);
    }
  }
  const size_t size = llama_state_seq_get_size(ctx_, 0);
  if (size == 0) return;
  if (buffer.capacity < size) buffer = StateBytes{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, 0};
  if (llama_state_seq_get_data(ctx_, buffer.data.get(), size, 0) != size) return;
  buffer.size = size;
  saved_.push_front(Saved{conversation_, cached_, std::move(buffer)});
}

void ChatModel::restore(std::list<Saved>::iterator it) {
  llama_memory_seq_rm(llama_get_memory(ctx_), 0, -1, -1);
  if (llama_state_seq_set_data(ctx_, it->state.data.get(), it->state.size, 0) == 0) {
    forget();
  } else {
    cached_ = std::move(it->tokens);
  }
  saved_.erase(it);
}

// ---- one reply -------------------------------------------------------------------

ChatReply::ChatReply(ChatModel& model, const schema::ChatMessages& messages, const schema::Settings& settings,
                     const std::string& conversation)
    : model_(model), max_tokens_(settings.max_tokens) {
  auto& c = model_;
  llama_memory_t mem = llama_get_memory(c.ctx_);
  if (!mem) throw Error::conflict("The loaded model cannot generate text.");

  timed_ = c.log_prompts_;
  lap_start_ = std::chrono::steady_clock::now();
  const std::string text = format_prompt(c.tmpl_, messages);
  lap("format");
  n_ctx_ = llama_n_ctx_seq(c.ctx_);
  if (const size_t least = c.surely_over(text)) {
    throw Error::invalid_input("The prompt is too long for the model's context (at least " + std::to_string(least) +
                             " tokens; the context holds " + std::to_string(n_ctx_) + ").");
  }
  const std::vector<llama_token>& prompt = c.tokens_of(text);
  lap("tokenize");
  if (prompt.empty()) throw Error::invalid_input("The prompt is empty.");
  if (prompt.size() >= n_ctx_) {
    throw Error::invalid_input("The prompt is too long for the model's context (" + std::to_string(prompt.size()) +
                             " tokens; the context holds " + std::to_string(n_ctx_) + ").");
  }

  // Reuse what the context holds, or the saved state of this conversation when
  // another one used the context meanwhile.
  const bool can_move = llama_memory_can_shift(mem);
  Reuse plan = plan_reuse(c.cached_, prompt, can_move);
  bool restored = false;
  if (conversation != c.conversation_) {
    c.save_live();
    auto mine = std::find_if(c.saved_.begin(), c.saved_.end(),
                             [&](const auto& s) { return !conversation.empty() && s.conversation == conversation; });
    if (mine != c.saved_.end()) {
      Reuse theirs = plan_reuse(mine->tokens, prompt, can_move);
      if (theirs.reused > plan.reused) {
        c.restore(mine);
        plan = c.cached_.empty() ? Reuse{} : theirs;
        restored = true;
      }
    }
    c.conversation_ = conversation;
  }
  if (plan.reused == 0 || !apply_reuse(mem, plan)) {
    c.forget();
    plan = {};
  }
  c.cached_.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(plan.reused));
  const size_t keep = plan.reused;
  lap("reuse");
  if (timed_) {
    engine_log()->info("Prompt of {} tokens, {} reused{}: {}", prompt.size(), keep,
                       restored ? " (saved state)" : "", json::write_event(boost::json::string(text)));
    lap("log");  // the step timed next is the prompt's decode alone
  }

  Batch& batch = *c.prompt_batch_;
  const auto step = static_cast<size_t>(batch.capacity());
  try {
    for (size_t i = keep; i < prompt.size();) {
      batch.clear();
      const size_t end = std::min(prompt.size(), i + step);
      for (size_t p = i; p < end; ++p) batch.add(prompt[p], static_cast<llama_pos>(p), 0, p + 1 == prompt.size());
      c.decoder_.decode(c.ctx_, batch, "Reading the prompt");
      c.cached_.insert(c.cached_.end(), prompt.begin() + static_cast<std::ptrdiff_t>(i),
                       prompt.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
  } catch (...) {
    // Whatever failed, what the context holds is unknown now: it is not reused.
    c.forget();
    throw;
  }

  lap("prompt");
  sampler_ = make_sampler(settings.temperature);
}

ChatReply::~ChatReply() {
  cancelled_ = true;
  model_.decoder_.wait();  // its failure, if any, no longer matters
  if (sampler_) llama_sampler_free(sampler_);
}

void ChatReply::finish() {
  over_ = true;
  if (auto failure = model_.decoder_.wait()) std::rethrow_exception(failure);
  if (sampler_) llama_sampler_free(std::exchange(sampler_, nullptr));
  model_.save_live();
  lap("save");
  log_laps("Reply of " + std::to_string(generated_) + " tokens");
}

llama_token ChatReply::sample() {
  const float* logits = llama_get_logits_ith(model_.ctx_, -1);
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model_.model_));
  if (!logits || n_vocab <= 0) throw Error::internal("Generating: the model gave no logits.");
  return sample_token(sampler_, logits, n_vocab, candidates_);
}

void ChatReply::lap(std::string_view step) {
  if (!timed_) return;
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - lap_start_).count();
  lap_start_ = now;
  auto it = std::find_if(laps_.begin(), laps_.end(), [&](const auto& l) { return l.first == step; });
  if (it == laps_.end()) {
    laps_.emplace_back(step, ms);
  } else {
    it->second += ms;
  }
}

void ChatReply::log_laps(const std::string& what) {
  if (!timed_) return;
  std::string steps;
  double total = 0;
  for (const auto& [name, ms] : laps_) {
    steps += fmt::format("{}{} {:.2f} ms", steps.empty() ? "" : ", ", name, ms);
    total += ms;
  }
  engine_log()->info("{}: {:.2f} ms in the engine ({})", what, total, steps);
  laps_.clear();
}

std::optional<llama_token> ChatReply::next_token() {
  if (last_out_ || cancelled_) return std::nullopt;
  auto& c = model_;
  if (unfed_) {
    // The time since the sample was the reader's, not the engine's.
    if (timed_) lap_start_ = std::chrono::steady_clock::now();
    step_batch_.clear();
    step_batch_.add(*unfed_, static_cast<llama_pos>(c.cached_.size()), 0, true);
    try {
      decode_or_throw(c.ctx_, step_batch_, "Generating");
    } catch (...) {
      // As for the prompt: a context in an unknown state is not reused.
      c.forget();
      throw;
    }
    c.cached_.push_back(*std::exchange(unfed_, std::nullopt));
    lap("decode");
  }
  if (generated_ >= max_tokens_) {
    last_out_ = true;
    return std::nullopt;
  }
  const llama_token t = sample();
  lap("sample");
  if (generated_ == 0) log_laps("First token");
  ++generated_;
  const bool last = llama_vocab_is_eog(llama_model_get_vocab(c.model_), t) || generated_ >= max_tokens_ ||
                    c.cached_.size() >= n_ctx_;
  if (last) {
    last_out_ = true;
  } else {
    unfed_ = t;
  }
  return t;
}

std::optional<std::string> ChatReply::next_text() {
  const llama_vocab* vocab = llama_model_get_vocab(model_.model_);
  while (const auto t = next_token()) {
    if (llama_vocab_is_eog(vocab, *t)) break;
    std::string text = utf8_.push(token_bytes(vocab, *t));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> ChatReply::next() {
  if (over_) return std::nullopt;
  std::optional<std::string> text;
  model_.decoder_.start([this, &text] { text = next_text(); });
  if (auto failure = model_.decoder_.wait()) {
    over_ = true;
    std::rethrow_exception(failure);
  }
  if (text) return text;
  std::string rest = utf8_.finish();
  finish();
  if (rest.empty()) return std::nullopt;
  return rest;
}

void ChatReply::generate(PieceSink& sink) {
  model_.decoder_.start([this, &sink] { push_all(sink); });
}

void ChatReply::push_all(PieceSink& sink) {
  // Whichever way the generation stops, the sink hears of it.
  struct Ended {
    PieceSink& sink;
    ~Ended() { sink.ended(); }
  } ended{sink};
  while (auto text = next_text()) {
    if (!sink.piece(std::move(*text))) return;
  }
  if (cancelled_) return;
  if (std::string rest = utf8_.finish(); !rest.empty()) sink.piece(std::move(rest));
}

}  // namespace hm::llm
