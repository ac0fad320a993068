#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zim/archive.h>
#include <zim/item.h>
#include <zim/writer/creator.h>
#include <zim/writer/item.h>
#include <lzma.h>
#include <zstd.h>

#include "kb/zim_content.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;

struct TestItem {
  std::string path;
  std::string content;
  // False puts a hint against compression on the item, which then lands in a cluster the reader
  // has to leave to libzim.
  bool compress = true;
};

// Pages of random length and text (ASCII and multi-byte UTF-8), a few empty ones,
// and one larger than a cluster and than a zstd block.
std::vector<TestItem> random_items(int count, std::mt19937& rng) {
  static const std::vector<std::string> words = {"water ", "boil ", "\xc3\xa9t\xc3\xa9 ", "\xe6\xb0\xb4 ",
                                                 "<p>", "</p>", "&amp;", "\n\t"};
  std::vector<TestItem> items;
  for (int i = 0; i < count; ++i) {
    TestItem item{"page_" + std::to_string(i), {}};
    // Pages 0, 17, 34 and so on stay empty, so clusters also hold blobs whose start and end
    // offsets are equal.
    const size_t length = i % 17 == 0 ? 0 : rng() % 900;
    for (size_t w = 0; w < length; ++w) item.content += words[rng() % words.size()];
    items.push_back(std::move(item));
  }
  // The words average a little over 4 bytes, so this adds roughly 260 KB to the middle page. Needs
  // a count of at least 1.
  for (size_t w = 0; w < 60000; ++w) items[count / 2].content += words[rng() % words.size()];
  return items;
}

// Writes an archive of small clusters (so that most hold several items), with one
// redirect ("moved" to the first item).
void write_archive(const fs::path& file, const std::vector<TestItem>& items, size_t cluster_size = 8 * 1024) {
  zim::writer::Creator creator;
  creator.configVerbose(false).configNbWorkers(1).configClusterSize(cluster_size);
  creator.startZimCreation(file.string());
  creator.addMetadata("Title", "Content test");
  for (const auto& item : items) {
    zim::writer::Hints hints{{zim::writer::FRONT_ARTICLE, 1}};
    if (!item.compress) hints[zim::writer::COMPRESS] = 0;
    creator.addItem(zim::writer::StringItem::create(item.path, "text/html", item.path, hints, item.content));
  }
  // Needs at least one item, since the target is the first one.
  creator.addRedirection("moved", "Moved", items.front().path);
  creator.finishZimCreation();
}

uint64_t little_endian(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  // Goes from the highest byte down: 34 12 at width 2 gives 0x12, then 0x1234. The cast keeps
  // bytes from 0x80 up from being sign-extended over the bits already gathered.
  for (size_t i = width; i > 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
  return v;
}

void put_little_endian(std::string& bytes, size_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; ++i, v >>= 8) bytes[at + i] = static_cast<char>(v & 0xff);
}

