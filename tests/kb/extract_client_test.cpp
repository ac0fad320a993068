#include "kb/extract_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kb/pdf.hpp"
#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Helper : public ::testing::Test {
 protected:
  void SetUp() override { test::use_built_extract_helper(); }
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

std::chrono::milliseconds cpu_time_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return {};
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(t.tv_sec) +
                                                               std::chrono::nanoseconds(t.tv_nsec));
}

// A helper killed from outside in the middle of a page costs that page only; while
// it runs it holds nothing but /dev/null, its socket and the document, and no
// environment.
TEST_F(Helper, KilledMidDocumentCostsOnePage) {
  const fs::path file = dir_ / "guide.pdf";
  test::write_raw_pdf(file, {test::text_page("Page one"), test::endless_page(), test::text_page("Page three")});

  std::atomic<bool> done = false;
  pid_t killed = -1;
  std::vector<std::string> descriptors;
  std::string environment = "unread";
  std::thread killer([&] {
    while (!done) {
      for (const pid_t pid : test::extract_helper_children()) {
        // Opening the document and its first page take milliseconds.
        if (cpu_time_of(pid) < 300ms) continue;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
          descriptors.push_back(fs::read_symlink(fd.path()).string());
        }
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
        environment.assign(std::istreambuf_iterator<char>(in), {});
        ::kill(pid, SIGKILL);
        killed = pid;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ::testing::internal::CaptureStderr();
  std::vector<std::string> pages;
  EXPECT_NO_THROW(pages = extract_pages(file, {.cpu_per_answer = 600s}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  done = true;
  killer.join();

  ASSERT_NE(killed, -1);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("Page one"), std::string::npos);
  EXPECT_EQ(pages[1], "");
  EXPECT_NE(pages[2].find("Page three"), std::string::npos);
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from guide.pdf\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(environment, std::string("ASAN_OPTIONS=hard_rss_limit_mb=1024") + '\0');
#else
  EXPECT_EQ(environment, "");
#endif
  const std::string document = fs::canonical(file).string();
  EXPECT_GE(descriptors.size(), 5u);
  for (const auto& target : descriptors) {
    EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:") || target == document) << target;
  }
}

TEST_F(Helper, EndingBeforeItOpensTheDocumentFailsTheDocument) {
#if defined(__SANITIZE_ADDRESS__)
  // There the helper's memory limit is the sanitizer's resident-size check, made ten
  // times a second: too late for a document that opens in milliseconds.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  test::write_pdf(dir_ / "guide.pdf", {"Water first", "Fire last"});
  // Too little memory to open anything.
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(extract_pages(dir_ / "guide.pdf", {.address_space = uint64_t{8} << 20}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(test::extract_helper_children().empty());
}

}  // namespace
}  // namespace hm::kb
