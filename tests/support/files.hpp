#pragma once
// Small file and data helpers shared by the tests.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Sets the environment variable `name` (UTF-8) of this process to `value`.
void set_environment_variable(const std::string& name, const std::string& value);
// This process's id.
long process_id();

// POSIX systems only (files_posix.cpp): the shell and named pipes. On Windows
// make_fifo() and returns_without_pipe_writer() throw std::runtime_error.
//
// Runs `command` through the shell with stderr joined to stdout. `status` is its
// exit code, or -1 when it did not exit normally (or could not start).
struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun run_shell(const std::string& command);

// Makes a named pipe (FIFO) at `path`; throws when it cannot.
void make_fifo(const std::filesystem::path& path);

// Runs `fn` on a thread of its own and waits up to `limit` for it to return. When it
// has not returned by then, it is taken to be waiting on one of `pipes`: their other
// ends are opened and closed again and again until it returns, so that the test can
// fail instead of hanging (a write to a pipe so closed raises SIGPIPE: a test whose
// `fn` may write ignores it). Returns whether `fn` returned within `limit` by itself.
// What `fn` throws is rethrown.
bool returns_without_pipe_writer(const std::vector<std::filesystem::path>& pipes, const std::function<void()>& fn,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace hm::test
