/*
 * Checks the catalog of downloadable ZIM archives and the listing of those found on disk. The
 * catalog tests compare fixed entries and paths. The listing tests write small archives, junk,
 * links and pipes into a folder of their own, call list_installed_zims on it and compare the
 * entries it returns, in order. A damaged archive still gets an entry, without metadata and with a
 * warning on stderr, so two tests capture that stream around the call.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config.hpp"
#include "kb/zim.hpp"
#include "support/files.hpp"
#include "support/zim_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;

const fs::path kDataDir = test::use_temp_data_dir("zim-library");

class ZimFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("hm-zim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run with the same process id may have left files here, and a listing would
    // count them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk when
    // the caller lists the folder.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Numbers the articles from 0, so their paths differ and count is the article_count a listing
  // should report: articles(3) holds article_0 to article_2.
  static test::ZimSpec articles(int count, bool fulltext = true) {
    test::ZimSpec spec;
    spec.fulltext = fulltext;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      spec.articles.push_back({"article_" + n, "Article " + n, test::html_page("Article " + n, "<p>Body " + n + "</p>")});
    }
    return spec;
  }

  fs::path dir_;
};

TEST(ZimCatalog, HoldsTheTwoPinnedArchives) {
  const std::string base = "https://download.kiwix.org";
  const auto catalog = get_zim_catalog("");
  ASSERT_EQ(catalog.size(), 2u);

  EXPECT_EQ(catalog[0].id, "wikipedia_en_simple");
  EXPECT_EQ(catalog[0].name, "Simple English Wikipedia (no images)");
  EXPECT_EQ(catalog[0].description, "Plain-language Wikipedia. Small and broadly useful \xe2\x80\x94 recommended.");
  EXPECT_EQ(catalog[0].size_bytes, 350000000);
  EXPECT_EQ(catalog[0].url, base + "/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim");
  EXPECT_EQ(catalog[0].filename, "wikipedia_en_simple_all_nopic.zim");

  EXPECT_EQ(catalog[1].id, "wikipedia_en_medicine");
  EXPECT_EQ(catalog[1].name, "English Wikipedia \xe2\x80\x94 Medicine (no images)");
  EXPECT_EQ(catalog[1].description, "Health and first-aid focused subset of Wikipedia.");
  EXPECT_EQ(catalog[1].size_bytes, 2000000000);
  EXPECT_EQ(catalog[1].url, base + "/zim/wikipedia/wikipedia_en_medicine_nopic_2026-04.zim");
  EXPECT_EQ(catalog[1].filename, "wikipedia_en_medicine_nopic.zim");

  // Another base replaces the download host, and its closing slash must not be doubled before
  // /zim.
  EXPECT_EQ(get_zim_catalog("http://127.0.0.1:8123/")[1].url,
            "http://127.0.0.1:8123/zim/wikipedia/wikipedia_en_medicine_nopic_2026-04.zim");
}

TEST(ZimCatalog, EntriesAreFoundByExactId) {
  ASSERT_TRUE(get_zim_entry("", "wikipedia_en_medicine"));
  EXPECT_EQ(get_zim_entry("", "wikipedia_en_medicine")->filename, "wikipedia_en_medicine_nopic.zim");
  // Letter case, a trailing space and a mere prefix each make a different id; there is no trimming
  // or partial match.
  for (const char* id : {"Wikipedia_en_medicine", "WIKIPEDIA_EN_SIMPLE", "wikipedia_en_simple ", "", "wikipedia"}) {
    EXPECT_FALSE(get_zim_entry("", id)) << id;
  }
}

TEST(ZimCatalog, ArchivesLiveInTheZimFolder) {
  EXPECT_EQ(zim_path(config::get_paths().zims, "wikipedia_en_simple_all_nopic.zim"),
            kDataDir / "kb" / "zims" / "wikipedia_en_simple_all_nopic.zim");
}

TEST_F(ZimFolder, EmptyOrMissingFolderListsNothing) {
  EXPECT_TRUE(list_installed_zims(dir_).empty());
  EXPECT_TRUE(list_installed_zims(dir_ / "missing").empty());
}

TEST_F(ZimFolder, ListsMatchingNamesInByteOrderWithTheirMetadata) {
  test::write_zim(dir_ / "b.zim", articles(3));
  // B is byte 0x42 and b is 0x62, so B.zim comes first. The two names need a file system that
  // tells letter case apart.
  test::write_zim(dir_ / "B.zim", articles(1, /*fulltext=*/false));
  test::write_zim(dir_ / "\xc3\xa9t\xc3\xa9.zim", articles(2));  // "été": sorts after ASCII names
  // Not archives of the folder: a partial download, another letter case, a subfolder.
  test::write_zim(dir_ / "wikipedia_en_simple_all_nopic.zim.part", articles(1));
  test::write_zim(dir_ / "upper.ZIM", articles(1));
  fs::create_directories(dir_ / "sub");
  test::write_zim(dir_ / "sub" / "nested.zim", articles(1));

  const auto zims = list_installed_zims(dir_);
  ASSERT_EQ(zims.size(), 3u);
  EXPECT_EQ(zims[0].filename, "B.zim");
  EXPECT_EQ(zims[1].filename, "b.zim");
  EXPECT_EQ(zims[2].filename, "\xc3\xa9t\xc3\xa9.zim");

  EXPECT_EQ(zims[0].size_bytes, static_cast<int64_t>(fs::file_size(dir_ / "B.zim")));
  EXPECT_EQ(zims[0].article_count, 1);
  EXPECT_FALSE(zims[0].has_fulltext);
  EXPECT_EQ(zims[0].title, "Test archive");
  EXPECT_EQ(zims[1].article_count, 3);
  EXPECT_TRUE(zims[1].has_fulltext);
  EXPECT_EQ(zims[2].article_count, 2);
}

