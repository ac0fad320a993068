#pragma once
// A chat model loaded for the engine, and the replies generated on it.
//
// The model state of the last prompt and reply stays in the context, and the next
// prompt computes only what it does not share with it: its common beginning, and
// runs of at least 32 tokens that moved to an earlier place (a history window that
// slid). Moved runs keep the state they had, computed after the text that preceded
// them then, as llama.cpp's server does when it reuses its cache. The states of a
// few recent other conversations are kept aside in host memory (within one
// context's worth of tokens), so that a turn of another conversation in between
// does not make the next turn of this one compute its history again. A reply's
// state is put aside when the reply ends, so that a prompt of another conversation
// need not wait for that copy; a reply left unfinished is put aside when the next
// conversation comes.
//
// Every decode of a reply runs on the model's decode thread. A reply is either
// pulled piece by piece, each computed while the caller waits, or generated as one
// job there that hands each piece to a sink as it comes (piece_sink.hpp): the sink
// sends it on while the next token is computed, as llama.cpp's own loop feeds a
// token back at once.
//
// Not thread-safe: the engine lock serialises every use of a model and of the
// replies on it, and a reply must end before its model is released.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llama.h>

#include "llm/backend.hpp"
#include "llm/batch.hpp"
#include "llm/decode_thread.hpp"
#include "llm/piece_sink.hpp"
#include "llm/prompt_tokens.hpp"
#include "llm/utf8_pieces.hpp"
#include "schemas/common.hpp"
#include "schemas/settings.hpp"

namespace hm::llm {

class ChatModel {
 public:
  // Loads the file at `path` with a context of `n_ctx` (> 0) tokens. Throws
  // hm::Error naming the file and the reason: as load_model says for the file, an
  // internal one when the context cannot be made (no memory for it).
  static std::unique_ptr<ChatModel> load(const std::filesystem::path& path, int n_ctx, const EngineOptions& options);
  ~ChatModel();
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  // Tokens in the context (per sequence).
  size_t context_length() const;
  // Tokens of the prompt that ChatReply would read for `messages`. A prompt that
  // surely exceeds the context is not tokenized: the answer is then a lower bound,
  // at least context_length(). The tokens of the last prompt counted are kept for
  // the reply that reads it. Throws hm::Error as ChatReply does.
  size_t count_prompt(const schema::ChatMessages& messages);

 private:
  friend class ChatReply;
  ChatModel() = default;

  // Empties the context's memory and what it is known to hold.
  void forget();
  // Keeps the state in the context aside under its conversation, in place of an
  // older one of the same conversation; nothing when it is kept already.
  void save_live();
  // Bytes of a model state, uninitialised until written: a buffer is reused from
  // one saved state to the next, since a fresh one costs its page faults.
  struct StateBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t size = 0;
  };
  struct Saved {
    std::string conversation;
    std::vector<llama_token> tokens;
    StateBytes state;
  };
  // Puts a saved state back into the context (and out of the saved list).
  void restore(std::list<Saved>::iterator it);
  // The least number of tokens `text` may take, when that is more than the context
  // holds; 0 otherwise.
  size_t surely_over(const std::string& text) const;
  // The tokens of `text`, the same as those of the last text asked for when it is.
  const std::vector<llama_token>& tokens_of(const std::string& text);

  // Set once by load().
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  std::unique_ptr<ComputePool> pool_;  // goes after ctx_
  DecodeThread decoder_;
  std::optional<std::string> tmpl_;
  // For a vocabulary whose tokens spell the text exactly (SentencePiece, BPE), a
  // prompt of more than n_ctx times its longest piece cannot fit; 0 otherwise.
  size_t longest_piece_ = 0;
  std::optional<PromptTokens> prompt_tokens_;
  std::string counted_text_;  // the last prompt tokenized, and its tokens
  std::vector<llama_token> counted_tokens_;
  // A prompt is read in decodes of at most n_batch and n_ubatch tokens; the batch
  // is kept from one prompt to the next, since a fresh one allocates per token.
  std::optional<Batch> prompt_batch_;
  bool log_prompts_ = false;

