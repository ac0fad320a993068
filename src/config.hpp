#pragma once
// The service's environment: the variables it reads (once, at start-up), where the
// data directory lives, and the process log.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace hm::config {

inline constexpr std::string_view kAppName = "hollowmere-ai";
inline constexpr std::string_view kDataDirEnv = "BRACKEN_DATA_DIR";
inline constexpr std::string_view kPortEnv = "BRACKEN_PORT";
inline constexpr std::string_view kAllowedOriginsEnv = "BRACKEN_ALLOWED_ORIGINS";
inline constexpr std::string_view kGpuLayersEnv = "BRACKEN_N_GPU_LAYERS";
inline constexpr std::string_view kThreadsEnv = "BRACKEN_N_THREADS";
inline constexpr std::string_view kLogPromptsEnv = "BRACKEN_LOG_PROMPTS";
inline constexpr std::string_view kHubUrlEnv = "BRACKEN_HUB_URL";
inline constexpr std::string_view kKiwixUrlEnv = "BRACKEN_KIWIX_URL";
inline constexpr std::string_view kHelperEnv = "BRACKEN_EXTRACT_HELPER";
inline constexpr std::string_view kSqliteVecEnv = "BRACKEN_SQLITE_VEC";
inline constexpr std::string_view kOcrLanguagesEnv = "BRACKEN_OCR_LANGUAGES";
// Where Debian's tesseract-ocr-* packages install the recognition languages.
inline constexpr std::string_view kOcrDataDir = "/usr/share/tesseract-ocr/5/tessdata";

// Everything the environment configures. read_config() reads it once at start-up
// and the values are handed down from there: no other part of the service reads the
// environment, and tests set them by value.
struct Config {
  std::filesystem::path data_dir;  // BRACKEN_DATA_DIR, else the per-user default
  // BRACKEN_PORT by parse_int_or (0 when absent or not an integer: any free port);
  // its range is checked when the socket is bound.
  long long port = 0;
  // BRACKEN_ALLOWED_ORIGINS as given: a comma-separated list; nothing when unset.
  std::optional<std::string> allowed_origins;
  // BRACKEN_N_GPU_LAYERS by parse_int_or, clamped to int; -1 (offload every layer)
  // when absent or not an integer.
  int n_gpu_layers = -1;
  // BRACKEN_N_THREADS when it is a positive integer (at most 512); 0 otherwise,
  // which means the physical cores.
  int n_threads = 0;
  bool log_prompts = false;  // BRACKEN_LOG_PROMPTS is exactly "1"
  // Base addresses of the model hub and the ZIM download server (BRACKEN_HUB_URL,
  // BRACKEN_KIWIX_URL); empty when unset or empty: the public servers.
  std::string hub_url;
  std::string kiwix_url;
  // BRACKEN_EXTRACT_HELPER; empty when unset or empty: the helper beside the executable.
  std::filesystem::path extract_helper;
  // BRACKEN_SQLITE_VEC when set (even empty, which no extension loads from);
  // nothing: the vec0.so installed beside the service.
  std::optional<std::string> sqlite_vec;
  // BRACKEN_OCR_LANGUAGES split at "+" ("eng+deu"), each name trimmed, empty and
  // repeated names dropped; empty: no text recognition. Start-up keeps only the
  // installed ones (installed_ocr_languages).
  std::vector<std::string> ocr_languages;
};

// The configuration in the environment now.
Config read_config();

// Those of `languages` whose Tesseract data <name>.traineddata is a file in
// `data_dir`, in order. Logs the warning "Text recognition language <name> is not
// installed; it is left out" for each other one (a name of other characters than
// letters, digits, "_", "-" and inner "/" is never installed).
std::vector<std::string> installed_ocr_languages(const std::vector<std::string>& languages,
                                                 const std::filesystem::path& data_dir = kOcrDataDir);

// The UTF-8 `text` as a path in its normal written form, as the platform writes
// it (port::normal_path): no repeated separators, no "." components, no trailing
// separator ("data/" is "data"), "." when nothing else is left.
std::filesystem::path normal_form(std::string_view text);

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

// The process's layout. The first call builds it on read_config().data_dir and
// creates its folders; later calls return the same layout.
const AppPaths& get_paths();

// An integer in `text`: decimal digits after an optional sign, with white space
// (the service's one rule, no-break spaces included) around them; `fallback` for
// any other text.
long long parse_int_or(std::string_view text, long long fallback);

// The directory of the running executable, or an empty path when the system
// cannot tell. Files shipped with the service are found from here.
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
