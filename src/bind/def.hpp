// One declaration per Python name. A function, a method or a constructor is declared once: its
// name, its parameters (with defaults) and its description, next to a lambda whose parameters
// are the C++ types the arguments convert to. From that declaration come the method-table row,
// the text-signature header of the docstring, the name in every argument error and conversion
// note, and the trampoline, which converts the arguments by position and calls the lambda.
//
//   function("rust_mean", {"values"}, "Arithmetic mean.",
//            [](const std::vector<double>& values) { return stats::mean(values); })
//
//   klass<Scorer>("RustCoherenceScorer", "Dual-entropy coherence scorer.", {
//       init({{"config", none}}, [](std::optional<LumivaneConfig> c) { return Scorer(c); }),
//       method("review", {"prompt", "action"}, "Score an action.",
//              [](Scorer& s, const Utf8& prompt, const Utf8& action) { return s.review(prompt, action); }),
//   })
//
// Each lambda must be captureless and is used for one declaration only: its type is the key under
// which the trampoline finds the declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/boundary.hpp"
#include "bind/cls.hpp"
#include "bind/convert.hpp"

namespace lk::py {

// ---- parameters ------------------------------------------------------------------------------

struct NoneDefault {};
inline constexpr NoneDefault none{};

// What an omitted argument becomes, and how the text signature shows it.
struct Default {
  enum class Kind : std::uint8_t { required, none, real, integer, boolean };
  Kind kind = Kind::required;
  double real = 0.0;
  std::int64_t integer = 0;
  bool boolean = false;
};

// A positional-or-keyword parameter: `"name"`, or `{"name", default}` with a float, an int, a
// bool or `none`.
struct Param {
  const char* name;
  Default dflt;

  Param(const char* n) : name(n) {}  // NOLINT: a bare name is the common case
  Param(const char* n, NoneDefault) : name(n) { dflt.kind = Default::Kind::none; }
  Param(const char* n, double v) : name(n) {
    dflt.kind = Default::Kind::real;
    dflt.real = v;
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Param(const char* n, I v) : name(n) {
    dflt.kind = Default::Kind::integer;
    dflt.integer = static_cast<std::int64_t>(v);
  }
  template <class B>
  requires std::is_same_v<B, bool> Param(const char* n, B v) : name(n) {
    dflt.kind = Default::Kind::boolean;
    dflt.boolean = v;
  }
};

// ---- the declaration record ------------------------------------------------------------------

// Everything the trampolines and the tables read about one callable. Made once at load time,
// kept for the life of the process.
struct Callable {
  const char* name = nullptr;  // "rust_mean", "review", "__new__"
  const char* description = "";
  std::vector<Param> params;
  std::vector<const char*> names;
  std::size_t required = 0;
  std::string fname;  // "rust_mean()", "RustBM25.query()", "LumivaneConfig.__new__()"
  std::string doc;    // "rust_mean(values)\n--\n\n<description>"
  PyMethodDef def{};

  SigView view() const noexcept { return {fname.c_str(), names.data(), names.size(), required}; }
};

// Builds the record; a malformed declaration stops the process at load time with a message.
Callable* declare(const char* name, std::initializer_list<Param> params, const char* description, std::size_t arity);
// "name(a, b=1)\n--\n\ndesc"; `self` adds "$self" in front.
std::string text_signature(const char* name, const Callable& c, bool self);
// The interpreter's repr of a float default: "0.5", "10.0", "1e-05".
std::string float_repr(double d);
[[noreturn]] void bad_declaration(const std::string& what) noexcept;

// ---- converting one argument ---------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

// Whether an omitted argument of type T can take this default (checked at load time).
template <class T>
constexpr bool takes_default(const Default& d) {
  using K = Default::Kind;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return d.kind == K::none;
  } else if constexpr (IsOptional<T>::value) {
    return d.kind == K::none || takes_default<typename IsOptional<T>::inner>(d);
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.kind == K::boolean;
  } else if constexpr (std::is_floating_point_v<T>) {
    return d.kind == K::real || d.kind == K::integer;
  } else if constexpr (std::is_integral_v<T>) {
    return d.kind == K::integer && std::in_range<T>(d.integer);
  } else {
    return false;
  }
}

template <class T>
T from_default(const Default& d) {
  using K = Default::Kind;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return Py_None;
  } else if constexpr (IsOptional<T>::value) {
    if (d.kind == K::none) return std::nullopt;
    return from_default<typename IsOptional<T>::inner>(d);
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.boolean;
  } else if constexpr (std::is_floating_point_v<T>) {
    return d.kind == K::real ? static_cast<T>(d.real) : static_cast<T>(d.integer);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(d.integer);
  } else {
    static_assert(std::is_default_constructible_v<T>, "this parameter type takes no default");
    throw Panic{"a parameter of this type cannot have a default"};
  }
}