  // Tokens whose state sits in the context's memory (sequence 0), and the
  // conversation they belong to ("" for none).
  std::vector<llama_token> cached_;
  std::string conversation_;
  // States of other conversations (and of this one as its last reply ended), most
  // recently used first.
  std::list<Saved> saved_;
};

// One reply being generated on a ChatModel.
class ChatReply {
 public:
  // Formats `messages` with the model's own chat template (ChatML when it has none
  // that llama.cpp knows) and reads the prompt into the context, reusing what it
  // holds for `conversation` ("" for none). Throws hm::Error: invalid_input when
  // the prompt is empty or does not fit the context ("The prompt is too long for
  // the model's context ..."), conflict when the model cannot generate text at all,
  // internal when llama.cpp fails. With the engine's log_prompts option
  // the prompt is logged with its counts.
  ChatReply(ChatModel& model, const schema::ChatMessages& messages, const schema::Settings& settings,
            const std::string& conversation);
  // Stops a generation under way (after the decode it is in, or as soon as its
  // sink returns) and waits for it.
  ~ChatReply();
  ChatReply(const ChatReply&) = delete;
  ChatReply& operator=(const ChatReply&) = delete;

  // The reply's tokens are sampled as make_sampler(settings.temperature) samples;
  // it ends at an end-of-generation token, after settings.max_tokens tokens, or when
  // the context is full. Its text comes out in non-empty pieces of valid UTF-8, the
  // same whether pulled or pushed. Use one way or the other, once.

  // Pulled: the next piece, or nothing; the piece that ends the reply may still
  // carry text, and over() tells that it has ended. Throws an internal hm::Error on
  // a llama.cpp failure.
  std::optional<std::string> next();
  bool over() const { return over_; }

  // Pushed: the rest of the reply generated as one job on the decode thread, each
  // piece handed to `sink` there (piece_sink.hpp); returns at once. `sink` must
  // outlive the generation: until finish(), or this reply's end.
  void generate(PieceSink& sink);
  // Once the sink has heard ended(): waits for the job to return, keeps the state
  // aside, and throws the generation's failure, if any. The reply is over().
  void finish();

 private:
  // On the decode thread (or the caller's, while nothing runs there): feeds back
  // the token sampled last, if any, and samples the next; nothing once the last
  // token is out. A token with no room to be fed back is the last.
  std::optional<llama_token> next_token();
  // On the decode thread: the next non-empty piece of text; nothing once the last
  // token is out (what utf8_ holds back is left to the caller).
  std::optional<std::string> next_text();
  // The job of generate().
  void push_all(PieceSink& sink);
  llama_token sample();
  // With prompts logged, where the engine's time goes: `lap` ends a step (adding
  // to the time of the steps of that name), and log_laps logs and clears them: at
  // the first token, and for the rest of the reply when it ends. Only one thread
  // at a time times: the caller until the first token is asked for, then the
  // decode thread (a step starts where a feed-back starts, so a wait for the reader
  // is no step), then finish().
  void lap(std::string_view step);
  void log_laps(const std::string& what);

  ChatModel& model_;
  const int max_tokens_;
  uint32_t n_ctx_ = 0;
  bool over_ = false;

  // The generation's, touched by one thread at a time: the decode thread while a
  // job runs, the caller in between.
  Utf8Pieces utf8_;
  llama_sampler* sampler_ = nullptr;
  std::vector<llama_token_data> candidates_;
  Batch step_batch_{1};
  int generated_ = 0;
  std::optional<llama_token> unfed_;  // sampled, not yet fed back
  bool last_out_ = false;             // the reply's last token has been sampled

  std::atomic<bool> cancelled_{false};  // the reply is abandoned: stop generating

  bool timed_ = false;
  std::chrono::steady_clock::time_point lap_start_;
  std::vector<std::pair<std::string_view, double>> laps_;
};

}  // namespace hm::llm
