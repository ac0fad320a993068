/*
 * Turns environment variables into a Config, derives and creates the data folders, and owns the
 * process log. read_config parses numbers and splits lists with helpers that fall back rather than
 * throw, so a malformed number does not stop start-up. Loggers made by get_logger share one sink,
 * built on first use under g_log_mutex, which also covers the look-up and registration of logger
 * names. with_trace builds the text that log_failure writes from inside a catch block.
 */
#include "config.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include <boost/core/demangle.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/mutex.hpp"
#include "port/environment.hpp"
#include "port/path_form.hpp"
#include "text/white_space.hpp"

namespace hm::config {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(std::string_view name) { return port::environment_variable(name); }

// The level word of the log line: WARNING rather than spdlog's "warning".
class LevelWord : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: word = "DEBUG"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = "INFO"; break;
      case spdlog::level::warn: word = "WARNING"; break;
      case spdlog::level::err: word = "ERROR"; break;
      case spdlog::level::critical: word = "CRITICAL"; break;
      default: break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog copies a pattern formatter by cloning its flags, so a custom flag has to supply this.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// The one sink of the process log, made on first use.
port::Mutex g_log_mutex;
spdlog::sink_ptr g_sink GUARDED_BY(g_log_mutex);

// Returns a copy of the shared pointer, so callers use the sink without holding the mutex. Takes
// g_log_mutex itself and must not be called with it held.
spdlog::sink_ptr sink() {
  port::MutexLock lock(g_log_mutex);
  if (!g_sink) {
    g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Lines end in "\n" on every platform (spdlog would end them in "\r\n" on
    // Windows): the shell reads the same bytes everywhere.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // The flag is added before the pattern is set, because setting the pattern is what resolves
    // "%*" to LevelWord.
    formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e: %n: %*: %v");
    g_sink->set_formatter(std::move(formatter));
  }
  return g_sink;
}

// "eng+deu" as its names, each trimmed, without empty or repeated ones.
std::vector<std::string> language_names(std::string_view list) {
  // "eng+ deu++eng" gives eng and deu: the empty piece and the second eng are dropped. The end
  // test follows the push, so the last piece is kept too.
  std::vector<std::string> names;
  while (true) {
    const size_t plus = list.find('+');
    const std::string name(text::trim_white_space(list.substr(0, plus)));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (plus == std::string_view::npos) return names;
    list.remove_prefix(plus + 1);
  }
}

// Tesseract's names ("eng", "chi_sim", "script/Latin"), and nothing that could lead
// out of the data folder.
bool is_language_name(std::string_view name) {
  // A leading "/" would make the name an absolute path, and joining that to the data folder would
  // discard the folder. Dots fail the character test below, which rules out "..".
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '/';
  });
}

}  // namespace

fs::path normal_form(std::string_view text) { return port::normal_path(text); }

// The other members are built from the member root, not from the parameter, so they inherit its
// normal form. This relies on root being declared first.
AppPaths::AppPaths(fs::path r)
    : root(normal_form(port::path_to_utf8(r))),
      models(root / "models"),
      kb(root / "kb"),
      pdfs(root / "kb" / "pdfs"),
      zims(root / "kb" / "zims"),
      database(root / "app.db") {}

void AppPaths::ensure() const {
  // Parents stand before their children in this list. An error while testing a folder counts as
  // "not there" and leaves the report to create_directories.
  for (const auto* dir : {&root, &models, &kb, &pdfs, &zims}) {
    std::error_code ec;
    if (fs::is_directory(*dir, ec)) continue;
    fs::create_directories(*dir);  // throws, also when a file stands in the way
    if (!fs::is_directory(*dir)) {
      throw fs::filesystem_error("not a directory", *dir, std::make_error_code(std::errc::not_a_directory));
    }
  }
}

fs::path detail::default_data_dir() { return port::default_data_dir(kAppName); }