// A `PyObject*` parameter receives the argument itself (a strong reference is held for the call).
template <class T>
requires(!IsOptional<T>::value) T param_value(PyObject* o, const Param& p) {
  if (!o) return from_default<T>(p.dflt);
  if constexpr (std::is_same_v<T, PyObject*>)
    return o;
  else
    return arg<T>(o, p.name);
}

// Out of line for a std::optional, which then comes back in two registers: inlined, GCC merged
// the given and the omitted value in memory and read the result back with one 16-byte load of
// two halves just stored, a load that waits for both stores (a fifth of a rust_ema_update call).
template <class T>
requires IsOptional<T>::value [[gnu::noinline]] T param_value(PyObject* o, const Param& p) {
  if (!o) return from_default<T>(p.dflt);
  return arg<T>(o, p.name);
}

// ---- the lambda's parameter list -------------------------------------------------------------

template <class M>
struct MemberCall;
template <class R, class C, class... A>
struct MemberCall<R (C::*)(A...) const> {
  using result = R;
  using params = std::tuple<A...>;
};

template <class F>
struct Body {
  static_assert(std::is_class_v<F> && std::is_empty_v<F> && std::is_default_constructible_v<F>,
                "a binding body is a captureless, non-generic lambda");
  using call = MemberCall<decltype(&F::operator())>;
  using result = typename call::result;
  using params = typename call::params;
};

template <class Tuple>
struct Tail;
template <class H, class... T>
struct Tail<std::tuple<H, T...>> {
  using head = H;
  using type = std::tuple<T...>;
};

inline PyObject* pointer(PyObject* p) noexcept { return p; }
inline PyObject* pointer(const Ref& r) noexcept { return r.get(); }

template <class Tuple>
struct Decayed;
template <class... A>
struct Decayed<std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;

  // p: the matched arguments, as borrowed pointers or as held references.
  template <class H, std::size_t... I>
  static type convert(const Callable& c, [[maybe_unused]] const H* p, std::index_sequence<I...>) {
    // Braced initialisation runs left to right: declaration order, the first failure wins.
    return type{param_value<std::remove_cvref_t<A>>(pointer(p[I]), c.params[I])...};
  }
  template <class H>
  static type convert(const Callable& c, const H* p) {
    return convert(c, p, std::index_sequence_for<A...>{});
  }

  template <std::size_t... I>
  static bool defaults_fit(const Callable& c, std::index_sequence<I...>) {
    return (... && (c.params[I].dflt.kind == Default::Kind::required ||
                    takes_default<std::remove_cvref_t<A>>(c.params[I].dflt)));
  }
  static bool defaults_fit(const Callable& c) { return defaults_fit(c, std::index_sequence_for<A...>{}); }
  static constexpr std::size_t size = sizeof...(A);
};

// The matched arguments of the fast form, borrowed: its caller keeps every entry of the array,
// keyword values included, alive until the call returns (a dict passed with ** is unpacked into
// new references first). Holding them again cost a seventh of a scalar call.
template <std::size_t N>
std::array<PyObject*, N == 0 ? 1 : N> match_fast_args(const Callable& c, FastArgs a, Py_ssize_t n, PyObject* kw) {
  std::array<PyObject*, N == 0 ? 1 : N> out{};
  match_fast(c.view(), a, n, kw, out.data());
  return out;
}

