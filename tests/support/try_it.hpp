#pragma once
// The README's "Try it" commands, run as they stand against a service executable,
// with generated models behind a local stand-in for the model hub and a small
// folder of notes to read.
#include <filesystem>
#include <set>
#include <string>

namespace hm::test {

struct TryItRun {
  int exit_status = -1;  // of the shell that ran the block; -1 when none ran to its end
  std::string output;   // what the commands printed
  std::string service_log;
  std::set<std::string> shared_objects;  // files the service had mapped at the end
};

TryItRun run_readme_try_it(const std::filesystem::path& executable);

// Checks with gtest assertions that every step answered as it should: health, the
// model download and load, the folder read into the index, a cited chat reply and
// the search.
void expect_try_it_answers(const TryItRun& run);

}  // namespace hm::test
