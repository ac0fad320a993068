#pragma once
// Turns the raw bytes of generated tokens into valid UTF-8 text pieces. A token may
// end in the middle of a multi-byte character (byte-fallback vocabularies spell an
// emoji as four tokens); those bytes are held back until the character completes.
// Bytes that can never become valid UTF-8 come out as U+FFFD, one per maximal
// invalid subpart, as the Python and WHATWG decoders do.
#include <string>
#include <string_view>

namespace hm::llm {

class Utf8Pieces {
 public:
  // Adds `bytes` and returns the text that is complete now (possibly empty).
  std::string push(std::string_view bytes);
  // Ends the stream: a held-back incomplete character becomes U+FFFD.
  std::string finish();

 private:
  std::string pending_;  // at most three bytes: the start of an unfinished character
};

}  // namespace hm::llm
