// The libraries that are handed a path (SQLite, libzim, libzip) get it whole when
// its names leave ASCII, on every platform: on Windows a path is UTF-16 and each
// library takes UTF-8, so a name passed in the system's code page would be
// mangled or not found. These tests run unchanged on Linux and, as a Windows
// program, under Wine.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zim/archive.h>
#include <zim/item.h>
#include <zip.h>

#include "db/sqlite.hpp"
#include "extract_helper/docx_reader.hpp"
#include "kb/zim.hpp"
#include "kb/zim_content.hpp"
#include "port/environment.hpp"
#include "port/path_order.hpp"
#include "support/zim_fixture.hpp"

namespace hm {
namespace {
namespace fs = std::filesystem;

// "Überleben/Пожар" (survival, fire) under a folder of its own in the system's
// temporary folder, removed afterwards.
class ForeignFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("hm-unicode-" + std::to_string(std::random_device()()));
    dir_ = base_ / port::path_from_utf8("\xc3\x9c" "berleben/\xd0\x9f\xd0\xbe\xd0\xb6\xd0\xb0\xd1\x80");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The names in `dir_`, as UTF-8.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(port::path_to_utf8(entry.path().filename()));
    std::ranges::sort(out);
    return out;
  }

  // An archive of `spec` at `dir_`/`name`. libzim's writer opens its files by
  // narrow name (the system's code page on Windows), so it writes under an ASCII
  // name first, which is then renamed.
  fs::path write_zim(const std::string& name, const test::ZimSpec& spec) const {
    const fs::path staging = base_ / "staging.zim";
    test::write_zim(staging, spec);
    const fs::path target = dir_ / port::path_from_utf8(name);
    fs::rename(staging, target);
    return target;
  }

  static test::ZimSpec fire_articles(const std::string& title) {
    test::ZimSpec spec;
    spec.title = title;
    spec.articles = {
        {"fire_starting", "Fire starting", test::html_page("Fire starting", "<p>Fire starting with a bow drill.</p>")},
        {"fire_safety", "Fire safety", test::html_page("Fire safety", "<p>Keep water near the fire.</p>")},
    };
    return spec;
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(ForeignFolder, TheDatabaseIsCreatedAndReopenedUnderItsOwnName) {
  const fs::path file = dir_ / port::path_from_utf8("\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0.db");  // "база.db"
  const std::string text = "Feuer \xe2\x80\x94 \xd0\xbe\xd0\xb3\xd0\xbe\xd0\xbd\xd1\x8c";
  {
    db::Sqlite sqlite(file);
    sqlite.write([&](db::Connection& c) {
      c.exec("CREATE TABLE notes (body TEXT NOT NULL)");
      db::Statement(c, "INSERT INTO notes (body) VALUES (?)").bind(1, text).run();
    });
  }
  // The file is where it was asked for, not under a name mangled on the way.
  EXPECT_EQ(names(), std::vector<std::string>{"\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0.db"});

  db::Sqlite again(file);
  const std::string stored = again.read([](db::Connection& c) {
    db::Statement s(c, "SELECT body FROM notes");
    return s.step() ? s.str("body") : std::string("no row");
  });
  EXPECT_EQ(stored, text);
}

TEST_F(ForeignFolder, ADatabaseThatCannotBeOpenedIsNamedInUtf8) {
  const fs::path file = dir_ / port::path_from_utf8("fehlt/\xc3\xa4.db");  // in a folder that does not exist
  try {
    db::Sqlite sqlite(file);
    FAIL() << "opened a database in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\xc3\x9c" "berleben"), std::string::npos) << e.what();
  }
}

