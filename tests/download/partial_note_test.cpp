// The note beside a partial file: where it lives, what survives a round trip, and
// which files do not count as a note.
#include "download/partial_note.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace hm::download {
namespace {
namespace fs = std::filesystem;

// These tests pin down how a destination path maps to its two side files and how a note is stored
// and read back. Both suffixes are appended to the full name, so m.gguf gives m.gguf.part and not
// m.part. write_note and read_note then work on a temporary folder, first with notes that must
// come back field for field, then with a missing file and malformed texts that must yield no note.
TEST(PartialNote, FilesSitBesideTheDestination) {
  EXPECT_EQ(partial_path("/data/models/m.gguf"), fs::path("/data/models/m.gguf.part"));
  EXPECT_EQ(note_path("/data/models/m.gguf"), fs::path("/data/models/m.gguf.part.meta"));
  EXPECT_EQ(partial_path("w_2026-05.zim"), fs::path("w_2026-05.zim.part"));
}

TEST(PartialNote, RoundTripReplacesTheNoteWhole) {
  test::TempDir dir;
  const auto path = note_path(dir.path() / "m.gguf");
  // The second address has quotes and a backslash, which must survive the stored form. The third
  // has UTF-8 bytes and an empty validator, which still counts as a note.
  const PartialNote notes[] = {
      {"https://h/a/m.gguf", "\"etag-1\""},
      {"http://127.0.0.1:1/x?y=\"z\"\\", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"https://h/\xc3\xa9t\xc3\xa9", ""},
  };
  for (const auto& n : notes) {
    SCOPED_TRACE(n.url);
    write_note(path, n);
    auto back = read_note(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->url, n.url);
    EXPECT_EQ(back->validator, n.validator);
  }
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"m.gguf.part.meta"});  // nothing of the write beside it
}

TEST(PartialNote, AnythingButANoteReadsAsNone) {
  test::TempDir dir;
  const auto path = dir.path() / "m.gguf.part.meta";
  EXPECT_EQ(read_note(path), std::nullopt);  // missing
  // An object counts when both fields are there as strings. The last text lacks its closing brace,
  // like a write cut short.
  for (const char* text : {"", "not json", "[]", "{\"url\": \"u\"}", "{\"url\": 1, \"validator\": \"v\"}",
                           "{\"url\": \"u\", \"validator\": null}", "{\"url\": \"u\", \"validator\": \"v\""}) {
    SCOPED_TRACE(text);
    test::write_file(path, text);
    EXPECT_EQ(read_note(path), std::nullopt);
  }
}

}  // namespace
}  // namespace hm::download
