#pragma once
// The order in which a folder's files are listed, as this platform's file system
// tells names apart: component by component ("a/b.pdf" before "a-c.pdf"), each
// component by character code; on Windows without regard to letter case, as NTFS
// compares names (CompareStringOrdinal with case ignored), ties between names that
// differ in case only broken by character code so that the order stays strict.
#include <filesystem>

namespace hm::port {

#if defined(_WIN32)
inline constexpr bool kCaseBlindNames = true;
#else
inline constexpr bool kCaseBlindNames = false;
#endif

// Whether `a` comes before `b`.
bool path_before(const std::filesystem::path& a, const std::filesystem::path& b);

// A comparator for std::sort and ordered containers.
struct PathOrder {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const { return path_before(a, b); }
};

}  // namespace hm::port
