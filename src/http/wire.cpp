/*
 * Appends a response head to the caller's string piece by piece, skipping optional fields that are
 * empty.
 */
#include "http/wire.hpp"

#include <charconv>
#include <ostream>  // needed, not included, by Boost's string_view under status.hpp

#include <boost/beast/http/status.hpp>

namespace hm::http {
namespace {

void append_number(size_t n, std::string& out) {
  // A 64-bit size_t has at most 20 digits, so to_chars fits and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

void write_plain_head(const PlainHead& head, std::string& out) {
  namespace bhttp = boost::beast::http;
  out += "HTTP/1.1 ";
  append_number(head.status, out);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  out += "\r\nContent-Type: ";
  out += head.content_type;
  if (!head.allow.empty()) {
    out += "\r\nAllow: ";
    out += head.allow;
  }
  if (!head.cors_origin.empty()) {
    out += "\r\nAccess-Control-Allow-Origin: ";
    out += head.cors_origin;
    out += "\r\nVary: Origin";
  }
  if (!head.keep_alive) out += "\r\nConnection: close";
  out += "\r\nContent-Length: ";
  append_number(head.content_length, out);
  // Each field begins with the CRLF ending the line before, so the last needs its own and the
  // blank line.
  out += "\r\n\r\n";
}

}  // namespace hm::http
