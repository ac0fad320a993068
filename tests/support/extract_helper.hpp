#pragma once
// The extraction helper (hollowmere-extract) as tests see it. The test programs find
// a copy beside themselves, as the service finds its own.
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace hm::test {

// The helper built beside build/hollowmere-backend.
std::filesystem::path built_extract_helper();

// The running helpers that this process started.
std::vector<pid_t> extract_helper_children();

}  // namespace hm::test
