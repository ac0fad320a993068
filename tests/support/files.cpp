/*
 * Gives tests repeatable data, whole-file reading and writing, checksums and a data folder private
 * to the process.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "port/environment.hpp"
#include "port/sha256.hpp"

namespace hm::test {
namespace fs = std::filesystem;

std::string random_bytes(size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform;
  // each number supplies its low eight bits.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_hex(std::string_view data) {
  port::Sha256Digest digest;
  digest.update(data.data(), data.size());
  std::string out;
  // High half first: 0xa3 gives "a3".
  for (const uint8_t b : digest.finish()) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

fs::path use_temp_data_dir(std::string_view name) {
  // GoogleTest owns the registered environment and calls TearDown after the last test.
  class RemoveDir : public ::testing::Environment {
   public:
    explicit RemoveDir(fs::path dir) : dir_(std::move(dir)) {}
    void TearDown() override { fs::remove_all(dir_); }

   private:
    fs::path dir_;
  };
  fs::path dir = fs::temp_directory_path() / ("hm-" + std::string(name) + "-" + std::to_string(process_id()));
  // An earlier process with the same id may have left this folder. It is not created again here.
  fs::remove_all(dir);
  set_environment_variable("BRACKEN_DATA_DIR", port::path_to_utf8(dir));
  ::testing::AddGlobalTestEnvironment(new RemoveDir(dir));
  return dir;
}

}  // namespace hm::test
