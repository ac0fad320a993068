#pragma once
// Records: plain structs whose one declaration of members drives three things —
// writing them as JSON (all members, declared order, absent optional as null),
// validating incoming JSON into them (422 problems naming the location), and their
// OpenAPI schema.
//
// A record declares its members once:
//
//   struct LoadRequest {
//     std::string model_id;
//     static constexpr std::string_view kName = "LoadRequest";
//     static const auto& fields() {
//       static const auto f = std::make_tuple(field("model_id", &LoadRequest::model_id).required());
//       return f;
//     }
//   };
//
// A record that extends another derives from it and lists the other's fields first,
// so the JSON members of the base come first, in its order:
//
//   struct ModelInfo : CatalogModel {
//     bool installed = false;
//     static constexpr std::string_view kName = "ModelInfo";
//     static const auto& fields() {
//       static const auto f = std::tuple_cat(CatalogModel::fields(),
//                                            std::make_tuple(field("installed", &ModelInfo::installed)));
//       return f;
//     }
//   };
//
// A member not marked required takes the value the default-constructed record holds.
// Supported member types: std::string, bool, int, int64_t, double, std::optional<T>,
// std::vector<T> and nested records.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace hm::schema {

// One validation problem: where (e.g. ["body","title"]) and what. `input` points
// at the offending part of the value being validated (never copied: it may be most
// of a 16 MiB body), so it is valid only as long as that value lives.
struct Problem {
  boost::json::array loc;
  std::string type;
  std::string msg;
  const boost::json::value* input = nullptr;
};
using Problems = std::vector<Problem>;

// Validation stops after this many problems, so that a huge invalid body cannot
// make a huge answer.
inline constexpr size_t kMaxProblems = 100;

// The answer body of a refused request, {"detail":[{"type":..,"loc":..,"msg":..,
// "input":..},...]}, in the compact JSON form.
std::string problems_body(const Problems& problems);

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member = nullptr;
  bool is_required = false;
  std::optional<double> min, max;
  std::vector<std::string> choices;

  Field required() const { auto f = *this; f.is_required = true; return f; }
  Field range(double lo, double hi) const { auto f = *this; f.min = lo; f.max = hi; return f; }
  Field one_of(std::vector<std::string> c) const { auto f = *this; f.choices = std::move(c); return f; }
};

template <class R, class M>
Field<R, M> field(std::string_view name, M R::*member) {
  Field<R, M> f;
  f.name = name;
  f.member = member;
  return f;
}

template <class T>
concept IsRecord = requires { T::fields(); T::kName; };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

// ---- writing --------------------------------------------------------------

template <class T>
boost::json::value to_json(const T& v);

template <IsRecord R>
boost::json::object record_to_json(const R& r) {
  boost::json::object o;
  std::apply([&](const auto&... f) { ((o[f.name] = to_json(r.*(f.member))), ...); }, R::fields());
  return o;
}

template <class T>
boost::json::value to_json(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (is_optional<T>::value) {
    return v ? to_json(*v) : boost::json::value(nullptr);
  } else if constexpr (is_vector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_json(e));
    return a;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    static_assert(IsRecord<T>, "unsupported member type");
    return record_to_json(v);
  }
}

// ---- reading and validation ----------------------------------------------

namespace detail {

void add_problem(Problems& out, const boost::json::array& loc, std::string type, std::string msg,
                 const boost::json::value& input);
boost::json::array extend(const boost::json::array& loc, std::string_view key);
boost::json::array extend(const boost::json::array& loc, size_t index);

bool read_scalar(const boost::json::value& v, std::string& out, const boost::json::array& loc, Problems& p);
bool read_scalar(const boost::json::value& v, bool& out, const boost::json::array& loc, Problems& p);
bool read_scalar(const boost::json::value& v, double& out, const boost::json::array& loc, Problems& p);

// A JSON integer (or a number with a zero fraction, 4096.0) of any size: exact when
// it fits 64 bits, otherwise only which side of that range it lies on.
struct IntInput {
  int64_t value = 0;
  int overflow = 0;  // -1: below INT64_MIN, +1: above INT64_MAX
};
bool read_int(const boost::json::value& v, IntInput& out, const boost::json::array& loc, Problems& p);
// Whether `in` lies in [lo, hi]; adds the problem naming the bound it crosses.
bool check_int_bounds(const IntInput& in, int64_t lo, int64_t hi, const boost::json::value& input,
                      const boost::json::array& loc, Problems& p);

std::string fmt_number(double d);

// The bounds an integer member accepts: its declared range within what its type holds.
template <class M>
std::pair<int64_t, int64_t> int_bounds(std::optional<double> min = {}, std::optional<double> max = {}) {
  int64_t lo = static_cast<int64_t>(std::numeric_limits<M>::min());
  int64_t hi = std::numeric_limits<M>::max() > static_cast<uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<int64_t>(std::numeric_limits<M>::max());
  // Declared bounds are whole numbers well inside the type in every record.
  if (min && *min > static_cast<double>(lo)) lo = static_cast<int64_t>(std::ceil(*min));
  if (max && *max < static_cast<double>(hi)) hi = static_cast<int64_t>(std::floor(*max));
  return {lo, hi};
}

template <class Fld>
bool check_limits(const Fld& f, double x, const boost::json::value& input, const boost::json::array& loc,
                  Problems& p) {
  if (f.min && x < *f.min) {
    add_problem(p, loc, "greater_than_equal", "Input should be greater than or equal to " + fmt_number(*f.min), input);
    return false;
  }
  if (f.max && x > *f.max) {
    add_problem(p, loc, "less_than_equal", "Input should be less than or equal to " + fmt_number(*f.max), input);
    return false;
  }
  return true;
}
bool check_choices(const std::vector<std::string>& choices, const std::string& s, const boost::json::value& input,
                   const boost::json::array& loc, Problems& p);

}  // namespace detail

