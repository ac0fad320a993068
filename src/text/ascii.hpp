#pragma once
// Byte-level text helpers for protocol text (HTTP field names and values, entity
// tags, configuration lists), where only ASCII has meaning.
#include <string>
#include <string_view>

namespace hm::text {

// Space and horizontal tab, the optional white space around HTTP field values.
inline constexpr std::string_view kSpaceTab = " \t";

// `s` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string lower(std::string_view s);

// `s` without the leading and trailing bytes that occur in `blanks`.
std::string_view trim(std::string_view s, std::string_view blanks = kSpaceTab);

}  // namespace hm::text
