// Text recognition of scanned pages, end to end through the extraction helper:
// scans made by pdftoppm, img2pdf, tiffcp and pdfunite, hostile images, budgets,
// and the switch that leaves everything as it was when it is off.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "extract_helper/page_image.hpp"
#include "kb/extract.hpp"
#include "rag/ingest.hpp"
#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/files.hpp"
#include "support/pdf_fixture.hpp"
#include "support/scan_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sections = std::vector<std::string>;

// Each page's sentences; no sentence shares its words' order with another page's.
const std::vector<std::vector<std::string>> kPages = {
    {"Boil drinking water for one full minute before you use it.",
     "Store the first aid kit in a dry and cool cupboard.",
     "Check the batteries of the torch every month."},
    {"A tourniquet goes above the wound and never on a joint.",
     "Write down the time when the tourniquet was applied.",
     "Call for help as soon as the bleeding is under control."},
};

std::string page_text(const std::vector<std::string>& sentences) {
  std::string text;
  for (const auto& s : sentences) text += s + "\n\n";
  return text;
}

ExtractLimits recognising() {
  ExtractLimits limits;
  limits.recognition.languages = {"eng"};
  return limits;
}

// Each sentence of kPages[page] is read on `section` with at least 90 % of its
// words in order, and no sentence of another page is; prints the rates.
void expect_page(const std::string& section, size_t page, const std::string& what) {
  for (size_t p = 0; p < kPages.size(); ++p) {
    for (const auto& sentence : kPages[p]) {
      const double rate = test::words_in_order(sentence, section);
      if (p == page) {
        std::cout << "[ recognised ] " << what << ": " << static_cast<int>(rate * 100 + 0.5) << " % of \""
                  << sentence << "\"\n";
        EXPECT_GE(rate, 0.9) << what << " lacks \"" << sentence << "\" in:\n" << section;
      } else {
        EXPECT_LT(rate, 0.6) << what << " holds \"" << sentence << "\" of another page:\n" << section;
      }
    }
  }
}

