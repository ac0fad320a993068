#pragma once
// The running program's surroundings as this platform gives them: environment
// variables, the program's own file, the module that holds a function, the user's
// folders. Text in and out is UTF-8 everywhere; paths are std::filesystem::path,
// whose native form is UTF-16 on Windows and bytes elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hm::port {

// The value of the environment variable `name`, or nullopt when it is not set (an
// empty value is returned as such). On Windows it is read in UTF-16 and converted,
// so a value outside the system's code page arrives whole.
std::optional<std::string> environment_variable(std::string_view name);

// The path named by the UTF-8 text `text`. On Windows every "/" stays as it is (the
// system accepts both separators) and invalid UTF-8 becomes U+FFFD; elsewhere the
// bytes are taken unchanged.
std::filesystem::path path_from_utf8(std::string_view text);

// `path` as UTF-8 text (on Windows, converted from UTF-16, an unpaired surrogate
// becoming U+FFFD; elsewhere the bytes unchanged).
std::string path_to_utf8(const std::filesystem::path& path);

// The running executable's file, absolute, or an empty path when the system
// cannot tell. Files shipped with the service are found beside it.
std::filesystem::path executable_path();

// The folder of the loaded module (the executable or a shared library) whose code
// holds `address`, absolute, or an empty path when none does.
std::filesystem::path module_dir_of(const void* address);

// The characters that separate a path's components: both slashes on Windows.
#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// How this platform names a loadable module (a shared library or an extension):
// ".dll" on Windows, ".so" elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view kModuleSuffix = ".dll";
#else
inline constexpr std::string_view kModuleSuffix = ".so";
#endif

// The user's home folder: HOME (USERPROFILE on Windows) when set and not empty,
// otherwise the working directory.
std::filesystem::path home_dir();

// The folder `app_name` inside the platform's per-user application-data folder:
// %APPDATA% on Windows (the home folder when APPDATA is not set), Library/
// Application Support under the home folder on macOS, $XDG_DATA_HOME elsewhere
// (.local/share under the home folder when it is not set or empty).
std::filesystem::path default_data_dir(std::string_view app_name);

}  // namespace hm::port
