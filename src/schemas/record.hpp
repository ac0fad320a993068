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
// std::vector<T>, nested records, and Const<"text">: a member that always holds the
// one text given (the `type` of an event), stored nowhere and described as a const.
//
// A record may state what it is for in `static constexpr std::string_view
// kDescription`, which becomes its schema's description.
//
// A std::variant of records is a value that is one of them (the events of one
// stream): written as the record it holds, described as anyOf the records (with a
// discriminator when each leads with a Const member of the same name and a value of
// its own), and never read.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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

// The text of a Const member, as a template argument: Const<"start">.
template <size_t N>
struct Literal {
  char text[N]{};
  constexpr Literal(const char (&s)[N]) {  // NOLINT: implicit, so that "start" converts
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A member whose value is always `L`: it takes no room and cannot hold anything else.
template <Literal L>
struct Const {
  static constexpr std::string_view value = L.view();
};

template <class T> struct is_const_member : std::false_type {};
template <Literal L> struct is_const_member<Const<L>> : std::true_type {};

template <class R, class M>
struct Field {
  using member_type = M;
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
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};

// ---- writing --------------------------------------------------------------

template <class T>
boost::json::value to_json(const T& v);

namespace detail {

// What a member's value is built from as the record's object is made: its text or
// number itself where it is one (taken as a view or copied, no value made first),
// its JSON value otherwise. The result lives until the object is made.
template <class M>
auto member_arg(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return std::string_view(m);
  } else if constexpr (is_const_member<M>::value) {
    return M::value;
  } else if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<int64_t>(m);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(m);
  } else {
    return to_json(m);
  }
}

}  // namespace detail

// Made as an object written out in one expression would be ({{"type", "token"},
// {"content", text}}): on the chat's hot path, one event per generated piece.
template <IsRecord R>
boost::json::object record_to_json(const R& r) {
  return std::apply(
      [&](const auto&... f) {
        return boost::json::object({{f.name, detail::member_arg(r.*(f.member))}...});
      },
      R::fields());
}

// The record that `v` holds.
template <IsRecord... R>
boost::json::object record_to_json(const std::variant<R...>& v) {
  return std::visit([](const auto& r) { return record_to_json(r); }, v);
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
  } else if constexpr (is_const_member<T>::value) {
    return boost::json::value(boost::json::string_view(T::value));
  } else if constexpr (is_variant<T>::value) {
    return record_to_json(v);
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
  } else if constexpr (is_const_member<T>::value) {
    std::string s;
    return detail::read_scalar(v, s, loc, p) && detail::check_choices({std::string(T::value)}, s, v, loc, p);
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
  template <IsRecord... R>
  boost::json::value variant_schema();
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
    boost::json::object schema{{"title", name}};
    if constexpr (requires { R::kDescription; }) schema["description"] = boost::json::string(R::kDescription);
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    if (!required.empty()) schema["required"] = std::move(required);
    components_[name] = std::move(schema);
  }
  return boost::json::object{{"$ref", "#/components/schemas/" + name}};
}

template <IsRecord... R>
boost::json::value SchemaRegistry::variant_schema() {
  boost::json::object schema{{"anyOf", boost::json::array{record_ref<R>()...}}};
  // The discriminator names the member that tells the records apart, and which
  // value means which record: only when every record leads with such a member.
  if constexpr ((is_const_member<typename std::tuple_element_t<0, std::remove_cvref_t<decltype(R::fields())>>::
                                     member_type>::value &&
                 ...)) {
    const std::string_view names[] = {std::get<0>(R::fields()).name...};
    const std::string_view values[] = {
        std::tuple_element_t<0, std::remove_cvref_t<decltype(R::fields())>>::member_type::value...};
    const std::string_view kinds[] = {R::kName...};
    boost::json::object mapping;
    bool distinct = true;
    for (size_t i = 0; i < sizeof...(R); ++i) {
      distinct = distinct && names[i] == names[0] && !mapping.contains(values[i]);
      mapping[values[i]] = "#/components/schemas/" + std::string(kinds[i]);
    }
    if (distinct) {
      schema["discriminator"] = boost::json::object{{"propertyName", names[0]}, {"mapping", std::move(mapping)}};
    }
  }
  return schema;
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
  } else if constexpr (is_const_member<T>::value) {
    return boost::json::object{{"type", "string"}, {"const", T::value}};
  } else if constexpr (is_variant<T>::value) {
    return [this]<class... R>(std::variant<R...>*) { return variant_schema<R...>(); }(static_cast<T*>(nullptr));
  } else {
    return record_ref<T>();
  }
}

}  // namespace hm::schema
