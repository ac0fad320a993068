#include "extract_helper/recogniser.hpp"

#include <ctime>
#include <stdexcept>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

namespace hm::kb {
namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Tesseract asks this between words; true stops the page.
bool over_budget(void* end, int /*words*/) { return process_cpu_time() > *static_cast<std::chrono::nanoseconds*>(end); }

}  // namespace

Recogniser::Recogniser(const std::string& data_dir, const std::string& languages)
    : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  // Tesseract appends the language's file name to the folder as it is written.
  std::string folder = data_dir;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (api_->Init(folder.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
    throw std::runtime_error("cannot load the text recognition languages " + languages);
  }
  // The command-line program's default; the library's own is a single block.
  api_->SetPageSegMode(tesseract::PSM_AUTO);
}

Recogniser::~Recogniser() { api_->End(); }

std::optional<std::string> Recogniser::recognise(const GreyImage& image, std::chrono::milliseconds cpu_budget) {
  api_->SetImage(image.pixels, image.width, image.height, 1, image.stride);
  if (image.dpi > 0) api_->SetSourceResolution(image.dpi);
  return run(cpu_budget);
}

std::optional<std::string> Recogniser::recognise(Pix* image, std::chrono::milliseconds cpu_budget) {
  api_->SetImage(image);
  return run(cpu_budget);
}

std::optional<std::string> Recogniser::run(std::chrono::milliseconds cpu_budget) {
  std::chrono::nanoseconds end = process_cpu_time() + cpu_budget;
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = &over_budget;
  monitor.cancel_this = &end;
  std::optional<std::string> text;
  if (api_->Recognize(&monitor) == 0 && process_cpu_time() <= end) {
    const std::unique_ptr<char[]> utf8(api_->GetUTF8Text());
    text.emplace(utf8 ? utf8.get() : "");
  }
  // The page's image and results go; the languages stay loaded.
  api_->Clear();
  return text;
}

}  // namespace hm::kb