// The matched arguments of the tuple form as strong references: converting one argument may run
// Python code that drops the caller's last reference to another (a keyword dict cleared from
// `__index__`).
template <std::size_t N>
std::array<Ref, N> match_tuple_args(const Callable& c, PyObject* args, PyObject* kw) {
  PyObject* raw[N == 0 ? 1 : N] = {};
  match_tuple(c.view(), args, kw, raw);
  std::array<Ref, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = Ref::borrow(raw[i]);
  return out;
}

// Runs the call and converts its result; a body returning nothing gives None.
template <class G>
PyObject* result_of(G&& call) {
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return Ref::borrow(Py_None).release();
  } else {
    return to_py(call()).release();
  }
}

// ---- trampolines -----------------------------------------------------------------------------

// The declaration of the callable whose body is F.
template <class F>
struct Slot {
  static inline Callable* decl = nullptr;
};

template <class F>
Callable* claim_slot(Callable* c) {
  if (Slot<F>::decl)
    bad_declaration(std::string(c->name) + ": its body lambda is already bound to " + Slot<F>::decl->name);
  Slot<F>::decl = c;
  return c;
}

// A module-level function or a static method: match, convert in order, call, convert back.
template <class F>
PyObject* function_entry(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  using Args = Decayed<typename Body<F>::params>;
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    const Callable& c = *Slot<F>::decl;
    auto held = match_fast_args<Args::size>(c, a, n, kw);
    auto values = Args::convert(c, held.data());
    return result_of([&]() -> decltype(auto) { return std::apply(F{}, std::move(values)); });
  });
}

enum class Borrow { shared, exclusive };

template <class F>
using Receiver = std::remove_cvref_t<typename Tail<typename Body<F>::params>::head>;

// A method: match, take the instance borrow, convert in order, call, convert back.
template <class F, Borrow B>
PyObject* method_entry(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  using T = Receiver<F>;
  using Args = Decayed<typename Tail<typename Body<F>::params>::type>;
  using Guard = std::conditional_t<B == Borrow::shared, Shared<T>, Exclusive<T>>;
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    const Callable& c = *Slot<F>::decl;
    auto held = match_fast_args<Args::size>(c, a, n, kw);
    Guard me(self);
    auto values = Args::convert(c, held.data());
    return result_of([&]() -> decltype(auto) {
      return std::apply([&](auto&&... v) -> decltype(auto) { return F{}(*me, std::forward<decltype(v)>(v)...); },
                        std::move(values));
    });
  });
}

// A constructor: match (tuple and dict form), convert in order, build the value, wrap it.
template <class F>
PyObject* init_entry(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  using Args = Decayed<typename Body<F>::params>;
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    const Callable& c = *Slot<F>::decl;
    auto held = match_tuple_args<Args::size>(c, args, kw);
    auto values = Args::convert(c, held.data());
    return make_instance(tp, std::apply(F{}, std::move(values))).release();
  });
}

