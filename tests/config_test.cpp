/*
 * Checks how environment variables become a Config, how a data directory becomes a set of folders,
 * and how an exception becomes trace text. Most tests walk a table of cases in a loop and print
 * the failing input. ScopedEnv gives each row of the variable table its own environment, so one
 * row cannot colour the next. The last test depends on process-wide state: get_paths keeps its
 * first answer, so nothing else in the same process may have called it earlier.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/backend_process.hpp"

namespace hm::config {
namespace {

TEST(Config, PortParsing) {
  // The fallback passed below is 0, so 0 in this table means the text was refused. The whole
  // trimmed text must be a decimal integer: "8080.5" and "1_000" are refused, not cut short. No
  // port range applies at this level, so -5 and 99999 come through unchanged. Some literals are
  // split after a hex escape because the escape would otherwise swallow the digits 12.
  struct Case {
    const char* text;
    long long port;
  } cases[] = {{"8123", 8123}, {" 8123 ", 8123}, {"", 0},   {"8080.5", 0}, {"abc", 0},
               {"-5", -5},     {"+7", 7},        {"0x10", 0}, {"1_000", 0}, {"99999", 99999},
               {"\t\n\r\f\v12\v", 12},  {"\xC2\xA0" "12\xE3\x80\x80", 12}, {"\xC2" "12", 0},  {"1 2", 0},  {"- 3", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_int_or(c.text, 0), c.port) << '"' << c.text << '"';

}

// Sets one variable for the life of the object, and puts back what was there.
class ScopedEnv {
 public:
  // Saves the old value before changing anything; a null value means the variable is to be absent,
  // not empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer hold once setenv or
    // unsetenv runs.
    if (const char* before = std::getenv(name)) before_ = before;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist is removed again rather than set to "", since read_config tells
  // the two apart for some variables.
  ~ScopedEnv() {
    if (before_) {
      setenv(name_, before_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive this object. The string literals in
  // the table do.
  const char* name_;
  // Empty optional: the variable was not set. An empty string inside it: it was set to nothing.
  std::optional<std::string> before_;
};

TEST(Config, ReadsEachVariable) {
  using Names = std::vector<std::string>;
  // One row sets one variable and checks one field.
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    // A predicate rather than an expected value, because the fields differ in type.
    std::function<bool(const Config&)> holds;
  };
  // The rows pin fallbacks and limits as well as plain values. GPU layers fall back to -1 and cap
  // at INT_MAX, so 99999999999 does not wrap. Threads are held to 0 through 512: -2 gives 0 and
  // 100000 gives 512. For OCR languages, " eng + deu++eng+" is split at each plus, trimmed, and
  // stripped of empty parts and the repeated eng, leaving eng and deu.
  const std::vector<Case> cases = {
      {"BRACKEN_PORT", nullptr, [](const Config& c) { return c.port == 0; }},
      {"BRACKEN_PORT", " 4242", [](const Config& c) { return c.port == 4242; }},
      {"BRACKEN_PORT", "http", [](const Config& c) { return c.port == 0; }},
      {"BRACKEN_N_GPU_LAYERS", nullptr, [](const Config& c) { return c.n_gpu_layers == -1; }},
      {"BRACKEN_N_GPU_LAYERS", "0", [](const Config& c) { return c.n_gpu_layers == 0; }},
      {"BRACKEN_N_GPU_LAYERS", " 12 ", [](const Config& c) { return c.n_gpu_layers == 12; }},
      {"BRACKEN_N_GPU_LAYERS", "+3", [](const Config& c) { return c.n_gpu_layers == 3; }},
      {"BRACKEN_N_GPU_LAYERS", "1.5", [](const Config& c) { return c.n_gpu_layers == -1; }},
      {"BRACKEN_N_GPU_LAYERS", "", [](const Config& c) { return c.n_gpu_layers == -1; }},
      {"BRACKEN_N_GPU_LAYERS", "12abc", [](const Config& c) { return c.n_gpu_layers == -1; }},
      {"BRACKEN_N_GPU_LAYERS", "99999999999", [](const Config& c) { return c.n_gpu_layers == INT_MAX; }},
      {"BRACKEN_N_THREADS", nullptr, [](const Config& c) { return c.n_threads == 0; }},
      {"BRACKEN_N_THREADS", " 3 ", [](const Config& c) { return c.n_threads == 3; }},
      {"BRACKEN_N_THREADS", "-2", [](const Config& c) { return c.n_threads == 0; }},
      {"BRACKEN_N_THREADS", "two", [](const Config& c) { return c.n_threads == 0; }},
      {"BRACKEN_N_THREADS", "100000", [](const Config& c) { return c.n_threads == 512; }},
      {"BRACKEN_LOG_PROMPTS", "1", [](const Config& c) { return c.log_prompts; }},
      {"BRACKEN_LOG_PROMPTS", "yes", [](const Config& c) { return !c.log_prompts; }},
      {"BRACKEN_HUB_URL", "http://127.0.0.1:9/", [](const Config& c) { return c.hub_url == "http://127.0.0.1:9/"; }},
      {"BRACKEN_KIWIX_URL", nullptr, [](const Config& c) { return c.kiwix_url.empty(); }},
      {"BRACKEN_EXTRACT_HELPER", "/opt/x", [](const Config& c) { return c.extract_helper == "/opt/x"; }},
      {"BRACKEN_SQLITE_VEC", nullptr, [](const Config& c) { return !c.sqlite_vec; }},
      {"BRACKEN_SQLITE_VEC", "", [](const Config& c) { return c.sqlite_vec == ""; }},
      {"BRACKEN_ALLOWED_ORIGINS", nullptr, [](const Config& c) { return !c.allowed_origins; }},
      {"BRACKEN_ALLOWED_ORIGINS", "app://x", [](const Config& c) { return c.allowed_origins == "app://x"; }},
      {"BRACKEN_DATA_DIR", "/srv/data", [](const Config& c) { return c.data_dir == "/srv/data"; }},
      {"BRACKEN_OCR_LANGUAGES", nullptr, [](const Config& c) { return c.ocr_languages.empty(); }},
      {"BRACKEN_OCR_LANGUAGES", " ", [](const Config& c) { return c.ocr_languages.empty(); }},
      {"BRACKEN_OCR_LANGUAGES", "eng", [](const Config& c) { return c.ocr_languages == Names{"eng"}; }},
      {"BRACKEN_OCR_LANGUAGES", " eng + deu++eng+", [](const Config& c) { return c.ocr_languages == Names{"eng", "deu"}; }},
      {"BRACKEN_OCR_LANGUAGES", "script/Latin", [](const Config& c) { return c.ocr_languages == Names{"script/Latin"}; }},
  };
  for (const auto& c : cases) {
    // Must stay alive until read_config has run; it restores the variable at the end of each pass.
    ScopedEnv set(c.name, c.value);
    EXPECT_TRUE(c.holds(read_config())) << c.name << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Config, LayoutAndEnsure) {
  test::TempDir tmp;
  AppPaths p(tmp.path() / "root");
  EXPECT_EQ(p.pdfs, tmp.path() / "root" / "kb" / "pdfs");
  EXPECT_EQ(p.database, tmp.path() / "root" / "app.db");
  p.ensure();
  p.ensure();  // again: no complaint
  for (const auto& d : {p.root, p.models, p.kb, p.pdfs, p.zims}) EXPECT_TRUE(std::filesystem::is_directory(d));

  AppPaths blocked(tmp.path() / "blocked");
  std::filesystem::create_directories(blocked.root);
  // The temporary stream closes at the end of this statement, so the file is on disk before ensure
  // runs. The root has to exist first, as opening a stream creates no folders.
  std::ofstream(blocked.models) << "a file where a folder belongs";
  EXPECT_THROW(blocked.ensure(), std::filesystem::filesystem_error);
}

// The clean-up works on the text alone: "./data//x/" loses its dot, doubled slash and final slash
// to become "data/x". A ".." stays, since dropping "a/.." would change the meaning if a were a
// symbolic link, and "~" is not expanded.
TEST(Config, RootIsShownInNormalForm) {
  struct Case {
    const char* given;
    const char* root;
  } cases[] = {{"data/", "data"}, {"./data//x/", "data/x"}, {"/srv//share/./h/", "/srv/share/h"},
               {"~", "~"},        {"a/../b", "a/../b"},     {"/", "/"}};
  // Compared as strings because path equality works element by element and would accept a doubled
  // slash.
  for (const auto& c : cases) EXPECT_EQ(AppPaths(c.given).root.string(), c.root) << c.given;
}

TEST(Config, DefaultDataDirFollowsXdgDataHome) {
  setenv("XDG_DATA_HOME", "/srv/share", 1);
  EXPECT_EQ(detail::default_data_dir(), std::filesystem::path("/srv/share/hollowmere-ai"));
  // An empty XDG_DATA_HOME counts as unset, so the directory is built from HOME instead.
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "/home/user", 1);
  EXPECT_EQ(detail::default_data_dir(), std::filesystem::path("/home/user/.local/share/hollowmere-ai"));
}

TEST(Config, TraceNamesTheFailureAndWhatCausedIt) {
  const std::runtime_error plain("disk full");
  EXPECT_EQ(with_trace("Ingest failed for a.pdf", plain), "Ingest failed for a.pdf\nException: std::runtime_error: disk full");
  try {
    try {
      throw std::out_of_range("page 7");
    } catch (...) {
      // Has to be called inside the handler, where the out_of_range is still the current exception
      // and can be attached as the cause.
      std::throw_with_nested(std::runtime_error("cannot read"));
    }
  } catch (const std::exception& e) {
    const std::string trace = with_trace("Start-up failed", e);
    // The thrown object has a library-made type derived from runtime_error, whose name varies by
    // platform. Only the start and end of the trace are therefore compared exactly, with a search
    // for the base name between them.
    EXPECT_TRUE(trace.starts_with("Start-up failed\nException: ")) << trace;
    EXPECT_NE(trace.find("runtime_error"), std::string::npos) << trace;
    EXPECT_TRUE(trace.ends_with(": cannot read\nCaused by: std::out_of_range: page 7")) << trace;
  }
}

TEST(Config, GetPathsResolvesOnce) {
  test::TempDir tmp;
  setenv("BRACKEN_DATA_DIR", (tmp.path() / "first").c_str(), 1);
  const auto& first = get_paths();
  setenv("BRACKEN_DATA_DIR", (tmp.path() / "second").c_str(), 1);
  // Same address, so the second call returned the stored object and did not read the changed
  // variable.
  EXPECT_EQ(&get_paths(), &first);
  EXPECT_EQ(get_paths().root, tmp.path() / "first");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "first" / "kb" / "zims"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "second"));
}

}  // namespace
}  // namespace hm::config
