#pragma once
// How this platform writes a path in its normal form: the grammar of paths (which
// characters separate, what names a drive or a server) differs by platform.
#include <filesystem>
#include <string_view>

namespace hm::port {

// The UTF-8 `text` as a path in its normal written form: no repeated separators,
// no "." components, no trailing separator ("data/" is "data"), "." when nothing
// else is left. ".." stays, since removing it could change where a symbolic link
// leads. A root stays a root: "/" stays "/".
//
// On Windows either slash separates and the result is written with "\": a drive
// ("C:", "C:\"), a server's share ("\\host\share", for which the two leading
// separators stay) or "\" starts it; a path that begins "\\?\" is taken as it is
// written, since the system reads those without any normalising. Elsewhere only
// "/" separates and the bytes of the names are kept.
std::filesystem::path normal_path(std::string_view text);

}  // namespace hm::port