// The casts are how the C API stores METH_FASTCALL functions.
inline PyCFunction as_cfunction(FastFn fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <class Args>
Callable* declare_body(const char* name, std::initializer_list<Param> params, const char* description) {
  Callable* c = declare(name, params, description, Args::size);
  if (!Args::defaults_fit(*c)) bad_declaration(std::string(name) + ": a default does not fit its parameter's type");
  return c;
}

// ---- declarations ----------------------------------------------------------------------------

// A registered Python name: what the registry table adds to the module.
struct Binding {
  enum class Kind { function, cls };
  const char* name;
  Kind kind;
  PyMethodDef* def = nullptr;         // functions
  PyTypeObject* (*type)() = nullptr;  // classes
};

// Every declared name, in load order (the registry table decides the module's order).
std::vector<Binding>& bindings();
Binding bind(Binding b);

template <class F>
Binding function(const char* name, std::initializer_list<Param> params, const char* description, F) {
  using Args = Decayed<typename Body<F>::params>;
  Callable* c = claim_slot<F>(declare_body<Args>(name, params, description));
  c->fname = std::string(name) + "()";
  c->doc = text_signature(name, *c, false);
  c->def = {name, as_cfunction(&function_entry<F>), METH_FASTCALL | METH_KEYWORDS, c->doc.c_str()};
  return bind({name, Binding::Kind::function, &c->def});
}

// A member of a class: made by init(), method(), mut_method() or static_method() and completed
// by klass(), which knows the class name.
struct Member {
  enum class Kind { init, method, static_method };
  Kind kind;
  Callable* decl;
  const std::type_info* receiver = nullptr;  // methods: the C++ value they expect
  newfunc tp_new = nullptr;
  FastFn fast = nullptr;
};

template <class F>
Member init(std::initializer_list<Param> params, F) {
  using Args = Decayed<typename Body<F>::params>;
  Callable* c = claim_slot<F>(declare_body<Args>("__new__", params, ""));
  return {Member::Kind::init, c, &typeid(std::remove_cvref_t<typename Body<F>::result>), &init_entry<F>, nullptr};
}
template <class F>
Member method_of(Borrow b, const char* name, std::initializer_list<Param> params, const char* description) {
  using Args = Decayed<typename Tail<typename Body<F>::params>::type>;
  Callable* c = claim_slot<F>(declare_body<Args>(name, params, description));
  FastFn fn = b == Borrow::shared ? &method_entry<F, Borrow::shared> : &method_entry<F, Borrow::exclusive>;
  return {Member::Kind::method, c, &typeid(Receiver<F>), nullptr, fn};
}

// A method under a shared borrow of the instance (the value may still change through its own
// synchronisation, like the kernels' atomic flag).
template <class F>
Member method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  return method_of<F>(Borrow::shared, name, params, description);
}
// A method that takes the instance exclusively ("Already borrowed" while any other borrow lives).
template <class F>
Member mut_method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  return method_of<F>(Borrow::exclusive, name, params, description);
}
template <class F>
Member static_method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  using Args = Decayed<typename Body<F>::params>;
  Callable* c = claim_slot<F>(declare_body<Args>(name, params, description));
  return {Member::Kind::static_method, c, nullptr, nullptr, &function_entry<F>};
}

// The slots a class may fill besides its members.
struct ClassSlots {
  PyGetSetDef* getset = nullptr;
  reprfunc repr = nullptr;
  lenfunc len = nullptr;
  traverseproc traverse = nullptr;  // given: the type takes part in garbage collection
  inquiry clear = nullptr;
};

// The class record behind type_object<T>().
struct ClassDecl {
  std::string qualified_name;
  std::string doc;
  std::vector<PyMethodDef> methods;
  ClassInfo info;
  PyTypeObject* type = nullptr;
};

// Completes the members (names, docs, method table) and the type's description.
ClassDecl* declare_class(const char* name, const char* description, std::initializer_list<Member> members,
                         const ClassSlots& slots, const std::type_info& value, ClassInfo base);

template <class T>
struct ClassSlot {
  static inline ClassDecl* decl = nullptr;
};

// The class's type object, made on first use and kept for the life of the process.
template <class T>
PyTypeObject* type_object() {
  ClassDecl* d = ClassSlot<T>::decl;
  if (!d) throw Panic{"a class is used before it is declared"};
  return lazy_type(d->type, d->info);
}

template <class T>
Binding klass(const char* name, const char* description, std::initializer_list<Member> members,
              const ClassSlots& slots = {}) {
  if (ClassSlot<T>::decl) bad_declaration(std::string(name) + ": its C++ type is already bound to a class");
  ClassSlot<T>::decl = declare_class(name, description, members, slots, typeid(T), class_info<T>("", ""));
  return bind({name, Binding::Kind::cls, nullptr, &type_object<T>});
}

// An instance of a declared class holding `value`.
template <class T>
Ref wrap(T&& value) {
  return make_instance(type_object<std::remove_cvref_t<T>>(), std::forward<T>(value));
}

// A declared class's value as an argument: a copy, taken under a shared borrow.
template <class T>
T copy_of(PyObject* o, const char* type_name) {
  if (!PyObject_TypeCheck(o, type_object<T>())) raise_not_instance(o, type_name);
  Shared<T> v(o);
  return *v;
}

}  // namespace lk::py
