// SHA-256 of bytes in pieces and of files, against published test vectors.
#include "download/sha256.hpp"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace hm::download {
namespace {
namespace fs = std::filesystem;

// Checks the incremental hasher and the file hasher against digests known beforehand. vectors()
// feeds the same inputs to both. The flag given to sha256_of_file asks it to stop: false lets it
// run to a digest, true gives nullopt, while a file that cannot be read throws.
struct Vector {
  std::string bytes;
  std::string digest;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  for (const auto& v : vectors()) {
    // SHA-256 works on 64-byte blocks, so 63 leaves each piece straddling a block edge and 64 fits
    // exactly. Size plus one passes the whole input in a single update; the empty input gets no
    // update at all.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, v.bytes.size() + 1}) {
      SCOPED_TRACE(testing::Message() << v.bytes.size() << " bytes in pieces of " << piece);
      // Skips a million one-byte updates.
      if (piece == 1 && v.bytes.size() > 1000) continue;
      Sha256 h;
      for (size_t at = 0; at < v.bytes.size(); at += piece) {
        h.update(v.bytes.data() + at, std::min(piece, v.bytes.size() - at));
      }
      EXPECT_EQ(h.hex(), v.digest);
    }
  }
}

TEST(Sha256, FileDigestReadsEveryBlock) {
  test::TempDir dir;
  const std::atomic<bool> go{false};
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.bytes.size());
    test::write_file(dir.path() / "f", v.bytes);
    EXPECT_EQ(sha256_of_file(dir.path() / "f", go), v.digest);
  }
  // Several blocks, the last one short.
  const std::string big = test::random_bytes(3 * (1 << 20) + 17, 5);
  // No published digest exists for these bytes, so the test helper computes the expected one.
  test::write_file(dir.path() / "big", big);
  EXPECT_EQ(sha256_of_file(dir.path() / "big", go), test::sha256_hex(big));
}

TEST(Sha256, FileDigestStopsWhenCancelledAndReportsUnreadableFiles) {
  test::TempDir dir;
  test::write_file(dir.path() / "f", std::string(3 << 20, 'x'));
  // Set before the call, so a readable file still gives no digest.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(sha256_of_file(dir.path() / "f", stop), std::nullopt);

  const std::atomic<bool> go{false};
  EXPECT_THROW(sha256_of_file(dir.path() / "missing", go), std::system_error);
  EXPECT_THROW(sha256_of_file(dir.path(), go), std::system_error);  // a folder
}

}  // namespace
}  // namespace hm::download
