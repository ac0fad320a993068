#pragma once
// The files of an unfinished download of `dest`: the partial file, `dest` + ".part",
// which holds the first bytes of the remote file, and beside it the note,
// `dest` + ".part.meta", which says what those bytes were begun from: the address
// asked for (not a redirect target, which may change between requests) and the
// validator (ETag or Last-Modified) of the answer whose body the partial file holds.
// The note is a small JSON object {"url": ..., "validator": ...}.
#include <filesystem>
#include <optional>
#include <string>

namespace hm::download {

struct PartialNote {
  std::string url;
  std::string validator;  // empty: the answer carried none
};

std::filesystem::path partial_path(const std::filesystem::path& dest);
std::filesystem::path note_path(const std::filesystem::path& dest);

// The note at `path`; nothing when there is none or it cannot be read as a note.
std::optional<PartialNote> read_note(const std::filesystem::path& path);

// Replaces the note at `path` whole (written beside it, then renamed over it), so
// that a kill never leaves half a note. Throws std::system_error or
// std::filesystem::filesystem_error when it cannot be written.
void write_note(const std::filesystem::path& path, const PartialNote& note);

}  // namespace hm::download
