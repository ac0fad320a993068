#pragma once
// Text recognition of page images with Tesseract, in the extraction helper. The
// language data is read from files when the recogniser is made, so it must be made
// before the helper shuts itself off (extract_helper/sandbox.hpp); recognising needs
// no file after that.
//
// Tesseract's OpenMP loops would start threads, which the sandbox forbids, so a
// process that recognises must run with OMP_THREAD_LIMIT=1 in its environment
// (libgomp reads it once, when it is loaded).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct Pix;

namespace tesseract {
class TessBaseAPI;
}

namespace hm::kb {

// A grey page image, 8 bits per pixel, rows of `stride` bytes, top row first.
struct GreyImage {
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  int dpi = 0;  // 0: not known
};

class Recogniser {
 public:
  // Loads `languages` (Tesseract's form: "eng", "eng+deu") from the folder
  // `data_dir`, which holds <language>.traineddata. Throws std::runtime_error when
  // Tesseract cannot load them.
  Recogniser(const std::string& data_dir, const std::string& languages);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // The text Tesseract reads on the image, with its automatic page layout (as its
  // command-line program does by default), in UTF-8: lines end with "\n", blocks are
  // parted by an empty line. Nothing when recognition fails or would use more than
  // `cpu_budget` of this process's CPU time, counted from the call.
  std::optional<std::string> recognise(const GreyImage& image, std::chrono::milliseconds cpu_budget);
  // The same for an image as leptonica decodes it (any depth); `image` stays the
  // caller's.
  std::optional<std::string> recognise(Pix* image, std::chrono::milliseconds cpu_budget);

 private:
  std::optional<std::string> run(std::chrono::milliseconds cpu_budget);

  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

}  // namespace hm::kb