class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_pdf(dir_ / "text.pdf", {page_text(kPages[0]), page_text(kPages[1])});
  }

  // extract_document of `file`, and the process log it wrote.
  std::pair<Sections, std::string> extract(const fs::path& file, const ExtractLimits& limits) {
    ::testing::internal::CaptureStderr();
    Sections sections = extract_document(file, limits);
    return {sections, ::testing::internal::GetCapturedStderr()};
  }

  static size_t page_warnings(const std::string& log, const std::string& name) {
    const std::string line = "WARNING: Failed to extract a page from " + name + "\n";
    size_t found = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(Recognition, ScansAreReadOnTheirPages) {
  const auto png_pages = test::scan_pages(dir_ / "text.pdf", dir_, "png");
  const auto tiff_pages = test::scan_pages(dir_ / "text.pdf", dir_, "tif", test::ScanFormat::tiff);
  const auto jpeg_pages = test::scan_pages(dir_ / "text.pdf", dir_, "jpg", test::ScanFormat::jpeg);
  ASSERT_EQ(png_pages.size(), 2u);
  ASSERT_EQ(tiff_pages.size(), 2u);
  test::images_to_pdf(png_pages, dir_ / "scan.pdf");
  test::join_tiffs(tiff_pages, dir_ / "book.tiff");
  fs::copy_file(png_pages[1], dir_ / "Page.PNG");
  fs::copy_file(jpeg_pages[0], dir_ / "photo.jpeg");
  // A page with a text layer, then a scanned one.
  test::write_pdf(dir_ / "first.pdf", {page_text(kPages[0])});
  test::images_to_pdf({png_pages[1]}, dir_ / "second.pdf");
  test::join_pdfs({dir_ / "first.pdf", dir_ / "second.pdf"}, dir_ / "mixed.pdf");

  struct Case {
    std::string file;
    std::vector<size_t> pages;  // the kPages index of each section
  };
  for (const Case& c : std::vector<Case>{
           {"scan.pdf", {0, 1}},
           {"book.tiff", {0, 1}},
           {"Page.PNG", {1}},
           {"photo.jpeg", {0}},
           {"mixed.pdf", {0, 1}}}) {
    const auto [sections, log] = extract(dir_ / c.file, recognising());
    EXPECT_EQ(log, "") << c.file;
    ASSERT_EQ(sections.size(), c.pages.size()) << c.file;
    for (size_t i = 0; i < sections.size(); ++i) {
      expect_page(sections[i], c.pages[i], c.file + " page " + std::to_string(i + 1));
    }
  }
  // The text layer is read as it is, never recognised.
  EXPECT_EQ(extract(dir_ / "mixed.pdf", recognising()).first[0], extract(dir_ / "first.pdf", {}).first[0]);
}

// Off, nothing changes: scans have no text, page images are no documents.
TEST_F(Recognition, OffLeavesScansWithoutTextAndImagesUnsupported) {
  const auto pages = test::scan_pages(dir_ / "text.pdf", dir_, "page");
  test::images_to_pdf(pages, dir_ / "scan.pdf");
  fs::create_directory(dir_ / "folder");
  for (const auto& name : {"a.png", "b.jpg", "c.jpeg", "d.tif", "e.TIFF"}) fs::copy_file(pages[0], dir_ / "folder" / name);
  fs::copy_file(dir_ / "scan.pdf", dir_ / "folder" / "scan.pdf");

  ExtractLimits off;
  off.recognition.languages = {};
  for (const auto& limits : {ExtractLimits{}, off}) {
    const auto [sections, log] = extract(dir_ / "scan.pdf", limits);
    EXPECT_EQ(sections, (Sections{"", ""}));
    EXPECT_EQ(log, "");
    EXPECT_EQ(extract(pages[0], limits).first, Sections{});
  }
  EXPECT_EQ(rag::list_documents(dir_ / "folder"), std::vector<fs::path>{"scan.pdf"});
  EXPECT_EQ(rag::list_documents(dir_ / "folder", true),
            (std::vector<fs::path>{"a.png", "b.jpg", "c.jpeg", "d.tif", "e.TIFF", "scan.pdf"}));
  EXPECT_FALSE(is_supported("page.png"));
  EXPECT_TRUE(is_supported("page.png", true));
  EXPECT_FALSE(is_supported("page.gif", true));
}

// Writes a grey PNG of `side` × `side` white pixels whose data deflates to about
// 1 MB, with python3 (which img2pdf runs on).
void write_png_bomb(const fs::path& file, int side) {
  const fs::path script = file.parent_path() / "bomb.py";
  test::write_file(script, R"(import struct, sys, zlib
side, rows = int(sys.argv[1]), 1000
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
block = b"\x00" * ((side + 1) * rows)
z = zlib.compressobj(9, zlib.DEFLATED, -15)
piece = z.compress(block) + z.flush(zlib.Z_FULL_FLUSH)
adler = 1
for _ in range(side // rows): adler = zlib.adler32(block, adler)
idat = b"\x78\xda" + piece * (side // rows) + b"\x03\x00" + struct.pack(">I", adler)
ihdr = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
open(sys.argv[2], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
)");
  const auto r = test::run_shell("python3 '" + script.string() + "' " + std::to_string(side) + " '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.out;
}

// An uncompressed grey TIFF whose one strip of 16 bytes claims `width` × `height`.
std::string tiff_claiming(uint32_t width, uint32_t height) {
  std::string out = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  const auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  const auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const uint16_t entries = 9;
  const uint32_t strip = 8 + 2 + entries * 12 + 4;
  u16(entries);
  const auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(static_cast<uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  entry(256, 4, width);    // ImageWidth
  entry(257, 4, height);   // ImageLength
  entry(258, 3, 8);        // BitsPerSample
  entry(259, 3, 1);        // Compression: none
  entry(262, 3, 1);        // Photometric: black is zero
  entry(273, 4, strip);    // StripOffsets
  entry(277, 3, 1);        // SamplesPerPixel
  entry(278, 4, height);   // RowsPerStrip
  entry(279, 4, 16);       // StripByteCounts
  u32(0);
  out.append(16, '\xff');
  return out;
}

// A picture that would take gigabytes decoded is measured from its header and never
// decoded: the helper stays small, the page is "" with its warning.
TEST_F(Recognition, HugeImagesAreRefusedBeforeDecoding) {
  write_png_bomb(dir_ / "bomb.png", 30000);
  ASSERT_LT(fs::file_size(dir_ / "bomb.png"), 1'500'000u);
  test::write_file(dir_ / "claims.tif", tiff_claiming(200000, 200000));
  // Within the pixel count but beyond the memory a helper may take.
  test::write_file(dir_ / "wide.tif", tiff_claiming(90000, 1000));

  struct Case {
    std::string file;
    uint64_t width, height;
  };
  for (const Case& c : std::vector<Case>{
           {"bomb.png", 30000, 30000}, {"claims.tif", 200000, 200000}, {"wide.tif", 90000, 1000}}) {
    const std::string bytes = test::read_file(dir_ / c.file);
    const PageImages images(bytes);
    ASSERT_EQ(images.page_count(), 1) << c.file;
    const auto size = images.size(0);
    EXPECT_EQ(size.width, c.width) << c.file;
    EXPECT_EQ(size.height, c.height) << c.file;
    EXPECT_TRUE(page_refusal(size.width, size.height, size.decoded_bytes, 1u << 30)) << c.file;

    // With a memory limit far above what decoding needs, a page that is decoded
    // would show in the helper's peak memory.
    ExtractLimits limits = recognising();
    limits.address_space = uint64_t{6} << 30;
    limits.recognition.cpu_per_page = 20s;
    std::atomic<bool> done = false;
    long peak_kib = 0;
    std::thread watch([&] {
      while (!done) {
        for (const pid_t pid : test::extract_helper_children()) {
          std::ifstream status("/proc/" + std::to_string(pid) + "/status");
          for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) peak_kib = std::max(peak_kib, std::stol(line.substr(6)));
          }
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto [sections, log] = extract(dir_ / c.file, limits);
    done = true;
    watch.join();
    EXPECT_EQ(sections, Sections{""}) << c.file;
    EXPECT_EQ(page_warnings(log, c.file), 1u) << log;
    EXPECT_GT(peak_kib, 0) << "no helper was seen";
    EXPECT_LT(peak_kib, 400 * 1024) << c.file << " was decoded";
  }
  // The rule itself: pixels first, then memory.
  EXPECT_FALSE(page_refusal(2480, 3508, 2480 * 3508, 1u << 30));
  EXPECT_TRUE(page_refusal(10001, 10000, 1, UINT64_MAX));
  EXPECT_TRUE(page_refusal(2480, 3508, 2480 * 3508, 100u << 20));
  EXPECT_TRUE(page_refusal(0, 10, 0, UINT64_MAX));
}

// A page over its CPU budget gives "" with its warning, and the document goes on.
TEST_F(Recognition, PageOverItsBudgetIsEmptyAndTheDocumentGoesOn) {
  const auto pages = test::scan_pages(dir_ / "text.pdf", dir_, "page");
  test::write_pdf(dir_ / "last.pdf", {page_text(kPages[1])});
  test::images_to_pdf({pages[0]}, dir_ / "slow.pdf");
  test::join_pdfs({dir_ / "slow.pdf", dir_ / "last.pdf"}, dir_ / "doc.pdf");
  ExtractLimits limits = recognising();
  limits.recognition.cpu_per_page = 1ms;
  const auto [sections, log] = extract(dir_ / "doc.pdf", limits);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], "");
  expect_page(sections[1], 1, "doc.pdf page 2");
  EXPECT_EQ(page_warnings(log, "doc.pdf"), 1u) << log;
}

// While a page is recognised the reader comes back at each deadline (the ingestion
// stream's "reading" heartbeat), the recognising helper is shut off as any helper
// is, and destroying the reader ends it at once.
TEST_F(Recognition, RecognisingHelperIsSandboxedHeardFromAndEndedAtOnce) {
  test::images_to_pdf(test::scan_pages(dir_ / "text.pdf", dir_, "page"), dir_ / "scan.pdf");
  auto reader = std::make_unique<DocumentReader>(dir_ / "scan.pdf", recognising());
  std::vector<std::string> environment, descriptors;
  // Until a recognising helper is seen shut off with its document, its pages
  // recognised meanwhile.
  for (int returns = 0;; ++returns) {
    ASSERT_FALSE(reader->next(std::chrono::steady_clock::now() + 20ms)) << "a page came before the helper was seen";
    ASSERT_FALSE(reader->done());
    const auto helpers = test::extract_helper_children();
    if (helpers.size() != 1 || returns < 3) continue;
    const std::string proc = "/proc/" + std::to_string(helpers[0]);
    const std::string args = test::read_file(proc + "/cmdline");
    bool sandboxed = false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) sandboxed = sandboxed || line == "Seccomp:\t2";
    descriptors.clear();
    // The helper may close a descriptor between its listing and its reading: the
    // look is then taken again.
    bool settled = true;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
      std::error_code gone;
      const fs::path target = fs::read_symlink(fd.path(), gone);
      if (gone) settled = false;
      else descriptors.push_back(target);
    }
    if (!settled || args.find("--recognise") == std::string::npos || !sandboxed || descriptors.size() < 5) continue;
    const std::string all = test::read_file(proc + "/environ");
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      environment.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    break;
  }
  for (const auto& variable : environment) {
    EXPECT_TRUE(variable == "OMP_THREAD_LIMIT=1" || variable.starts_with("ASAN_OPTIONS=")) << variable;
  }
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "OMP_THREAD_LIMIT=1"), 1);
  std::sort(descriptors.begin(), descriptors.end());
  ASSERT_EQ(descriptors.size(), 5u);
  EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), "/dev/null"), 3);
  EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), fs::canonical(dir_ / "scan.pdf").string()), 1);
  EXPECT_TRUE(descriptors[4].starts_with("socket:")) << descriptors[4];

  reader.reset();
  EXPECT_EQ(test::extract_helper_children(), std::vector<pid_t>{});
}

TEST(RecognitionLanguages, OnlyInstalledOnesAreKeptWithOneWarningEach) {
  ::testing::internal::CaptureStderr();
  const auto kept = config::installed_ocr_languages({"eng", "xyz", "../tessdata/eng", "/eng", "eng.traineddata"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept, std::vector<std::string>{"eng"});
  for (const auto& name : {"xyz", "../tessdata/eng", "/eng", "eng.traineddata"}) {
    EXPECT_NE(log.find(std::string("hollowmere_ai.main: WARNING: Text recognition language ") + name +
                       " is not installed; it is left out\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

}  // namespace
}  // namespace hm::kb
