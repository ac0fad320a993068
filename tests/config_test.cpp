#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/backend_process.hpp"

namespace hm::config {
namespace {

TEST(Config, PortParsing) {
  struct Case {
    const char* text;
    long long port;
  } cases[] = {{"8123", 8123}, {" 8123 ", 8123}, {"", 0},   {"8080.5", 0}, {"abc", 0},
               {"-5", -5},     {"+7", 7},        {"0x10", 0}, {"1_000", 0}, {"99999", 99999},
               {"\t\n\r\f\v12\v", 12},  {"\xC2\xA012", 0},  {"1 2", 0},  {"- 3", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_int_or(c.text, 0), c.port) << '"' << c.text << '"';

  unsetenv("BRACKEN_PORT");
  EXPECT_EQ(requested_port(), 0);
  setenv("BRACKEN_PORT", " 4242", 1);
  EXPECT_EQ(requested_port(), 4242);
  unsetenv("BRACKEN_PORT");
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
  std::ofstream(blocked.models) << "a file where a folder belongs";
  EXPECT_THROW(blocked.ensure(), std::filesystem::filesystem_error);
}

TEST(Config, RootIsShownInNormalForm) {
  struct Case {
    const char* given;
    const char* root;
  } cases[] = {{"data/", "data"}, {"./data//x/", "data/x"}, {"/srv//share/./h/", "/srv/share/h"},
               {"~", "~"},        {"a/../b", "a/../b"},     {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(AppPaths(c.given).root.string(), c.root) << c.given;
}

TEST(Config, DefaultDataDirFollowsXdgDataHome) {
  setenv("XDG_DATA_HOME", "/srv/share", 1);
  EXPECT_EQ(detail::default_data_dir(), std::filesystem::path("/srv/share/hollowmere-ai"));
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
      std::throw_with_nested(std::runtime_error("cannot read"));
    }
  } catch (const std::exception& e) {
    const std::string trace = with_trace("Start-up failed", e);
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
  EXPECT_EQ(&get_paths(), &first);
  EXPECT_EQ(get_paths().root, tmp.path() / "first");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "first" / "kb" / "zims"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "second"));
}

}  // namespace
}  // namespace hm::config