TEST_F(ZimFolder, TitleIsAbsentOrDecodedWithReplacement) {
  auto untitled = articles(1);
  untitled.title.reset();
  test::write_zim(dir_ / "a.zim", untitled);
  auto broken = articles(1);
  // Two faults for the decoder: \xff is no UTF-8 byte, and \xe2\x80 is a three-byte character cut
  // after two. Each becomes one U+FFFD, the \xef\xbf\xbd expected below, while the valid \xc3\xa9
  // stays.
  broken.title = "Caf\xc3\xa9 \xff guide \xe2\x80";
  test::write_zim(dir_ / "b.zim", broken);

  const auto zims = list_installed_zims(dir_);
  ASSERT_EQ(zims.size(), 2u);
  EXPECT_EQ(zims[0].title, std::nullopt);
  EXPECT_EQ(zims[0].article_count, 1);
  EXPECT_EQ(zims[1].title, "Caf\xc3\xa9 \xef\xbf\xbd guide \xef\xbf\xbd");
}

TEST_F(ZimFolder, UnreadableArchiveIsListedWithAWarning) {
  write_file("junk.zim", "this is not an archive");
  test::write_zim(dir_ / "ok.zim", articles(1));

  ::testing::internal::CaptureStderr();
  const auto zims = list_installed_zims(dir_);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(zims.size(), 2u);
  EXPECT_EQ(zims[0].filename, "junk.zim");
  // The size comes from the file, not from the archive's content, so it is known even here: the
  // text written above is 22 bytes.
  EXPECT_EQ(zims[0].size_bytes, 22);
  EXPECT_EQ(zims[0].title, std::nullopt);
  EXPECT_EQ(zims[0].article_count, std::nullopt);
  EXPECT_FALSE(zims[0].has_fulltext);
  EXPECT_EQ(zims[1].article_count, 1);
  EXPECT_NE(log.find("hollowmere_ai.kb.zim: WARNING: Could not read ZIM junk.zim\n"), std::string::npos) << log;
  EXPECT_NE(log.find("junk.zim\nException: "), std::string::npos) << "the reason follows the warning: " << log;
  EXPECT_EQ(log.find("ok.zim"), std::string::npos);
}

// Only regular files, or links to them, are archives. A named pipe is not read,
// and not waited on: opening one for reading would wait for a writer.
TEST_F(ZimFolder, NamedPipeOrFolderIsAnUnreadableArchiveAndNeverWaitedOn) {
  test::make_fifo(dir_ / "pipe.zim");
  // A link counts as what it points to: the one to the pipe is unreadable, the one to ok.zim gives
  // an article count.
  fs::create_symlink(dir_ / "pipe.zim", dir_ / "link-to-pipe.zim");
  fs::create_directories(dir_ / "folder.zim");
  test::write_zim(dir_ / "ok.zim", articles(1));
  fs::create_symlink(dir_ / "ok.zim", dir_ / "link-to-ok.zim");

  std::vector<schema::ZimSource> zims;
  std::string log;
  const bool prompt = test::returns_without_pipe_writer({dir_ / "pipe.zim"}, [&] {
    ::testing::internal::CaptureStderr();
    zims = list_installed_zims(dir_);
    log = ::testing::internal::GetCapturedStderr();
  });
  EXPECT_TRUE(prompt) << "the listing waited on the named pipe";

  ASSERT_EQ(zims.size(), 5u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"folder.zim", false}, {"link-to-ok.zim", true}, {"link-to-pipe.zim", false}, {"ok.zim", true}, {"pipe.zim", false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, readable] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(zims[i].filename, name);
    EXPECT_EQ(zims[i].article_count.has_value(), readable);
    // Checks both ways: a readable name must have no warning. The text before the name keeps
    // ok.zim from matching within link-to-ok.zim, and the newline ends the name.
    EXPECT_EQ(log.find("Could not read ZIM " + name + "\n") != std::string::npos, !readable) << log;
  }
}

TEST_F(ZimFolder, UnreadableSizeFailsTheListing) {
  test::write_zim(dir_ / "ok.zim", articles(1));
  // The link's target does not exist, so its size cannot be read. Unlike bad content, this throws
  // for the whole call, and ok.zim beside it is not returned either.
  fs::create_symlink(dir_ / "vanished", dir_ / "gone.zim");
  EXPECT_THROW(list_installed_zims(dir_), fs::filesystem_error);
}

}  // namespace
}  // namespace hm::kb
