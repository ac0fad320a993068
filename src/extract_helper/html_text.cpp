#include "extract_helper/html_text.hpp"

#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <algorithm>
#include <vector>

#include "extract_helper/charset.hpp"
#include "extract_helper/reader_limits.hpp"

namespace hm::kb {
namespace {

// gumbo frees its tree recursively, so a deep one would take the stack; it is freed
// here in one sweep instead: every block gumbo allocates is linked into a list, and
// what gumbo has not freed itself is freed with the list.
class Allocations {
 public:
  Allocations() { head_.prev = head_.next = &head_; }
  ~Allocations() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;

  static void* allocate(void* self, size_t size) {
    auto& list = *static_cast<Allocations*>(self);
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    // gumbo is C and cannot be unwound; it does not check for failure either.
    if (!b) std::abort();
    b->next = list.head_.next;
    b->prev = &list.head_;
    list.head_.next->prev = b;
    list.head_.next = b;
    return b + 1;
  }
  static void deallocate(void*, void* at) {
    if (!at) return;
    Block* b = static_cast<Block*>(at) - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    std::free(b);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block head_;
};

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_LI: case GUMBO_TAG_LISTING: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH:
    case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_XMP:
    case GUMBO_TAG_OPTION: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

bool is_hidden(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_HEAD;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text with its line structure: a break asked for by a block boundary or a br
// is written only before the next text, so none ends the text or doubles a line.
class Lines {
 public:
  void text(std::string_view chars, bool preformatted) {
    if (preformatted) {
      for (char c : chars) {
        if (c == '\n') {
          ++breaks_;
          space_ = false;
        } else {
          put(c);
        }
      }
      return;
    }
    for (char c : chars) {
      if (is_html_space(c)) {
        space_ = true;
      } else {
        put(c);
      }
    }
  }
  void block() { breaks_ = std::max<size_t>(breaks_, 1); }
  void line_break() { ++breaks_; }
  std::string take() { return std::move(out_); }

 private:
  void put(char c) {
    if (!out_.empty()) {
      if (breaks_ > 0) {
        // A run of br elements gives as many line ends, but never a blank line more
        // than the breaks asked for.
        out_.append(breaks_, '\n');
      } else if (space_) {
        out_ += ' ';
      }
    }
    breaks_ = 0;
    space_ = false;
    out_ += c;
  }

  std::string out_;
  size_t breaks_ = 0;
  bool space_ = false;
};

const GumboNode* body_of(const GumboNode* root) {
  if (!root || root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& children = root->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
  }
  return nullptr;
}

std::string body_text(const GumboNode* body) {
  Lines lines;
  struct Step {
    const GumboNode* node;
    bool closing;
  };
  std::vector<Step> stack{{body, false}};
  size_t depth = 0;
  size_t preformatted = 0;  // open pre, listing and textarea elements
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        lines.text(node->v.text.text, preformatted > 0);
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboTag tag = node->v.element.tag;
        const bool pre = tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_TEXTAREA;
        if (step.closing) {
          --depth;
          if (pre) --preformatted;
          if (is_block(tag)) lines.block();
          break;
        }
        if (is_hidden(tag)) break;
        if (tag == GUMBO_TAG_BR) {
          lines.line_break();
          break;
        }
        if (++depth > kMaxNesting) {
          throw LimitExceeded("the page nests elements deeper than " + std::to_string(kMaxNesting));
        }
        if (pre) ++preformatted;
        if (is_block(tag)) lines.block();
        stack.push_back({node, true});
        const GumboVector& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i) {
          stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
        }
        break;
      }
      default:  // comments, templates, the document
        break;
    }
  }
  return lines.take();
}

// The elements whose content HTML reads as raw text up to their end tag.
constexpr std::array<std::string_view, 9> kRawTextElements = {"script", "style",    "title",    "textarea", "xmp",
                                                              "iframe", "noembed", "noframes", "noscript"};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// `html` with each self-closing start tag of kRawTextElements ("<title/>") followed
// by its end tag, as XML means it; nothing when there is none.
std::optional<std::string> close_raw_text_elements(std::string_view html) {
  std::string out;
  size_t copied = 0;
  for (size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    size_t name_end = at + 1;
    while (name_end < html.size() && is_name_char(html[name_end])) ++name_end;
    // Most tags are none of them; their names are looked at without a copy.
    constexpr size_t kLongest = 8;
    if (name_end - at - 1 > kLongest) continue;
    char lower[kLongest];
    for (size_t i = at + 1; i < name_end; ++i) {
      const char c = html[i];
      lower[i - at - 1] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    const std::string_view name(lower, name_end - at - 1);
    if (std::ranges::find(kRawTextElements, name) == kRawTextElements.end()) continue;
    // The tag's end, past quoted attribute values.
    size_t i = name_end;
    char quote = 0;
    for (; i < html.size(); ++i) {
      const char c = html[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= html.size()) break;
    if (html[i - 1] != '/') continue;
    out.append(html.substr(copied, i + 1 - copied));
    out += "</";
    out += name;
    out += '>';
    copied = i + 1;
    at = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

}  // namespace

std::string html_body_text(std::string_view html, bool xhtml) {
  std::optional<std::string> closed;
  if (xhtml && (closed = close_raw_text_elements(html))) html = *closed;
  Allocations allocations;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Allocations::allocate;
  options.deallocator = &Allocations::deallocate;
  options.userdata = &allocations;
  // Errors are only recorded for a caller that reads them; this one does not.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  const GumboNode* body = body_of(output->root);
  return body ? body_text(body) : std::string();
}

std::string web_page_text(std::string_view page, const Charsets& charsets, bool xhtml) {
  if (page.size() > kMaxPageBytes) {
    throw LimitExceeded("the page is larger than " + std::to_string(kMaxPageBytes >> 20) + " MiB");
  }
  return html_body_text(charsets.decode(page), xhtml);
}

}  // namespace hm::kb
