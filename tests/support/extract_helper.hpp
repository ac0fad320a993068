#pragma once
// The extraction helper (hollowmere-extract) as tests see it. The test programs find
// a copy beside themselves, as the service finds its own.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kb/extract.hpp"

namespace hm::test {

// The helper built beside build/hollowmere-backend.
std::filesystem::path built_extract_helper();

// The running helpers that this process started.
std::vector<pid_t> extract_helper_children();

// extract_document of `path`, and the process log it wrote meanwhile.
std::pair<std::vector<std::string>, std::string> extract_logged(const std::filesystem::path& path,
                                                    const kb::ExtractLimits& limits = {});
// The log holds exactly one line: the document warning naming `path`, no trace.
void expect_failure_warning(const std::string& log, const std::filesystem::path& path);

}  // namespace hm::test
