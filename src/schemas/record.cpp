/*
 * Holds the non-template half of record validation. The templates in record.hpp walk a record's
 * fields and call these readers and checks, which return false and append a Problem when a value
 * is refused. The collected list then goes to problems_body, which renders it as the answer body.
 * Problems point into the validated JSON value, so that value must still exist when the body is
 * written.
 */
#include "schemas/record.hpp"

#include <charconv>
#include <cmath>

#include "json/writer.hpp"

namespace hm::schema {

// An empty list gives {"detail":[]}. A problem without an input pointer is written with
// "input":null.
std::string problems_body(const Problems& problems) {
  // Written piece by piece: the inputs are not copied into one document first.
  std::string out = "{\"detail\":[";
  for (size_t i = 0; i < problems.size(); ++i) {
    const auto& p = problems[i];
    if (i) out += ',';
    out += "{\"type\":" + json::write_compact(boost::json::string(p.type));
    out += ",\"loc\":" + json::write_compact(p.loc);
    out += ",\"msg\":" + json::write_compact(boost::json::string(p.msg));
    out += ",\"input\":";
    out += p.input ? json::write_compact(*p.input) : std::string("null");
    out += '}';
  }
  out += "]}";
  return out;
}

namespace detail {

void add_problem(Problems& out, const boost::json::array& loc, std::string type, std::string msg,
                 const boost::json::value& input) {
  // Past the cap the problem is dropped silently. Callers still return false, so the value stays
  // refused even when nothing is recorded.
  if (out.size() >= kMaxProblems) return;
  // Stores the address of the input, so callers must pass a part of the validated document and not
  // a temporary.
  out.push_back(Problem{loc, std::move(type), std::move(msg), &input});
}

// Works on a copy, so sibling members can extend the same parent path: ["body"] becomes
// ["body","paths"], and the index overload then makes ["body","paths",0].
boost::json::array extend(const boost::json::array& loc, std::string_view key) {
  auto l = loc;
  l.emplace_back(key);
  return l;
}

boost::json::array extend(const boost::json::array& loc, size_t index) {
  auto l = loc;
  l.emplace_back(static_cast<int64_t>(index));
  return l;
}

std::string fmt_number(double d) {
  // Whole numbers print without a fraction, 2.0 as "2", while 0.5 goes on to to_chars. The 1e15
  // limit keeps the cast within int64_t and turns infinity away.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

bool read_scalar(const boost::json::value& v, std::string& out, const boost::json::array& loc, Problems& p) {
  if (!v.is_string()) {
    add_problem(p, loc, "string_type", "Input should be a valid string", v);
    return false;
  }
  out = std::string(v.get_string());
  return true;
}

bool read_scalar(const boost::json::value& v, bool& out, const boost::json::array& loc, Problems& p) {
  if (!v.is_bool()) {
    add_problem(p, loc, "bool_type", "Input should be a valid boolean", v);
    return false;
  }
  out = v.get_bool();
  return true;
}

bool read_int(const boost::json::value& v, IntInput& out, const boost::json::array& loc, Problems& p) {
  // Clears an earlier overflow mark, since the branches below set either value or overflow, not
  // both.
  out = IntInput{};
  if (v.is_int64()) {
    out.value = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out.value = static_cast<int64_t>(v.get_uint64());
    } else {
      out.overflow = 1;
    }
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // A whole number written with a zero fraction (4096.0) is still that integer.
    if (std::isfinite(d) && d == std::floor(d)) {
      // 2^63 is exact as a double but INT64_MAX is not, hence >= at the top. At the bottom -2^63
      // equals INT64_MIN and still fits, hence the strict <.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (d >= kTwo63) {
        out.overflow = 1;
      } else if (d < -kTwo63) {
        out.overflow = -1;
      } else {
        out.value = static_cast<int64_t>(d);
      }
      return true;
    }
    add_problem(p, loc, "int_from_float", "Input should be a valid integer, got a number with a fractional part", v);
    return false;
  }
  add_problem(p, loc, "int_type", "Input should be a valid integer", v);
  return false;
}

bool check_int_bounds(const IntInput& in, int64_t lo, int64_t hi, const boost::json::value& input,
                      const boost::json::array& loc, Problems& p) {
  // Value stays 0 on overflow, so the mark must be looked at first: with lo = 16, a huge positive
  // number would otherwise be reported as too small.
  if (in.overflow < 0 || (in.overflow == 0 && in.value < lo)) {
    add_problem(p, loc, "greater_than_equal", "Input should be greater than or equal to " + std::to_string(lo), input);
    return false;
  }
  if (in.overflow > 0 || in.value > hi) {
    add_problem(p, loc, "less_than_equal", "Input should be less than or equal to " + std::to_string(hi), input);
    return false;
  }
  return true;
}

bool read_scalar(const boost::json::value& v, double& out, const boost::json::array& loc, Problems& p) {
  // Integers are accepted too, so 1 is read as 1.0.
  if (v.is_number() && !v.is_bool()) {
    out = v.to_number<double>();
    return true;
  }
  add_problem(p, loc, "float_type", "Input should be a valid number", v);
  return false;
}

bool check_choices(const std::vector<std::string>& choices, const std::string& s, const boost::json::value& input,
                   const boost::json::array& loc, Problems& p) {
  for (const auto& c : choices)
    if (c == s) return true;
  // Builds the list for the message, with " or " before the last choice: 'dark' or 'light'.
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i) list += i + 1 == choices.size() ? " or " : ", ";
    list += "'" + choices[i] + "'";
  }
  add_problem(p, loc, "literal_error", "Input should be " + list, input);
  return false;
}

}  // namespace detail
}  // namespace hm::schema
