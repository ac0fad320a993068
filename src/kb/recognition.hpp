#pragma once
// What text recognition of scanned pages needs to know on the service's side: the
// languages (off without any), where their data lies, and what one page may cost.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"

namespace hm::kb {

struct Recognition {
  // Tesseract's language names, all installed (config::installed_ocr_languages);
  // empty: no recognition, and page images are no supported kind.
  std::vector<std::string> languages;
  // The folder of their <language>.traineddata files.
  std::filesystem::path data = config::kOcrDataDir;
  // CPU time that recognising one page may take; a page takes a few seconds.
  std::chrono::milliseconds cpu_per_page{60'000};
  // What each recognised page adds to its document's wall-clock budget (the CPU
  // budget grows by cpu_per_page).
  std::chrono::milliseconds wall_per_page{120'000};

  bool on() const { return !languages.empty(); }
  // The languages in Tesseract's form: "eng+deu".
  std::string language_list() const;
};

}  // namespace hm::kb
