// Converting arguments from Python and results to Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/ref.hpp"

namespace lk::py {

// A `str` argument as UTF-8; keeps the string alive so the view never dangles.
struct Utf8 {
  Ref owner;
  std::string_view view;
  operator std::string_view() const noexcept { return view; }
  std::string str() const { return std::string(view); }
};

// `bytes` only.
// A byte-string argument: the buffer of an immutable `bytes` object (kept alive), or a copy of
// anything else, taken at once so that a later change to a bytearray cannot reach us.
class ByteArg {
 public:
  ByteArg() = default;
  explicit ByteArg(Ref bytes_object);
  explicit ByteArg(std::vector<std::uint8_t> copy) : copy_(std::move(copy)), view_(copy_) {}
  ByteArg(ByteArg&& o) noexcept = default;  // moving the vector keeps its buffer, so the view stays valid
  ByteArg& operator=(ByteArg&&) noexcept = default;

  std::span<const std::uint8_t> view() const noexcept { return view_; }

 private:
  Ref owner_;
  std::vector<std::uint8_t> copy_;
  std::span<const std::uint8_t> view_;
};

// `bytes` only.
struct Bytes : ByteArg {
  using ByteArg::ByteArg;
};

// `bytes`, `bytearray`, or a sequence of integers in [0, 255].
struct ByteString : ByteArg {
  using ByteArg::ByteArg;
};

// Bytes going out.
struct BytesOut {
  std::vector<std::uint8_t> data;
};

template <class T>
struct Conv;  // static T from(PyObject*): throws PyErrSet with the exception set

template <>
struct Conv<double> {
  static double from(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return d;
  }
};

template <>
struct Conv<std::uint64_t> {
  static std::uint64_t from(PyObject* o);
};
template <>
struct Conv<std::int64_t> {
  static std::int64_t from(PyObject* o);
};

// Narrow integers: "out of range integral type conversion attempted".
std::int64_t narrow_int(PyObject* o, std::int64_t lo, std::int64_t hi);
template <>
struct Conv<std::int32_t> {
  static std::int32_t from(PyObject* o) { return static_cast<std::int32_t>(narrow_int(o, INT32_MIN, INT32_MAX)); }
};
template <>
struct Conv<std::uint32_t> {
  static std::uint32_t from(PyObject* o) { return static_cast<std::uint32_t>(narrow_int(o, 0, UINT32_MAX)); }
};
template <>
struct Conv<std::uint8_t> {
  static std::uint8_t from(PyObject* o) { return static_cast<std::uint8_t>(narrow_int(o, 0, 255)); }
};

template <>
struct Conv<bool> {
  static bool from(PyObject* o);
};

template <>
struct Conv<Utf8> {
  static Utf8 from(PyObject* o);
};
template <>
struct Conv<std::string> {
  static std::string from(PyObject* o) { return Conv<Utf8>::from(o).str(); }
};

template <>
struct Conv<Bytes> {
  static Bytes from(PyObject* o);
};
template <>
struct Conv<ByteString> {
  static ByteString from(PyObject* o);
};

template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Conv<T>::from(o);
  }
};

// Sequence protocol shared by the vector converter: calls item(PyObject*) for each element in
// order. `str` is refused, lists and tuples are read directly, anything else must be a
// collections.abc.Sequence and is iterated. `hint` receives a capped length for reserve().
void for_each_item(PyObject* o, std::size_t* hint, void (*item)(void*, PyObject*), void* ctx);

