#pragma once
// Small file and data helpers shared by the tests.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace hm::test {

// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Points BRACKEN_DATA_DIR at a fresh folder for this test process (get_paths()
// resolves the data directory once per process, so call this before it) and
// removes the folder when the tests end. Returns the folder.
std::filesystem::path use_temp_data_dir(std::string_view name);

// Runs `command` through the shell with stderr joined to stdout. `status` is its
// exit code, or -1 when it did not exit normally (or could not start).
struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun run_shell(const std::string& command);

}  // namespace hm::test
