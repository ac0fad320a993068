// Writes a ZIM archive of generated articles for the search benchmarks.
//
//   make-zim OUTPUT.zim [ARTICLES] [--no-index]
//
// ARTICLES (default 10000) HTML articles of 150 to 450 words each, drawn with a fixed
// seed from a vocabulary of practical words and filler words, so that the same
// arguments always give the same archive. The full-text index is built unless
// --no-index is given.
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <zim/writer/creator.h>
#include <zim/writer/item.h>

namespace {

// Words are picked by a random number modulo the list's size, so adding, removing or reordering
// entries changes the generated archive.
const std::vector<std::string> kTopics = {
    "water",   "purify",   "boil",     "filter",    "shelter",   "tarp",     "fire",     "tinder",
    "kindling", "snake",   "bite",     "venom",     "bandage",   "splint",   "fracture", "bleeding",
    "tourniquet", "burn",  "blister",  "hypothermia", "heatstroke", "dehydration", "compass", "map",
    "navigation", "radio", "battery",  "solar",     "generator", "food",     "ration",   "canning",
    "garden",  "seed",     "knot",     "rope",      "knife",     "axe",      "repair",   "engine",
    "bicycle", "plumbing", "pipe",     "leak",      "roof",      "insulation", "stove",  "fuel"};

// Joins one to three syllables. The 12 in the modulo must match the length of the array, and each
// call takes one draw for the count plus one per syllable from the shared generator.
std::string filler_word(std::mt19937& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ren", "tor", "va", "shi", "pe", "dun", "gra", "el", "os"};
  std::string w;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) w += syllables[rng() % 12];
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make-zim OUTPUT.zim [ARTICLES] [--no-index]\n";
    return 2;
  }
  const std::string output = argv[1];
  int articles = 10000;
  bool index = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-index") {
      index = false;
    } else {
      // Any argument other than --no-index lands here. atoi gives 0 for text that is not a number,
      // which the check below turns away.
      articles = std::atoi(arg.c_str());
    }
  }
  if (articles < 1) {
    std::cerr << "make-zim: ARTICLES must be at least 1\n";
    return 2;
  }

  // The standard fixes the output of mt19937, and plain modulo keeps it the same across libraries,
  // which uniform_int_distribution would not. The order of the draws below matters as well: one
  // more or one fewer shifts everything after it.
  std::mt19937 rng(20260516);
  zim::writer::Creator creator;
  creator.configVerbose(false).configNbWorkers(2);
  if (index) creator.configIndexing(true, "eng");
  creator.startZimCreation(output);
  creator.addMetadata("Title", "Generated practical knowledge");
  creator.addMetadata("Language", "eng");
  creator.addMetadata("Description", "Generated articles for benchmarks");

  for (int a = 0; a < articles; ++a) {
    const std::string& topic = kTopics[rng() % kTopics.size()];
    const std::string& second = kTopics[rng() % kTopics.size()];
    // Both words may be the same; the article number keeps the titles distinct.
    const std::string title = topic + " and " + second + " " + std::to_string(a);
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title><style>p{margin:0}</style></head><body><h1>" + title + "</h1>";
    // The remainder runs from 0 to 300, which gives 150 to 450 words.
    const int words = 150 + static_cast<int>(rng() % 301);
    for (int w = 0; w < words; ++w) {
      // Starts a paragraph every 60 words and closes the one before, except at word 0. An article
      // of 150 words breaks at 0, 60 and 120, and its last paragraph holds 30.
      if (w % 60 == 0) html += w ? "</p><p>" : "<p>";
      // One draw decides the kind of word: 0 is the first topic, 1 the second, 2 a topic from the
      // whole list and 3 to 9 filler, so about seven words in ten are filler.
      const unsigned roll = rng() % 10;
      if (roll < 2) {
        html += roll == 0 ? topic : second;
      } else if (roll < 3) {
        html += kTopics[rng() % kTopics.size()];
      } else {
        html += filler_word(rng);
      }
      html += ' ';
    }
    html += "</p></body></html>";
    const std::string path = "article_" + std::to_string(a);
    creator.addItem(zim::writer::StringItem::create(path, "text/html", title,
                                                    zim::writer::Hints{{zim::writer::FRONT_ARTICLE, 1}}, html));
    // At least one article is certain by now, so the main page is always set.
    if (a == 0) creator.setMainPath(path);
  }
  creator.finishZimCreation();
  std::cerr << "make-zim: wrote " << articles << " articles to " << output << (index ? " with" : " without")
            << " a full-text index\n";
  return 0;
}