Config read_config() {
  Config c;
  const auto root = env(kDataDirEnv);
  c.data_dir = root && !root->empty() ? port::path_from_utf8(*root) : detail::default_data_dir();
  // Kept as long long and not narrowed, so 70000 stays 70000 for the later range check.
  c.port = parse_int_or(env(kPortEnv).value_or("0"), 0);
  c.allowed_origins = env(kAllowedOriginsEnv);
  if (auto v = env(kGpuLayersEnv)) {
    c.n_gpu_layers = static_cast<int>(std::clamp<long long>(parse_int_or(*v, -1), INT_MIN, INT_MAX));
  }
  // Clamped before the cast, so a huge number cannot wrap: -4 and "many" become 0, 4096 becomes
  // 512.
  if (auto v = env(kThreadsEnv)) c.n_threads = static_cast<int>(std::clamp<long long>(parse_int_or(*v, 0), 0, 512));
  c.log_prompts = env(kLogPromptsEnv) == "1";
  c.hub_url = env(kHubUrlEnv).value_or("");
  c.kiwix_url = env(kKiwixUrlEnv).value_or("");
  c.extract_helper = port::path_from_utf8(env(kHelperEnv).value_or(""));
  c.sqlite_vec = env(kSqliteVecEnv);
  c.ocr_languages = language_names(env(kOcrLanguagesEnv).value_or(""));
  return c;
}

std::vector<std::string> installed_ocr_languages(const std::vector<std::string>& languages, const fs::path& data_dir) {
  std::vector<std::string> installed;
  for (const auto& name : languages) {
    std::error_code ec;
    // The name is checked before it becomes part of a path. A file that cannot be examined counts
    // as not installed.
    if (is_language_name(name) && fs::is_regular_file(data_dir / (name + ".traineddata"), ec)) {
      installed.push_back(name);
    } else {
      get_logger("hollowmere_ai.main")->warn("Text recognition language {} is not installed; it is left out", name);
    }
  }
  return installed;
}

const AppPaths& get_paths() {
  // Initialised once, even with several threads calling. If ensure throws, nothing is stored and
  // the next call tries again.
  static const AppPaths paths = [] {
    AppPaths p(read_config().data_dir);
    p.ensure();
    return p;
  }();
  return paths;
}

long long parse_int_or(std::string_view input, long long fallback) {
  std::string_view rest = text::trim_white_space(input);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return fallback;
  long long value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return fallback;
    // Stops while the next step still fits: up to this bound, value * 10 + 9 cannot overflow.
    // Larger numbers saturate by sign instead of wrapping.
    if (value > (LLONG_MAX - 9) / 10) return negative ? LLONG_MIN : LLONG_MAX;  // far outside any port
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

void configure_logging() {
  auto s = sink();
  spdlog::set_level(spdlog::level::info);
  spdlog::flush_on(spdlog::level::info);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  // Fetched before the lock below, since sink() takes the same mutex and it is not recursive.
  auto s = sink();
  port::MutexLock lock(g_log_mutex);
  // Look-up and registration share one lock; otherwise two threads could both miss the name, and
  // spdlog throws when a name is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

fs::path executable_dir() { return port::executable_path().parent_path(); }

std::string with_trace(std::string_view message, const std::exception& e) {
  std::string out(message);
  out += "\nException: ";
  out += boost::core::demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  try {
    // Throws only when e carries a nested exception. One level is followed: a failure nested
    // inside inner is not printed.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += "\nCaused by: ";
    out += boost::core::demangle(typeid(inner).name());
    out += ": ";
    out += inner.what();
  } catch (...) {
    // A nested failure of another type has no text to add.
  }
  return out;
}

void log_failure(spdlog::logger& log, std::string_view what, spdlog::level::level_enum level) {
  try {
    // Rethrows the exception in flight to learn its type; with none being handled, this would end
    // the process.
    throw;
  } catch (const std::exception& e) {
    log.log(level, with_trace(what, e));
  } catch (...) {
    // Called in any catch block: the failure being handled may be of any type.
    log.log(level, "{}: unknown failure", what);
  }
}

}  // namespace hm::config
