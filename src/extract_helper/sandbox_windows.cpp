#include "extract_helper/sandbox.hpp"

#include <windows.h>

namespace hm::kb {

// The job the service put the helper in bounds it (port/helper_process.hpp); a
// restricted token, which would take its rights to files, is still to come.
Sandbox enter_sandbox() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return {};
}

}  // namespace hm::kb
