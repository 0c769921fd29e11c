// Typed handlers: turn a member function of a bound object into a handler
// that takes the page's JSON arguments and answers the JSON result.
//
// Decoding is strict: a parameter of type std::string takes only a JSON
// string, bool only true/false, int64_t only an integral number in range,
// double any number. A wrong number of arguments or a wrong JSON type is
// refused with a text naming the operation, and the function is not called.
// Encoding: std::string as a JSON string, bool and numbers as themselves, a
// record through its ToJson() (found by argument-dependent lookup), void as
// null. A function returning Result<T> answers T on success and is refused
// with exactly the error's message otherwise.
//
//   Handler<App> h = Bind("GetPathInfo", &App::GetPathInfo);
//   Outcome out = h(app, nlohmann::json::parse(R"(["/tmp"])"));
//
// Thread-safety: a handler is immutable and may run on many threads at once;
// what the bound function does is its own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/status.h"
#include "bridge/json_text.h"

namespace velmorin::bridge {

// What a call answers: with ok, `json` is the JSON text of the result; without,
// `json` is a JSON string holding the error text.
struct Outcome {
  bool ok = false;
  std::string json;
};

// A refusal with `text` as the error.
inline Outcome Reject(const std::string& text) { return {false, ToJsonText(nlohmann::json(text))}; }

template <typename Obj>
using Handler = std::function<Outcome(Obj& object, const nlohmann::json& params)>;

namespace internal {

template <typename T>
struct ArgDecoder;  // only the types below can be parameters of a bound operation

template <>
struct ArgDecoder<std::string> {
  static constexpr const char* kExpected = "a string";
  static bool Fits(const nlohmann::json& j) { return j.is_string(); }
  static std::string Get(const nlohmann::json& j) { return j.get<std::string>(); }
};

template <>
struct ArgDecoder<bool> {
  static constexpr const char* kExpected = "a boolean";
  static bool Fits(const nlohmann::json& j) { return j.is_boolean(); }
  static bool Get(const nlohmann::json& j) { return j.get<bool>(); }
};

template <>
struct ArgDecoder<int64_t> {
  static constexpr const char* kExpected = "an integer";
  static bool Fits(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
      return j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    return j.is_number_integer();
  }
  static int64_t Get(const nlohmann::json& j) { return j.get<int64_t>(); }
};

template <>
struct ArgDecoder<double> {
  static constexpr const char* kExpected = "a number";
  static bool Fits(const nlohmann::json& j) { return j.is_number(); }
  static double Get(const nlohmann::json& j) { return j.get<double>(); }
};

template <typename T>
nlohmann::ordered_json EncodeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return nlohmann::ordered_json(value);
  } else {
    return ToJson(value);  // a record
  }
}

template <typename R>
struct ResultEncoder {
  static Outcome Encode(const R& value) { return {true, ToJsonText(EncodeValue(value))}; }
};

template <typename T>
struct ResultEncoder<Result<T>> {
  static Outcome Encode(const Result<T>& result) {
    if (!result.ok()) return Reject(result.status().message());
    return {true, ToJsonText(EncodeValue(*result))};
  }
};

inline std::string CountText(size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

// Checks every argument's JSON type; answers the refusal text or "".
template <typename... Args, size_t... I>
std::string CheckTypes(const std::string& name, const nlohmann::json& params,
                       std::index_sequence<I...>) {
  std::string error;
  auto check = [&](const auto decoder, size_t index) {
    using Decoder = decltype(decoder);
    if (!error.empty() || Decoder::Fits(params[index])) return;
    error = name + ": argument " + std::to_string(index + 1) + " must be " + Decoder::kExpected +
            ", got " + params[index].type_name();
  };
  (check(ArgDecoder<Args>{}, I), ...);
  (void)check;  // unused for an operation without parameters
  return error;
}

template <typename Obj, typename R, typename... Args, typename Call, size_t... I>
Outcome Invoke(Obj& object, const Call& call, const nlohmann::json& params,
               std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    call(object, ArgDecoder<Args>::Get(params[I])...);
    return {true, "null"};
  } else {
    return ResultEncoder<R>::Encode(call(object, ArgDecoder<Args>::Get(params[I])...));
  }
}

template <typename Obj, typename R, typename... Args, typename Call>
Handler<Obj> MakeHandler(std::string name, Call call) {
  return [name = std::move(name), call](Obj& object, const nlohmann::json& params) -> Outcome {
    if (!params.is_array()) return Reject(name + ": arguments must be a JSON array");
    if (params.size() != sizeof...(Args)) {
      return Reject(name + ": expected " + CountText(sizeof...(Args)) + ", got " +
                    std::to_string(params.size()));
    }
    using Indices = std::index_sequence_for<Args...>;
    std::string error = CheckTypes<Args...>(name, params, Indices{});
    if (!error.empty()) return Reject(error);
    return Invoke<Obj, R, Args...>(object, call, params, Indices{});
  };
}

}  // namespace internal

// A handler named `name` that calls `method` on the object it is given.
template <typename Obj, typename R, typename... Args>
Handler<Obj> Bind(std::string name, R (Obj::*method)(Args...)) {
  return internal::MakeHandler<Obj, R, std::decay_t<Args>...>(
      std::move(name), [method](Obj& object, std::decay_t<Args>... args) -> R {
        return (object.*method)(std::move(args)...);
      });
}

template <typename Obj, typename R, typename... Args>
Handler<Obj> Bind(std::string name, R (Obj::*method)(Args...) const) {
  return internal::MakeHandler<Obj, R, std::decay_t<Args>...>(
      std::move(name), [method](Obj& object, std::decay_t<Args>... args) -> R {
        return (object.*method)(std::move(args)...);
      });
}

}  // namespace velmorin::bridge