// Items that convert without running any Python code: exact floats, exact bools, exact ints
// that fit. Anything else (including a conversion error) declines, and the general path runs.
template <class T>
struct ExactItem {
  static constexpr bool enabled = false;
};
template <>
struct ExactItem<double> {
  static constexpr bool enabled = true;
  static bool read(PyObject* item, double& out) {
    if (!PyFloat_CheckExact(item)) return false;
    out = PyFloat_AsDouble(item);
    return true;
  }
};
template <>
struct ExactItem<bool> {
  static constexpr bool enabled = true;
  static bool read(PyObject* item, bool& out) {
    out = item == Py_True;
    return out || item == Py_False;
  }
};
template <>
struct ExactItem<std::int64_t> {
  static constexpr bool enabled = true;
  static bool read(PyObject* item, std::int64_t& out) {
    if (!PyLong_CheckExact(item)) return false;
    // The `long` forms read digits directly; the `long long` ones go through a byte array.
    static_assert(sizeof(long) == sizeof(std::int64_t));
    out = PyLong_AsLong(item);
    if (out == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
};
template <>
struct ExactItem<std::uint64_t> {
  static constexpr bool enabled = true;
  static bool read(PyObject* item, std::uint64_t& out) {
    if (!PyLong_CheckExact(item)) return false;
    out = PyLong_AsUnsignedLong(item);  // a failure falls back to the general path and its message
    if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
};

// Exact pairs of such items (offset pairs): an exact tuple of length 2.
template <class A, class B>
struct ExactItem<std::pair<A, B>> {
  static constexpr bool enabled = ExactItem<A>::enabled && ExactItem<B>::enabled;
  static bool read(PyObject* item, std::pair<A, B>& out) {
    return PyTuple_CheckExact(item) && PyTuple_Size(item) == 2 &&
           ExactItem<A>::read(PyTuple_GetItem(item, 0), out.first) &&
           ExactItem<B>::read(PyTuple_GetItem(item, 1), out.second);
  }
};

// Exact lists and tuples of such items: nothing can change the list under us, so one pass
// copies it. Returns false (out empty) for anything else.
template <class T>
bool read_exact_items(PyObject* o, std::vector<T>& out) {
  const bool list = PyList_CheckExact(o);
  if (!list && !PyTuple_CheckExact(o)) return false;
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    T value;
    if (!ExactItem<T>::read(item, value)) {
      out.clear();
      return false;
    }
    out[static_cast<std::size_t>(i)] = value;
  }
  return true;
}

template <class T>
struct Conv<std::vector<T>> {
  static std::vector<T> from(PyObject* o) {
    std::vector<T> out;
    if constexpr (ExactItem<T>::enabled) {
      if (read_exact_items(o, out)) return out;
    }
    std::size_t hint = 0;
    struct Ctx {
      std::vector<T>* out;
      std::size_t* hint;
    } ctx{&out, &hint};
    for_each_item(
        o, &hint,
        [](void* c, PyObject* item) {
          auto* x = static_cast<Ctx*>(c);
          if (*x->hint) {
            x->out->reserve(*x->hint);
            *x->hint = 0;
          }
          x->out->push_back(Conv<T>::from(item));
        },
        &ctx);
    return out;
  }
};

// Tuple-shaped values: a tuple or subclass of exactly this length.
void check_tuple(PyObject* o, Py_ssize_t len);
template <class... Ts>
struct Conv<std::tuple<Ts...>> {
  static std::tuple<Ts...> from(PyObject* o) {
    check_tuple(o, sizeof...(Ts));
    return read(o, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static std::tuple<Ts...> read(PyObject* o, std::index_sequence<I...>) {
    return std::tuple<Ts...>{Conv<Ts>::from(PyTuple_GetItem(o, static_cast<Py_ssize_t>(I)))...};
  }
};
template <class A, class B>
struct Conv<std::pair<A, B>> {
  static std::pair<A, B> from(PyObject* o) {
    auto [a, b] = Conv<std::tuple<A, B>>::from(o);
    return {std::move(a), std::move(b)};
  }
};

// Adds the note "while processing '{name}'" to the pending exception and unwinds.
[[noreturn]] void fail_argument(const char* name);

// A required argument.
template <class T>
T arg(PyObject* o, const char* name) {
  try {
    return Conv<T>::from(o);
  } catch (const PyErrSet&) {
    fail_argument(name);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    fail_argument(name);
  }
}

// An argument with a default: omitted (nullptr) gives `dflt` without any conversion.
template <class T>
T arg_or(PyObject* o, const char* name, T dflt) {
  if (!o) return dflt;
  return arg<T>(o, name);
}

// ---- results ------------------------------------------------------------------------------

inline Ref to_py(Ref r) { return r; }
inline Ref to_py(double d) { return check(PyFloat_FromDouble(d)); }
inline Ref to_py(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Ref to_py(I v) {
  if constexpr (std::is_signed_v<I>)
    return check(PyLong_FromLongLong(static_cast<long long>(v)));
  else
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
inline Ref to_py(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
inline Ref to_py(const BytesOut& b) {
  return check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data.data()), static_cast<Py_ssize_t>(b.data.size())));
}
// Containers nest: declare them all before any definition needs another.
template <class T>
Ref to_py(const std::vector<T>& v);
template <class... Ts>
Ref to_py(const std::tuple<Ts...>& t);
template <class A, class B>
Ref to_py(const std::pair<A, B>& p);
inline Ref to_py(std::nullopt_t) { return Ref::borrow(Py_None); }
template <class T>
Ref to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Ref::borrow(Py_None);
}

template <class T>
Ref to_py(const std::vector<T>& v) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(v[i]).release());
  return list;
}

// A tuple of already converted items.
Ref make_tuple(std::initializer_list<PyObject*> stolen);
template <class... Ts>
Ref to_py(const std::tuple<Ts...>& t) {
  Ref items[sizeof...(Ts)];
  std::size_t i = 0;
  std::apply([&](const auto&... x) { ((items[i++] = to_py(x)), ...); }, t);
  Ref tup = check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Ts))));
  for (std::size_t k = 0; k < sizeof...(Ts); ++k)
    PyTuple_SetItem(tup.get(), static_cast<Py_ssize_t>(k), items[k].release());
  return tup;
}
template <class A, class B>
Ref to_py(const std::pair<A, B>& p) {
  return to_py(std::tuple<const A&, const B&>(p.first, p.second));
}

// The result of a model's prepared step, built before `model.commit()` takes the step: a Ctrl-C
// or a MemoryError while it is built leaves the model as it was.
template <class Model, class R>
Ref commit_after(Model& model, R&& result) {
  Ref r = to_py(std::forward<R>(result));
  model.commit();
  return r;
}

// A dict filled in the given key order. Keys are string literals (text that lives as long as the
// process): each is interned once and reused.
class DictBuilder {
 public:
  DictBuilder();
  template <class V>
  DictBuilder& set(const char* key, V&& value) {
    put(key, to_py(std::forward<V>(value)));
    return *this;
  }
  Ref done() { return std::move(dict_); }

 private:
  void put(const char* key, Ref value);
  Ref dict_;
};

}  // namespace lk::py
