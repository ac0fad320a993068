#pragma once
// A model file's vocabulary alone (no weights), for the benchmarks: counts texts in
// tokens the way the engine tokenizes them (start and end tokens added), and cuts a
// text to a token limit. Read after the engine has set llama.cpp up.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <llama.h>

namespace hm::bench {

class VocabTokens {
 public:
  explicit VocabTokens(const std::filesystem::path& model) {
    auto p = llama_model_default_params();
    p.vocab_only = true;
    model_ = llama_model_load_from_file(model.c_str(), p);
    if (!model_) throw std::runtime_error("cannot read the vocabulary of " + model.string());
  }
  ~VocabTokens() { llama_model_free(model_); }
  VocabTokens(const VocabTokens&) = delete;
  VocabTokens& operator=(const VocabTokens&) = delete;

  // `parse_special` reads control-token spellings (<|im_end|>) as those tokens.
  int count(const std::string& text, bool parse_special = false) const {
    return -llama_tokenize(llama_model_get_vocab(model_), text.data(), static_cast<int32_t>(text.size()), nullptr, 0,
                           true, parse_special);
  }

  // The longest run of leading words of `text` that is at most `limit` tokens.
  std::string cut(const std::string& text, int limit) const {
    if (count(text) <= limit) return text;
    std::vector<size_t> ends;  // where each word ends
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') ends.push_back(i);
    }
    size_t lo = 0, hi = ends.size();  // the first lo words fit; hi words do not
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (count(text.substr(0, ends[mid - 1])) <= limit ? lo : hi) = mid;
    }
    return lo ? text.substr(0, ends[lo - 1]) : std::string();
  }

 private:
  llama_model* model_ = nullptr;
};

}  // namespace hm::bench
