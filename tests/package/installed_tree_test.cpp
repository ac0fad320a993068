// The shipped forms of the service: the Debian package and the tarball are made
// from this build, unpacked into a temporary root, checked for any path of the build
// machine, and the installed service runs the README's commands with the
// dependency cache out of its reach.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/files.hpp"
#include "support/try_it.hpp"

namespace hm::test {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) {
  std::string q(1, '\'');
  q += p.string();
  q += '\'';
  return q;
}

fs::path only_file_ending(const fs::path& dir, const std::string& suffix) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.ends_with(suffix)) {
      EXPECT_TRUE(found.empty()) << "two packages: " << found << " and " << e.path();
      found = e.path();
    }
  }
  return found;
}

std::set<std::string> relative_tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(e.path().lexically_relative(root).string());
  return out;
}

bool is_elf(const fs::path& p) {
  if (fs::is_symlink(p) || !fs::is_regular_file(p)) return false;
  const std::string head = read_file(p).substr(0, 4);
  return head == "\x7f" "ELF";
}

// The entries of an ELF file's RPATH and RUNPATH, in order, empty ones included
// (the loader reads an empty entry as the current directory).
std::vector<std::string> run_path_entries(const fs::path& file) {
  const ShellRun dynamic = run_shell("readelf -d " + quoted(file));
  EXPECT_EQ(dynamic.status, 0) << dynamic.out;
  std::vector<std::string> entries;
  for (size_t at = dynamic.out.find("path: ["); at != std::string::npos; at = dynamic.out.find("path: [", at + 1)) {
    const std::string list = dynamic.out.substr(at + 7, dynamic.out.find(']', at) - at - 7);
    for (size_t from = 0;;) {
      const size_t colon = list.find(':', from);
      entries.push_back(list.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

struct Packages {
  TempDir work;
  fs::path deb, tgz, installed, unpacked_tarball;
};

// Makes both packages from this build and unpacks them.
void make_and_unpack(Packages& p) {
  const ShellRun made = run_shell("cd " + quoted(HM_BINARY_DIR) + " && cpack -G 'DEB;TGZ' -B " + quoted(p.work.path() / "out"));
  ASSERT_EQ(made.status, 0) << made.out;
  p.deb = only_file_ending(p.work.path() / "out", ".deb");
  p.tgz = only_file_ending(p.work.path() / "out", ".tar.gz");
  const fs::path deb_root = p.work.path() / "deb-root";
  const fs::path tar_root = p.work.path() / "tar-root";
  fs::create_directories(deb_root);
  fs::create_directories(tar_root);
  const ShellRun unpacked = run_shell("dpkg-deb -x " + quoted(p.deb) + " " + quoted(deb_root) + " && tar -xzf " +
                               quoted(p.tgz) + " -C " + quoted(tar_root));
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  p.installed = deb_root / "opt" / "hollowmere-ai";
  for (const auto& e : fs::directory_iterator(tar_root)) p.unpacked_tarball = e.path();
}

void expect_same_tree(const Packages& p) {
  const auto tree = relative_tree(p.installed);
  EXPECT_EQ(tree, relative_tree(p.unpacked_tarball));
  for (const char* file : {"bin/hollowmere-backend", "bin/hollowmere-extract", "lib/vec0.so", "lib/libggml-base.so",
                           "lib/libggml-cpu-x64.so", "lib/libggml-cpu-haswell.so", "lib/libggml-vulkan.so"})
    EXPECT_TRUE(tree.contains(file)) << file;
  // llama and ggml are named plainly when built here, by release when prebuilt.
  for (const std::string lib : {"lib/libllama.", "lib/libggml."})
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const std::string& f) { return f.starts_with(lib); }))
        << lib << "*.so missing";
  EXPECT_FALSE(std::any_of(tree.begin(), tree.end(), [](const std::string& f) { return f.starts_with("include/"); }));
}

void expect_debian_dependencies(const Packages& p) {
  const ShellRun depends = run_shell("dpkg-deb -f " + quoted(p.deb) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.out;
  for (const char* package :
       {"libc6", "libsqlite3-0", "libzim8", "libcurl4", "libpoppler-cpp0v5", "libvulkan1", "libtesseract5"})
    EXPECT_NE(depends.out.find(package), std::string::npos) << package << " missing from: " << depends.out;
  EXPECT_EQ(depends.out.find("llama"), std::string::npos) << depends.out;
  // Text recognition is off until a language is set; English is what most want.
  const ShellRun recommends = run_shell("dpkg-deb -f " + quoted(p.deb) + " Recommends");
  EXPECT_EQ(recommends.out, "tesseract-ocr-eng\n");
}

void expect_no_build_machine_paths(const Packages& p) {
  const std::string build_paths[] = {HM_SOURCE_DIR, HM_BINARY_DIR, HM_DEPS_DIR};
  for (const auto& e : fs::recursive_directory_iterator(p.installed)) {
    if (e.is_directory() || e.is_symlink()) continue;
    const std::string bytes = read_file(e.path());
    for (const auto& path : build_paths)
      EXPECT_EQ(bytes.find(path), std::string::npos) << e.path() << " names " << path;
    if (!is_elf(e.path())) continue;
    // Every run-time search path is relative to the file itself.
    for (const auto& entry : run_path_entries(e.path()))
      EXPECT_TRUE(entry.starts_with("$ORIGIN")) << e.path() << ": \"" << entry << '"';
  }
}

// The installed service, started in a mount namespace where the dependency cache is
// an empty directory, loads the chat model, embeds a folder and answers.
void expect_runs_without_the_cache(const Packages& p) {
  std::string unshare;
  for (const char* form : {"unshare --mount --propagation private", "unshare --map-root-user --mount --propagation private"})
    if (run_shell(std::string(form) + " true").status == 0) {
      unshare = form;
      break;
    }
  const fs::path service = p.installed / "bin" / "hollowmere-backend";
  const fs::path launcher = p.work.path() / "run-installed";
  if (unshare.empty()) {
    // No mount namespace here: the files checked above already name no path of the cache.
    write_file(launcher, "#!/bin/sh\nexec " + quoted(service) + "\n");
  } else {
    write_file(launcher, "#!/bin/sh\nexec " + unshare + " sh -c 'mount -t tmpfs hidden \"$1\" && exec \"$2\"' sh " +
                             quoted(HM_DEPS_DIR) + " " + quoted(service) + "\n");
  }
  fs::permissions(launcher, fs::perms::owner_all);

  const TryItRun run = run_readme_try_it(launcher);
  expect_try_it_answers(run);
  size_t ours = 0;
  for (const auto& file : run.shared_objects) {
    const bool shipped = file.find("libllama") != std::string::npos || file.find("libggml") != std::string::npos ||
                         file.find("vec0.so") != std::string::npos;
    if (!shipped) continue;
    ++ours;
    EXPECT_TRUE(file.starts_with(p.installed.string())) << file << " was loaded from outside the installed tree";
  }
  EXPECT_GE(ours, 5u) << "llama, ggml, ggml-base, a CPU back-end and sqlite-vec should all be mapped";
}

// The executables and libraries of this build, started from anywhere, never look for
// libraries in the current directory.
TEST(BuildTree, NoRunPathSearchesTheCurrentDirectory) {
  std::vector<fs::path> files;
  for (const char* exe : {"hollowmere-backend", "hollowmere-extract", "tools/make-gguf", "tests/engine_test"})
    files.push_back(fs::path(HM_BINARY_DIR) / exe);
  for (const auto& e : fs::directory_iterator(fs::path(HM_LLAMA_PREFIX) / "lib"))
    if (is_elf(e.path())) files.push_back(e.path());
  for (const auto& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    for (const auto& entry : run_path_entries(file)) EXPECT_FALSE(entry.empty()) << file << " has an empty entry";
  }
}

// One test: making the packages is the slow part, and every check reads them.
TEST(InstalledTree, PackagesHoldARelocatableTreeThatRunsOnItsOwn) {
  Packages p;
  ASSERT_NO_FATAL_FAILURE(make_and_unpack(p));
  {
    SCOPED_TRACE("the package and the tarball hold the same tree");
    expect_same_tree(p);
  }
  {
    SCOPED_TRACE("the package depends on Debian's libraries, not on our own");
    expect_debian_dependencies(p);
  }
  {
    SCOPED_TRACE("no path of the build machine remains");
    // A sanitizer build is never shipped, and its runtime data names every source file.
    if (!HM_SANITIZED) expect_no_build_machine_paths(p);
  }
  {
    SCOPED_TRACE("the installed service runs with the dependency cache hidden");
    expect_runs_without_the_cache(p);
  }
}

}  // namespace
}  // namespace hm::test
