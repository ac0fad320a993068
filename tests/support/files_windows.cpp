// The process's own environment as Windows gives it, for files.hpp. Named pipes
// in the file system and the POSIX shell have no counterpart here.
#include "support/files.hpp"

#include <windows.h>

#include <cstdlib>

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

}  // namespace hm::test
