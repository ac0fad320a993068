// The spill keeps a document's chunks and vectors exactly, whether they stay in
// memory or move to its file, and the file never has a name in the directory.
#include "rag/spill.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace hm::rag {
namespace fs = std::filesystem;
namespace {

// Names that start with a dot count too, because directory_iterator leaves out only "." and "..",
// so a hidden spill file would show here.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ChunkSpill, GivesBackWhatItWasGivenInMemoryAndOnDisk) {
  test::TempDir tmp;
  // The texts come to 8562 bytes and the vectors to 50 * 768 * 4 = 153600, well under 1 MiB, while
  // the texts alone pass 100 bytes at the seventh chunk.
  for (const size_t limit : {size_t{1} << 20, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(limit);
    ChunkSpill spill(tmp.path(), limit);
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) texts.push_back(std::string(static_cast<size_t>(i * 7), static_cast<char>('a' + i % 26)));
    // The explicit length 8 keeps the NUL and what follows it; without it the string would end
    // after "with".
    texts[3] = std::string("with\0nul", 8);
    for (size_t i = 0; i < texts.size(); ++i) spill.add_chunk(static_cast<int>(i) - 1, texts[i]);
    for (size_t i = 0; i < texts.size(); ++i) spill.add_vector(std::vector<float>(768, static_cast<float>(i) / 3));
    EXPECT_EQ(spill.on_disk(), limit < (size_t{1} << 20));
    EXPECT_EQ(entries(tmp.path()), 0u) << "the spill file has no name";

    ASSERT_EQ(spill.chunks(), texts.size());
    ASSERT_EQ(spill.vectors(), texts.size());
    std::string text;
    std::vector<float> vector;
    int page = 0;
    // The test comes before the decrement, so the body sees 49 down to 0 and the unsigned index
    // never wraps inside it.
    for (size_t i = texts.size(); i-- > 0;) {  // any order
      spill.chunk(i, page, text);
      EXPECT_EQ(page, static_cast<int>(i) - 1);
      EXPECT_EQ(text, texts[i]);
      spill.vector(i, vector);
      EXPECT_EQ(vector, std::vector<float>(768, static_cast<float>(i) / 3));
    }
    // One value short of the 768 that the stored vectors have; the index on the next line is one
    // past the last.
    EXPECT_THROW(spill.add_vector(std::vector<float>(767)), std::invalid_argument);
    EXPECT_THROW(spill.vector(texts.size(), vector), std::out_of_range);
  }
}

TEST(ChunkSpill, LeftoversOfAnEarlierProcessAreRemovedAndNothingElse) {
  test::TempDir tmp;
  std::ofstream(tmp.path() / ".ingest-spill-Ab12Cd") << "left";
  std::ofstream(tmp.path() / "app.db") << "kept";
  remove_spill_leftovers(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / ".ingest-spill-Ab12Cd"));
  EXPECT_TRUE(fs::exists(tmp.path() / "app.db"));
}

TEST(ChunkSpill, AFileThatCannotBeMadeIsAnError) {
  // Construction has to succeed even though the directory is missing; the error belongs to the
  // first chunk, which a limit of 0 sends to disk.
  ChunkSpill spill("/nonexistent-spill-dir", 0);
  EXPECT_THROW(spill.add_chunk(1, "text"), std::runtime_error);
}

}  // namespace
}  // namespace hm::rag
