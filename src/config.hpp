#pragma once
// The service's environment: where the data directory lives, which port to bind,
// and the process log.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace hm::config {

inline constexpr std::string_view kAppName = "hollowmere-ai";
inline constexpr std::string_view kDataDirEnv = "BRACKEN_DATA_DIR";
inline constexpr std::string_view kPortEnv = "BRACKEN_PORT";

// The data-directory layout; every member derives from the root, none changes.
struct AppPaths {
  explicit AppPaths(std::filesystem::path root);

  std::filesystem::path root;
  std::filesystem::path models;    // root/models
  std::filesystem::path kb;        // root/kb
  std::filesystem::path pdfs;      // root/kb/pdfs
  std::filesystem::path zims;      // root/kb/zims
  std::filesystem::path database;  // root/app.db

  // Creates root, models, kb, pdfs and zims (with missing parents); existing folders
  // are fine. Throws std::filesystem::filesystem_error when one cannot be made.
  void ensure() const;
};

// The process's layout. The first call resolves the root from the environment,
// builds the layout and creates its folders; later calls return the same layout.
const AppPaths& get_paths();

// BRACKEN_PORT as an integer: optional blanks and sign around decimal digits; any
// other text (or none) gives 0. Range is not checked here.
long long requested_port();
// The parsing rule of requested_port, for any text (also used for GPU layers).
// Returns `fallback` when `text` is not such an integer.
long long parse_int_or(std::string_view text, long long fallback);

// The directory of the running executable (through /proc/self/exe), or an empty
// path when it cannot be read. Files shipped with the service are found from here.
std::filesystem::path executable_dir();

// One process log on stderr, INFO and above:
// "2025-01-31 09:15:42,123: hollowmere_ai.main: INFO: message".
void configure_logging();

// The named logger ("hollowmere_ai.main", "hollowmere_ai.db.database", ...), writing
// to the process log. Usable before configure_logging (falls back to stderr).
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// "message" followed by the failure's trace on the next lines: "Exception: " with
// the failure's type and text, then "Caused by: " with those of a nested failure.
std::string with_trace(std::string_view message, const std::exception& e);

// Logs the failure being handled, as "what" with its trace (with_trace), or
// "what: unknown failure" when it is no std::exception. Call it in a catch block.
void log_failure(spdlog::logger& log, std::string_view what,
                 spdlog::level::level_enum level = spdlog::level::err);

namespace detail {

// The data directory when BRACKEN_DATA_DIR is unset or empty: the platform's
// per-user application data folder / kAppName.
std::filesystem::path default_data_dir();

}  // namespace detail

}  // namespace hm::config
