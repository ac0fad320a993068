// The process's own environment as Windows gives it, for files.hpp. Named pipes
// in the file system have no counterpart here: the cases that make one are left
// out of the Windows runs (tests/CMakeLists.txt), and make them fail if run.
#include "support/files.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

#include "port/environment.hpp"
#include "port/win32_text.hpp"

namespace hm::test {

// In UTF-16 and in the C runtime's copy too, which is where the service reads it.
void set_environment_variable(const std::string& name, const std::string& value) {
  const std::wstring wide_name = port::win32::widen(name);
  const std::wstring wide_value = port::win32::widen(value);
  ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

void make_fifo(const std::filesystem::path& path) {
  throw std::runtime_error("no named pipes in the file system on Windows: " + port::path_to_utf8(path));
}

bool returns_without_pipe_writer(const std::vector<std::filesystem::path>&, const std::function<void()>&,
                                 std::chrono::milliseconds) {
  throw std::runtime_error("no named pipes in the file system on Windows");
}

}  // namespace hm::test