TEST_F(ForeignFolder, ArchivesAreListedAndSearchedUnderTheirOwnNames) {
  write_zim("Feuer.zim", fire_articles("Feuer \xc3\xbc"));
  const std::string water = "\xd0\x92\xd0\xbe\xd0\xb4\xd0\xb0";  // "Вода"
  write_zim(water + ".zim", fire_articles(water));

  const auto listed = kb::list_installed_zims(dir_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].filename, "Feuer.zim");  // ASCII sorts first, by code point
  EXPECT_EQ(listed[1].filename, water + ".zim");
  for (const auto& source : listed) {
    SCOPED_TRACE(source.filename);
    EXPECT_EQ(source.size_bytes, static_cast<int64_t>(fs::file_size(dir_ / port::path_from_utf8(source.filename))));
    EXPECT_TRUE(source.title.has_value());
    EXPECT_EQ(source.article_count, 2);
    EXPECT_TRUE(source.has_fulltext);
  }
  EXPECT_EQ(listed[0].title, "Feuer \xc3\xbc");

  kb::ZimArchives archives;
  const auto passages = archives.search(dir_, "fire starting", 4);
  ASSERT_EQ(passages.size(), 4u);  // two from each archive, in name order
  EXPECT_EQ(passages[0].locator, "fire_starting");
  EXPECT_EQ(passages[0].snippet, "Fire starting with a bow drill.");
  EXPECT_EQ(passages[2].locator, "fire_starting");
}

TEST_F(ForeignFolder, TheDirectReaderOpensTheArchiveByItsOwnName) {
  const fs::path file = write_zim("\xd0\x9e\xd0\xb3\xd0\xbe\xd0\xbd\xd1\x8c.zim", fire_articles("t"));  // Огонь
  kb::ZimContentReader reader(file);
  EXPECT_TRUE(reader.is_file(file));
  const zim::Archive archive(port::path_to_utf8(file));
  const zim::Item item = archive.getEntryByPath("fire_safety").getItem(true);
  const auto content = reader.read(item.getIndex());
  ASSERT_TRUE(content.has_value()) << "read through libzim instead";
  EXPECT_EQ(*content, std::string(item.getData()));
}

// On Windows, whose file systems do not tell letter cases apart in names, an
// archive may end in ".ZIM" and names sort without regard to case; elsewhere
// neither.
TEST_F(ForeignFolder, ArchiveNamesMatchAndSortAsTheFileSystemComparesThem) {
  test::ZimSpec spec = fire_articles("t");
  spec.fulltext = false;
  for (const std::string name : {"cherry.zim", "Banana.zim", "Date.ZIM", "apple.zim"}) write_zim(name, spec);
  std::vector<std::string> listed;
  for (const auto& source : kb::list_installed_zims(dir_)) listed.push_back(source.filename);
  if (port::kCaseBlindNames) {
    EXPECT_EQ(listed, (std::vector<std::string>{"apple.zim", "Banana.zim", "cherry.zim", "Date.ZIM"}));
  } else {
    EXPECT_EQ(listed, (std::vector<std::string>{"Banana.zim", "apple.zim", "cherry.zim"}));
  }
}

TEST_F(ForeignFolder, AWordDocumentIsReadUnderItsOwnName) {
  const fs::path file = dir_ / port::path_from_utf8("Z\xc3\xbcnden \xd0\xbe\xd0\xb3\xd0\xbd\xd1\x8f.docx");
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>Z\xc3\xbcnden</w:t></w:r></w:p></w:body></w:document>";
  int error = 0;
  zip_t* zip = zip_open(port::path_to_utf8(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << "libzip error " << error;
  zip_source_t* source = zip_source_buffer(zip, document.data(), document.size(), 0);
  ASSERT_GE(zip_file_add(zip, "word/document.xml", source, 0), 0);
  ASSERT_EQ(zip_close(zip), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"Z\xc3\xbcnden \xd0\xbe\xd0\xb3\xd0\xbd\xd1\x8f.docx"});

  EXPECT_EQ(kb::extract_docx(file), "Z\xc3\xbcnden");
}

}  // namespace
}  // namespace hm
