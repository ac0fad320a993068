#pragma once
// The two JSON forms the service writes.
//
// Not a fast path, though it stands where one would. These stand in for Boost.JSON's
// serializer (boost::json::serialize, Boost 1.81 as Debian 12 ships it in
// libboost-json1.81-dev), which writes neither form: it writes doubles in exponent
// form ("7E-1"), copies invalid UTF-8 as it is, and has no blanks after separators
// and no escaping to ASCII. They are here for the forms, not for speed:
// bench/fast_paths.sh measures them slower than serialize() (a token event 0.53 us
// against 0.15 us, "event"; a list of 50 conversations 81 us against 15 us,
// "answer"), which is small beside what they carry (a token takes some 40 ms to
// generate). There is no fallback: every JSON text the service sends or stores goes
// through these, except the download's partial note, its own file, which
// download/partial_note.cpp writes with serialize(). Where serialize() has an answer
// of the same form, tests/json/writer_test.cpp proves these give it:
// JsonWriter.AgreesWithBoostJson (the compact form is serialize()'s text byte for
// byte, for values of every kind but doubles and strings reaching every escape; the
// event form reads back through Boost.JSON's parser as the same value) and
// JsonWriter.DoublesReadBackAsBoostJsonReadsItsOwn (both forms' doubles read back
// bit for bit). The rest of that file pins the forms where they differ.
//
// write_compact: plain route answers and the stored settings document. No blanks,
//   non-ASCII written as UTF-8, only '"', '\\' and control characters escaped.
// write_event: event payloads and the stored sources of messages. ", " and ": "
//   separators, every character outside U+0020..U+007E escaped as \uXXXX (surrogate
//   pairs above U+FFFF), so the result is one line of pure ASCII.
//
// Both keep object members in insertion order and write numbers with a fraction as
// the shortest text that reads back to the same double, always with a fraction part
// or exponent ("0.7", "1.0", "1e+16"). Strings must hold valid UTF-8; an invalid
// sequence is written as U+FFFD.
#include <string>

#include <boost/json/value.hpp>

namespace hm::json {

std::string write_compact(const boost::json::value& v);
std::string write_event(const boost::json::value& v);

}  // namespace hm::json
