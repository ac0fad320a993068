#pragma once
// The steps of the ZIM search (kb/zim.hpp), for its tests and fuzz targets.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/common.hpp"

namespace zim {
class Archive;
class Searcher;
}  // namespace zim

namespace hm::kb {

class ZimContentReader;

namespace detail {

// Metadata `key` of an open archive decoded as UTF-8 (invalid sequences become
// U+FFFD), or nothing when it is missing or cannot be read. Never throws.
std::optional<std::string> metadata(const zim::Archive& archive, const std::string& key);

// The significant words of `query` in order, repetitions kept: the maximal runs of
// ASCII a-z and 0-9 in its full Unicode lower-casing that are longer than two
// characters and not stop words.
std::vector<std::string> significant_terms(std::string_view query);


// The passages of the first min(k, estimated matches) results of one full-text
// query, in ranking order. A blank query (text/white_space.hpp) searches nothing.
// Item content is read through `content` (which must have the archive's file
// open) where it can, else through libzim; the bytes are the same.
std::vector<schema::Source> run_query(zim::Searcher& searcher, const zim::Archive& archive, std::string_view query,
                                      int k, ZimContentReader* content = nullptr);

// The first `limit` code points of the text of an HTML document (its body's text
// nodes outside script, style and template, joined by one blank) with every run of
// white space collapsed to one blank and none at either end. Never throws.
//
// Only as much of the document is parsed as the snippet needs: prefixes of
// `first_prefix` bytes, then four times as many, and so on, until a prefix holds
// the whole snippet well before its end (or the whole document is read). The result
// is the same as parsing the whole document.
std::string snippet(std::string_view html, size_t limit = 400);
std::string snippet(std::string_view html, size_t limit, size_t first_prefix);

}  // namespace detail
}  // namespace hm::kb
