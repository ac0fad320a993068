#include "port/environment.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "port/win32_text.hpp"

namespace hm::port {
namespace fs = std::filesystem;

std::optional<std::string> environment_variable(std::string_view name) {
  const wchar_t* v = ::_wgetenv(win32::widen(name).c_str());
  if (!v) return std::nullopt;
  return win32::narrow(v);
}

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::widen(text)); }

std::string path_to_utf8(const fs::path& path) { return win32::narrow(path.native()); }

namespace {

// The file of `module` (nullptr: the executable), however long its path.
fs::path module_file(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

fs::path executable_path() { return module_file(nullptr); }

fs::path module_dir_of(const void* address) {
  if (!address) return {};  // which would name the executable
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  return module_file(module).parent_path();
}

fs::path home_dir() {
  if (auto h = environment_variable("USERPROFILE"); h && !h->empty()) return path_from_utf8(*h);
  if (auto h = environment_variable("HOME"); h && !h->empty()) return path_from_utf8(*h);
  return fs::current_path();
}

fs::path default_data_dir(std::string_view app_name) {
  // An APPDATA set but empty is taken as it is: the folder lands under the working
  // directory, as a relative BRACKEN_DATA_DIR would.
  if (auto a = environment_variable("APPDATA")) return path_from_utf8(*a) / path_from_utf8(app_name);
  return home_dir() / path_from_utf8(app_name);
}

}  // namespace hm::port