template <class T>
bool from_json(const boost::json::value& v, T& out, const boost::json::array& loc, Problems& p);

template <IsRecord R>
bool record_from_json(const boost::json::value& v, R& out, const boost::json::array& loc, Problems& p) {
  if (!v.is_object()) {
    detail::add_problem(p, loc, "model_attributes_type", "Input should be a valid dictionary or object to extract fields from", v);
    return false;
  }
  const auto& obj = v.get_object();
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fld) {
              if (p.size() >= kMaxProblems) {
                ok = false;
                return;
              }
              auto mloc = detail::extend(loc, fld.name);
              auto it = obj.find(fld.name);
              if (it == obj.end()) {
                if (fld.is_required) {
                  detail::add_problem(p, mloc, "missing", "Field required", v);
                  ok = false;
                }
                return;
              }
              using M = std::remove_cvref_t<decltype(out.*(fld.member))>;
              if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
                // Checked before narrowing, so that no value wraps into the range.
                detail::IntInput in;
                auto [lo, hi] = detail::int_bounds<M>(fld.min, fld.max);
                if (!detail::read_int(it->value(), in, mloc, p) ||
                    !detail::check_int_bounds(in, lo, hi, it->value(), mloc, p)) {
                  ok = false;
                  return;
                }
                out.*(fld.member) = static_cast<M>(in.value);
              } else {
                M value{};
                bool good = from_json(it->value(), value, mloc, p);
                if constexpr (std::is_floating_point_v<M>) {
                  good = good && detail::check_limits(fld, static_cast<double>(value), it->value(), mloc, p);
                } else if constexpr (std::is_same_v<M, std::string>) {
                  good = good && (fld.choices.empty() || detail::check_choices(fld.choices, value, it->value(), mloc, p));
                }
                if (!good) {
                  ok = false;
                  return;
                }
                out.*(fld.member) = std::move(value);
              }
            }(f),
            ...);
      },
      R::fields());
  return ok;
}

template <class T>
bool from_json(const boost::json::value& v, T& out, const boost::json::array& loc, Problems& p) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    return detail::read_scalar(v, out, loc, p);
  } else if constexpr (std::is_integral_v<T>) {
    detail::IntInput in;
    if (!detail::read_int(v, in, loc, p)) return false;
    auto [lo, hi] = detail::int_bounds<T>();
    if (!detail::check_int_bounds(in, lo, hi, v, loc, p)) return false;
    out = static_cast<T>(in.value);
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!from_json(v, inner, loc, p)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) {
      detail::add_problem(p, loc, "list_type", "Input should be a valid list", v);
      return false;
    }
    out.clear();
    bool ok = true;
    size_t i = 0;
    for (const auto& e : v.get_array()) {
      if (p.size() >= kMaxProblems) return false;
      typename T::value_type item{};
      ok = from_json(e, item, detail::extend(loc, i++), p) && ok;
      out.push_back(std::move(item));
    }
    return ok;
  } else {
    static_assert(IsRecord<T>, "unsupported member type");
    return record_from_json(v, out, loc, p);
  }
}

// Validates `v` as a complete R (absent members at their defaults); problems are
// located under `root` (e.g. "body").
template <IsRecord R>
std::optional<R> parse(const boost::json::value& v, Problems& p, std::string_view root = "body") {
  R r{};
  boost::json::array loc;
  if (!root.empty()) loc.emplace_back(root);
  if (!record_from_json(v, r, loc, p)) return std::nullopt;
  return r;
}

// ---- OpenAPI schema -------------------------------------------------------

// Collects the component schemas that $ref entries point to.
class SchemaRegistry {
 public:
  boost::json::object& components() { return components_; }

  template <class T>
  boost::json::value schema_of();

 private:
  template <IsRecord R>
  boost::json::value record_ref();
  boost::json::object components_;
};

template <IsRecord R>
boost::json::value SchemaRegistry::record_ref() {
  std::string name(R::kName);
  if (!components_.contains(name)) {
    components_[name] = boost::json::object{};  // guards against recursion
    boost::json::object props;
    boost::json::array required;
    R defaults{};
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& fld) {
                using M = std::remove_cvref_t<decltype(defaults.*(fld.member))>;
                boost::json::value s = schema_of<M>();
                auto& so = s.as_object();
                so["title"] = boost::json::string(fld.name);
                if (fld.min) so["minimum"] = *fld.min;
                if (fld.max) so["maximum"] = *fld.max;
                if (!fld.choices.empty()) {
                  boost::json::array e;
                  for (const auto& c : fld.choices) e.emplace_back(c);
                  so["enum"] = e;
                }
                if (fld.is_required) required.emplace_back(fld.name);
                else so["default"] = to_json(defaults.*(fld.member));
                props[fld.name] = std::move(s);
              }(f),
              ...);
        },
        R::fields());
    boost::json::object schema{{"title", name}, {"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) schema["required"] = std::move(required);
    components_[name] = std::move(schema);
  }
  return boost::json::object{{"$ref", "#/components/schemas/" + name}};
}

template <class T>
boost::json::value SchemaRegistry::schema_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::object{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::object{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::object{{"type", "number"}};
  } else if constexpr (is_optional<T>::value) {
    return boost::json::object{
        {"anyOf", boost::json::array{schema_of<typename T::value_type>(), boost::json::object{{"type", "null"}}}}};
  } else if constexpr (is_vector<T>::value) {
    return boost::json::object{{"type", "array"}, {"items", schema_of<typename T::value_type>()}};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return boost::json::object{};
  } else {
    return record_ref<T>();
  }
}

}  // namespace hm::schema
