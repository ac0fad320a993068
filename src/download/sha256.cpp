/*
 * Hashes a file block by block through one Sha256 and writes the finished digest as hex text.
 */
#include "download/sha256.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "port/environment.hpp"

namespace hm::download {

std::string Sha256::hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const uint8_t b : digest_.finish()) {
    // High half first: byte 0xaf gives 10, "a", then 15, "f".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> sha256_of_file(const std::filesystem::path& path, const std::atomic<bool>& cancel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + port::path_to_utf8(path));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    if (cancel.load()) return std::nullopt;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count: with 1
    // MiB blocks, a 2.5 MiB file ends on half a block.
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + port::path_to_utf8(path));
  return h.hex();
}

}  // namespace hm::download
