#include "support/temp_dir.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hm::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // create_directory() tells whether it made the directory, so a name already taken
  // (by another test process) is never shared: the same guarantee as mkdtemp's.
  std::random_device seed;
  std::mt19937_64 gen((static_cast<uint64_t>(seed()) << 32) ^ seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = "hm-test-";
    for (int i = 0; i < 12; ++i) name += kDigits[gen() % 36];
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) {
      path_ = base / name;
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
      return;
    }
    if (ec) throw std::runtime_error("cannot make a temporary directory in " + base.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary directory name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace hm::test
