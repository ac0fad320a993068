/*
 * Lets tests find the extraction helper, see which copies are running and check what an extraction
 * logs. Running helpers are found by reading /proc, so that part depends on Linux.
 */
#include "support/extract_helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kb/extract_client.hpp"

namespace hm::test {
namespace fs = std::filesystem;

fs::path built_extract_helper() { return fs::path(HM_BACKEND_EXE).parent_path() / kb::kHelperName; }

std::vector<pid_t> extract_helper_children() {
  std::vector<pid_t> children;
  std::error_code error;
  // With the error code, a /proc that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only names made wholly of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // Skips the parenthesis and the blank after it: "42 (a) b) S 7" leaves "S 7", so state is S
    // and parent is 7.
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    // The kernel cuts names to 15 characters.
    if (parent == ::getpid() && state != 'Z' && kb::kHelperName.starts_with(comm) && !comm.empty()) {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

std::pair<std::vector<std::string>, std::string> extract_logged(const fs::path& path, const kb::ExtractLimits& limits) {
  ::testing::internal::CaptureStderr();
  // Runs in a statement of its own, so the log is collected only after the extraction has
  // finished.
  auto sections = kb::extract_document(path, limits);
  return {std::move(sections), ::testing::internal::GetCapturedStderr()};
}

void expect_failure_warning(const std::string& log, const fs::path& path) {
  // What stands before the logger's name is left unchecked. The text must end in a newline, so the
  // single newline counted below means exactly one line.
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.extract: WARNING: Failed to extract text from " + path.string() + "\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace hm::test
