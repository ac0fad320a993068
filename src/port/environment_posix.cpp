/*
 * Answers come from getenv, the /proc link and dladdr, with text and path bytes passed through
 * unconverted. executable_path helps module_dir_of when the loader knows a module by a relative
 * name, and default_data_dir falls back on home_dir, which falls back on the working directory.
 */
#include "port/environment.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace hm::port {
namespace fs = std::filesystem;

std::optional<std::string> environment_variable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.native(); }

fs::path executable_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

fs::path module_dir_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  const fs::path file(info.dli_fname);
  if (file.is_absolute()) return file.parent_path();
  // The executable itself is named as it was started (relative to the working
  // directory of that moment, which may have changed since).
  const fs::path self = executable_path();
  std::error_code ec;
  // equivalent compares the files, not their spelling: bin/tool matches /opt/x/bin/tool when both
  // reach one file, giving /opt/x/bin. With ec, a failed lookup counts as no match instead of
  // throwing.
  if (!self.empty() && fs::equivalent(file, self, ec)) return self.parent_path();
  return fs::absolute(file, ec).parent_path();
}

fs::path home_dir() {
  if (auto h = environment_variable("HOME"); h && !h->empty()) return *h;
  return fs::current_path();
}

fs::path default_data_dir(std::string_view app_name) {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / app_name;
#else
  if (auto x = environment_variable("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x) / app_name;
  return home_dir() / ".local" / "share" / app_name;
#endif
}

}  // namespace hm::port
