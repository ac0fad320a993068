#pragma once
// A temporary directory of a test's own.
#include <filesystem>

namespace hm::test {

// A fresh directory under the system temporary folder, readable and writable by
// its owner alone, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hm::test
