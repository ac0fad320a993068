#pragma once
// UTF-8 and UTF-16 conversions for the Windows implementations in port/ (private
// to them). Invalid input never fails: it converts to U+FFFD.
#include <string>
#include <string_view>

namespace hm::port::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The text of a Windows error code (GetLastError), in UTF-8, without its line end.
std::string error_text(unsigned long code);

}  // namespace hm::port::win32