// Replaces cluster `cluster` of the archive: `change` gets its decoded bytes and
// its info byte; the result is compressed again and written in place (the frame
// must fit where the old one was).
template <typename Change>
void rewrite_cluster(const fs::path& file, uint32_t cluster, Change change) {
  // The header holds the position of the cluster pointer list at 48, the number of clusters at 28
  // and the position of the checksum at 72. A cluster is taken to run up to the next one's start,
  // and the last one up to the checksum.
  std::string zim = test::read_file(file);
  const uint64_t pointers = little_endian(zim, 48, 8);
  const uint64_t at = little_endian(zim, pointers + 8 * cluster, 8);
  const uint64_t next = cluster + 1 < little_endian(zim, 28, 4) ? little_endian(zim, pointers + 8 * (cluster + 1), 8)
                                                                : little_endian(zim, 72, 8);
  std::string decoded(16 * 1024 * 1024, '\0');
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // The frame starts after the one info byte, which says how the cluster is stored.
  ZSTD_inBuffer in{zim.data() + at + 1, next - at - 1, 0};
  ZSTD_outBuffer out{decoded.data(), decoded.size(), 0};
  for (size_t left = 1; left != 0;) {
    left = ZSTD_decompressStream(dctx.get(), &out, &in);
    // A failed ASSERT leaves this function only, so the caller carries on, with the file unchanged
    // because writing it is the last step.
    ASSERT_FALSE(ZSTD_isError(left)) << "cluster " << cluster << " is no zstd frame";
    ASSERT_TRUE(left == 0 || in.pos < in.size);
  }
  decoded.resize(out.pos);

  char info = zim[at];
  change(decoded, info);
  std::string frame(ZSTD_compressBound(decoded.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
  // The frame header then carries no decoded size, so whoever reads it learns the size only by
  // decoding.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), decoded.data(), decoded.size()));
  ZSTD_freeCCtx(cctx);
  ASSERT_LE(frame.size(), next - at - 1) << "the changed cluster does not fit";
  zim[at] = info;
  // Replaces exactly as many bytes as it inserts, so the archive keeps its length and every
  // pointer stays valid. A shorter frame leaves the tail of the old one behind it.
  zim.replace(at + 1, frame.size(), frame);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << zim;
}

// The number of the cluster that holds the item at `path`.
uint32_t cluster_of(const fs::path& file, const std::string& path) {
  // Entries are numbered in path order, the order of the pointer list whose position is at 32. The
  // entry's record has its cluster number at offset 8; a redirect has no cluster, so the path must
  // name an item.
  const auto index = zim::Archive(file.string()).getEntryByPath(path).getIndex();
  const std::string zim = test::read_file(file);
  const uint64_t dirent = little_endian(zim, little_endian(zim, 32, 8) + 8 * index, 8);
  return static_cast<uint32_t>(little_endian(zim, dirent + 8, 4));
}

struct Outcome {
  size_t answered = 0;
  size_t items = 0;
};

// Reads every entry (in path order, then `rounds` times in random order) through
// the reader and through libzim: where the reader answers, libzim must give the
// same bytes without failing.
Outcome expect_agreement(const fs::path& file, ZimContentReader& reader, int rounds = 2) {
  // A missing answer is no failure here, only a lower `answered`; a caller that needs answers has
  // to check the count. The fixed seed repeats the same orders on each run, and `rounds` of 2
  // makes three passes.
  zim::Archive archive(file.string());
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < archive.getAllEntryCount(); ++i) entries.push_back(i);
  std::mt19937 rng(42);
  Outcome outcome;
  for (int round = 0; round <= rounds; ++round) {
    if (round > 0) std::shuffle(entries.begin(), entries.end(), rng);
    for (uint32_t index : entries) {
      const zim::Entry entry = archive.getEntryByPath(index);
      // Follows redirects, so "moved" is compared as the page it leads to.
      const zim::Item item = entry.getItem(true);
      const auto direct = reader.read(item.getIndex());
      ++outcome.items;
      if (!direct) continue;
      ++outcome.answered;
      std::string expected;
      // On a damaged cluster libzim may throw. That is a test failure only because the reader has
      // already answered for this item.
      try {
        const zim::Blob blob = item.getData();
        expected.assign(blob.data(), blob.size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << entry.getPath() << ": the reader answered where libzim fails: " << e.what();
        continue;
      }
      EXPECT_EQ(*direct, expected) << entry.getPath();
    }
  }
  return outcome;
}

// One archive for all tests (writing one costs seconds): 150 pages in clusters of
// about 32 KB, every seventh page stored uncompressed.
class ZimContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::mt19937 rng(20261216);
    items_ = random_items(150, rng);
    // Pages 3, 10, 17 and so on. Pages 1, 11 and 149, whose clusters the tests look up, stay
    // compressed.
    for (size_t i = 3; i < items_.size(); i += 7) items_[i].compress = false;
    base_ = new test::TempDir();
    write_archive(base_->path() / "base.zim", items_, 32 * 1024);
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  // A fresh copy for each test, so that damage done by one never reaches the next.
  void SetUp() override { fs::copy_file(base_->path() / "base.zim", file_); }

  static inline std::vector<TestItem> items_;
  static inline test::TempDir* base_ = nullptr;
  // Must stay declared before file_, whose initializer uses its path.
  test::TempDir tmp_;
  fs::path file_ = tmp_.path() / "a.zim";
};

TEST_F(ZimContent, ReadsWhatLibzimReadsWithinAnyBudget) {
  // With this many clusters the small budget below cannot hold them all, so the reader has to drop
  // some.
  ASSERT_GT(cluster_of(file_, "page_149"), 8u);
  // No budget: every read decodes; a small one: clusters are dropped and decoded
  // again (also further than before); the default: all kept.
  for (size_t budget : {size_t{0}, size_t{64 * 1024}, ZimContentReader::kDefaultBudget}) {
    ZimContentReader reader(file_, budget);
    const Outcome outcome = expect_agreement(file_, reader);
    // Agreement alone would also pass for a reader that never answers. 21 of the 150 pages are
    // uncompressed, about a seventh, which leaves some slack below three quarters.
    EXPECT_GE(outcome.answered, outcome.items * 3 / 4) << budget;
    EXPECT_LE(reader.kept_bytes(), budget);
  }
}

TEST_F(ZimContent, LeavesUncompressedItemsToLibzim) {
  ZimContentReader reader(file_);
  zim::Archive archive(file_.string());
  for (const auto& item : items_) {
    const auto direct = reader.read(archive.getEntryByPath(item.path).getItem().getIndex());
    if (item.compress) {
      // An empty compressed page must come back as an empty string, not as nullopt.
      EXPECT_EQ(direct, item.content) << item.path;
    } else {
      EXPECT_EQ(direct, std::nullopt) << item.path;
    }
  }
  EXPECT_EQ(reader.read(archive.getEntryByPath("moved").getIndex()), std::nullopt);  // a redirect itself
  EXPECT_EQ(reader.read(archive.getAllEntryCount()), std::nullopt);
}

TEST_F(ZimContent, EightByteOffsetsAreRead) {
  const uint32_t cluster = cluster_of(file_, "page_1");
  rewrite_cluster(file_, cluster, [](std::string& decoded, char& info) {
    // The first blob starts right after the offset table, so the first offset is also the table's
    // size in bytes.
    const uint64_t table = little_endian(decoded, 0, 4);
    std::string wide(table * 2, '\0');
    // Doubling the table moves every blob back by its old size. For two blobs, offsets 12, 112,
    // 212 become 24, 124, 224 behind a table of 24 bytes.
    for (uint64_t i = 0; i < table / 4; ++i) put_little_endian(wide, i * 8, 8, little_endian(decoded, i * 4, 4) + table);
    // Room for the wider table: the last blob loses its end (and is left to libzim).
    decoded = wide + decoded.substr(table, decoded.size() - table - 1000);
    // This bit of the info byte marks eight-byte offsets; the compression kind in the low bits is
    // kept.
    info = static_cast<char>(info | 0x10);
  });
  ZimContentReader reader(file_);
  zim::Archive archive(file_.string());
  size_t answered = 0;
  for (const auto& item : items_) {
    if (cluster_of(file_, item.path) != cluster) continue;
    const auto direct = reader.read(archive.getEntryByPath(item.path).getItem().getIndex());
    if (direct) {
      EXPECT_EQ(*direct, item.content) << item.path;
      ++answered;
    }
  }
  // The loop passes when nothing is answered, so this makes sure the wide table was really read.
  EXPECT_GE(answered, 2u);
}

// libzim 8.1's writer writes zstd or nothing, but its reader still reads xz (LZMA)
// clusters, which older archives hold. An uncompressed cluster made into one (the xz
// stream is smaller, so it fits where the cluster was): libzim reads its items, the
// reader leaves every one of them to libzim and still answers for the others.
TEST_F(ZimContent, XzClustersAreLeftToLibzim) {
  const uint32_t cluster = cluster_of(file_, items_[3].path);
  {
    std::string zim = test::read_file(file_);
    const uint64_t pointers = little_endian(zim, 48, 8);
    const uint64_t at = little_endian(zim, pointers + 8 * cluster, 8);
    const uint64_t next = little_endian(zim, pointers + 8 * (cluster + 1), 8);
    ASSERT_EQ(zim[at] & 0x0f, 1) << "the cluster of an item stored uncompressed is not uncompressed";
    const std::string raw = zim.substr(at + 1, next - at - 1);
    std::string xz(lzma_stream_buffer_bound(raw.size()), '\0');
    size_t written = 0;
    ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(raw.data()),
                                      raw.size(), reinterpret_cast<uint8_t*>(xz.data()), &written, xz.size()),
              LZMA_OK);
    ASSERT_LT(written, raw.size());
    zim[at] = static_cast<char>((zim[at] & 0x10) | 4);
    zim.replace(at + 1, raw.size(), xz.substr(0, written) + std::string(raw.size() - written, '\0'));
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << zim;
  }
  ZimContentReader reader(file_);
  const Outcome outcome = expect_agreement(file_, reader, 1);
  EXPECT_GE(outcome.answered, outcome.items / 2);
  zim::Archive archive(file_.string());
  size_t in_cluster = 0;
  for (const auto& item : items_) {
    if (cluster_of(file_, item.path) != cluster) continue;
    ++in_cluster;
    const zim::Item read = archive.getEntryByPath(item.path).getItem();
    EXPECT_EQ(reader.read(read.getIndex()), std::nullopt) << item.path;
    EXPECT_EQ(std::string(read.getData()), item.content) << item.path;
  }
  EXPECT_GE(in_cluster, 1u);
}

