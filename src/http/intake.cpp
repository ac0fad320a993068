/*
 * Screens a request before its handler sees it: the head for ambiguous framing, the Host value for
 * a loopback name, the body for type, syntax and content. check_body drives the last part: it has
 * parse_body build a JSON value under a memory budget, then lets the route's validator turn that
 * value into the request's record. Problems the caller already holds come in with the call and
 * leave in the same 422 answer as the body's own.
 */
#include "http/intake.hpp"

#include <charconv>
#include <memory>

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "text/ascii.hpp"

namespace hm::http {
namespace {

namespace bhttp = boost::beast::http;

// A body of 1,000 bytes may take 4,000 + 1,048,576 bytes to parse. Without the slack a tiny body
// could not even pay for the arena's first block of 64 KiB.
constexpr size_t kParsedBodyFactor = 4;
constexpr size_t kParsedBodySlack = 1 << 20;

// ASCII letter case only: the names compared are ASCII.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_json_media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto media = text::lower(text::trim(content_type.substr(0, semi)));
  return media == "application/json";
}

// Counts the memory of one body's parse against its budget.
class Budget : public boost::json::memory_resource {
 public:
  explicit Budget(size_t budget) : left_(budget) {}

 private:
  void* do_allocate(size_t n, size_t align) override {
    // Compared before subtracting, since left_ is unsigned and would wrap round.
    if (n > left_) throw BodyTooComplex();
    left_ -= n;
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    // Freed memory counts again, so the parser's stack is charged for what it holds, not for all
    // it ever took.
    left_ += n;
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  size_t left_;
};

// The storage of one parsed body: an arena, released at once, whose blocks come out
// of the body's budget.
class BodyArena : public boost::json::memory_resource {
 public:
  explicit BodyArena(std::shared_ptr<Budget> budget) : budget_(std::move(budget)), arena_(64 * 1024, budget_.get()) {}

 private:
  void* do_allocate(size_t n, size_t align) override { return arena_.allocate(n, align); }
  // Nothing returns to the budget piece by piece; the blocks go back together when arena_ is
  // destroyed.
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  // Declared before arena_, so destroyed after it: the arena's destructor still hands its blocks
  // back to the budget.
  std::shared_ptr<Budget> budget_;
  boost::json::monotonic_resource arena_;
};

}  // namespace

std::optional<std::string> framing_refusal(const bhttp::request_header<>& head) {
  auto hosts = head.count(bhttp::field::host);
  if (hosts > 1) return "More than one Host header";
  if (hosts == 0 && head.version() >= 11) return "Host header required";
  auto codings = head.count(bhttp::field::transfer_encoding);
  // The whole value is compared, so "gzip, chunked" in a single header is refused too.
  if (codings > 1 || (codings == 1 && text::lower(text::trim(head[bhttp::field::transfer_encoding])) != "chunked")) {
    return "Unsupported Transfer-Encoding";
  }
  return std::nullopt;
}

bool loopback_host(std::string_view host, unsigned short port) {
  // A null pointer means no header; an empty but present Host goes on and fails the name check.
  if (host.data() == nullptr) return true;  // HTTP/1.0 without Host; browsers always send one
  std::string_view name = host;
  std::string_view port_part;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port_part = name.substr(close + 1);
    // The brackets stay with the name: "[::1]:8080" splits into "[::1]" and ":8080".
    name = name.substr(0, close + 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    port_part = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!iequals(name, "127.0.0.1") && !iequals(name, "localhost") && !iequals(name, "[::1]")) return false;
  if (port_part.empty()) return true;
  char digits[8];
  std::string_view own(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, port).ptr - digits));
  // Compared as text, so for port 8080 both "localhost:" and "localhost:08080" are refused.
  return port_part.size() > 1 && port_part.front() == ':' && port_part.substr(1) == own;
}

boost::json::value parse_body(std::string_view body, boost::system::error_code& ec) {
  auto budget = std::make_shared<Budget>(body.size() * kParsedBodyFactor + kParsedBodySlack);
  auto storage = boost::json::make_shared_resource<BodyArena>(budget);  // the parsed value holds both
  boost::json::parse_options po;
  po.max_depth = 64;
  boost::json::parser p(boost::json::storage_ptr(budget.get()), po);  // its working stack
  // The value goes into the arena while the stack stays on the budget directly; both draw on one
  // allowance.
  p.reset(storage);
  p.write(body, ec);
  // The null returned here looks like a parsed "null", so callers must test ec first.
  if (ec) return nullptr;
  return p.release();
}

Reply refusal(const schema::Problems& problems) {
  Reply r;
  r.status = 422;
  r.body = schema::problems_body(problems);
  return r;
}

std::optional<Reply> check_body(const Route& route, Request& request, schema::Problems& problems) {
  auto located = [&](std::string type, std::string msg) {
    problems.push_back({boost::json::array{"body"}, std::move(type), std::move(msg), nullptr});
    return refusal(problems);
  };
  if (request.body.empty()) return located("missing", "Field required");
  auto ct = request.headers.find("content-type");
  if (ct == request.headers.end() || !is_json_media_type(ct->second)) {
    return located("content_type", "Request body must be sent with the content type application/json");
  }
  boost::system::error_code ec;
  boost::json::value parsed;
  try {
    parsed = parse_body(request.body, ec);
  } catch (const BodyTooComplex&) {
    return Reply::error(413, "Request body too large");
  }
  if (ec) return located("json_invalid", "JSON decode error: " + ec.message());
  // Swapping releases the buffer, which clear() would keep; parsing must be over by now.
  std::string().swap(request.body);  // the record is what handlers read
  auto found = route.validate_body(parsed, request.record);
  problems.insert(problems.end(), found.begin(), found.end());
  // Earlier problems count as well, so a body without faults can still be refused here.
  if (!problems.empty()) return refusal(problems);
  return std::nullopt;
}

}  // namespace hm::http
