#pragma once
// The extraction helper (hollowmere-extract) for tests that extract documents in
// their own process: the service finds it beside its executable, a test executable
// does not.
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace hm::test {

// The helper built beside build/hollowmere-backend.
std::filesystem::path built_extract_helper();

// Points BRACKEN_EXTRACT_HELPER at the built helper.
void use_built_extract_helper();

// The running helpers that this process started.
std::vector<pid_t> extract_helper_children();

}  // namespace hm::test