// Damage of the kinds a reader must not paper over: libzim decides (reads the
// same bytes or fails), and the reader never answers differently.
TEST_F(ZimContent, DamagedClustersAreLeftToLibzim) {
  const std::string original = test::read_file(file_);
  const uint32_t cluster = cluster_of(file_, "page_11");
  struct Damage {
    const char* name;
    void (*apply)(const fs::path& file, uint32_t cluster);
    // True where no page of the cluster may be answered. False where pages before the damage may
    // still be read, so that only the last one must be missing.
    bool nothing_from_the_cluster;
  };
  const std::vector<Damage> damages = {
      {"offsets out of order",
       [](const fs::path& file, uint32_t cluster) {
         rewrite_cluster(file, cluster, [](std::string& decoded, char&) {
           // Offsets 40, 140, 240 become 40, 241, 140, so the second blob would end before it
           // starts. The added 1 keeps them out of order even if the two were equal.
           const uint64_t second = little_endian(decoded, 4, 4);
           put_little_endian(decoded, 4, 4, little_endian(decoded, 8, 4) + 1);
           put_little_endian(decoded, 8, 4, second);
           decoded.resize(decoded.size() - 1000);  // room for the change
         });
       },
       true},
      {"table reaching beyond the cluster",
       [](const fs::path& file, uint32_t cluster) {
         // The table at the front survives, but its later offsets now point past the end of the
         // decoded bytes.
         rewrite_cluster(file, cluster, [](std::string& decoded, char&) { decoded.resize(decoded.size() / 2); });
       },
       false},
      {"unknown compression",
       [](const fs::path& file, uint32_t cluster) {
         std::string zim = test::read_file(file);
         zim[little_endian(zim, little_endian(zim, 48, 8) + 8 * cluster, 8)] = 9;
         std::ofstream(file, std::ios::binary | std::ios::trunc) << zim;
       },
       true},
      {"frame cut short",
       [](const fs::path& file, uint32_t cluster) {
         std::string zim = test::read_file(file);
         const uint64_t pointers = little_endian(zim, 48, 8);
         const uint64_t at = little_endian(zim, pointers + 8 * cluster, 8);
         // Reads the following pointer without a check, so the cluster must not be the archive's
         // last.
         const uint64_t next = little_endian(zim, pointers + 8 * (cluster + 1), 8);
         // Zeroes the second half of the frame instead of removing it, which keeps all later
         // positions valid.
         std::fill(zim.begin() + static_cast<long>(at + (next - at) / 2), zim.begin() + static_cast<long>(next), '\0');
         std::ofstream(file, std::ios::binary | std::ios::trunc) << zim;
       },
       false},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Starts each case from the intact bytes, so damages do not add up.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << original;
    damage.apply(file_, cluster);
    ZimContentReader reader(file_, 64 * 1024);
    expect_agreement(file_, reader, 1);
    // The last page of the cluster lies beyond what any of these leaves readable.
    zim::Archive archive(file_.string());
    std::vector<std::string> in_cluster;
    for (const auto& item : items_) {
      // Still works on the damaged file, because the damages touch cluster bytes only, not the
      // entry records or pointer lists.
      if (item.compress && cluster_of(file_, item.path) == cluster) in_cluster.push_back(item.path);
    }
    // The swapped offsets above belong to the second and third blobs, so the cluster has to hold
    // that many.
    ASSERT_GE(in_cluster.size(), 3u);
    for (const auto& path : in_cluster) {
      const auto direct = reader.read(archive.getEntryByPath(path).getIndex());
      if (damage.nothing_from_the_cluster || path == in_cluster.back()) {
        EXPECT_EQ(direct, std::nullopt) << path;
      }
    }
  }
}

