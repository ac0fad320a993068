#include "download/partial_note.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "port/data_file.hpp"

namespace hm::download {
namespace fs = std::filesystem;

// Appends to the name without a separator: "model.bin" gives "model.bin.part" in the same folder.
fs::path partial_path(const fs::path& dest) { return fs::path(dest) += ".part"; }

fs::path note_path(const fs::path& dest) { return fs::path(dest) += ".part.meta"; }

std::optional<PartialNote> read_note(const fs::path& path) {
  // Not waited on: a named pipe in the note's place is no note.
  if (!port::is_regular_file(path)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = boost::json::parse(text);
    const auto& o = v.as_object();
    return PartialNote{std::string(o.at("url").as_string()), std::string(o.at("validator").as_string())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_note(const fs::path& path, const PartialNote& note) {
  auto tmp = path;
  tmp += ".tmp";
  // Written afresh: whatever was left under the name (a named pipe, which would
  // hold this open until something read it) goes first.
  std::error_code ec;
  fs::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << boost::json::serialize(boost::json::object{{"url", note.url}, {"validator", note.validator}});
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace hm::download