TEST_F(ZimContent, NoArchiveNoAnswers) {
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "ZIM? no.";
  EXPECT_EQ(ZimContentReader(file_).read(0), std::nullopt);
  EXPECT_EQ(ZimContentReader(tmp_.path() / "missing.zim").read(0), std::nullopt);
  // A reader that found no file does not match even its own path.
  EXPECT_FALSE(ZimContentReader(tmp_.path() / "missing.zim").is_file(tmp_.path() / "missing.zim"));
}

TEST_F(ZimContent, KnowsWhetherAPathStillNamesItsFile) {
  ZimContentReader reader(file_);
  EXPECT_TRUE(reader.is_file(file_));

  const fs::path other = tmp_.path() / "b.zim";
  fs::copy_file(file_, other);
  // The new file has the same bytes and the same path, so neither can be what tells them apart.
  fs::rename(other, file_);  // replaced
  EXPECT_FALSE(reader.is_file(file_));

  // The first reader stays tied to the file that was replaced, so the next checks need one opened
  // on the current file.
  ZimContentReader again(file_);
  EXPECT_TRUE(again.is_file(file_));
  fs::last_write_time(file_, fs::last_write_time(file_) + std::chrono::seconds(5));  // touched
  EXPECT_FALSE(again.is_file(file_));
  fs::remove(file_);
  // A path that no longer exists gives false, not an exception.
  EXPECT_FALSE(again.is_file(file_));
}

}  // namespace
}  // namespace hm::kb
