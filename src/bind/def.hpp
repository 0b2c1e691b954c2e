// One declaration per Python name. A function, a method or a constructor is declared once: its
// name, its parameters (with defaults) and its description, next to a lambda whose parameters
// are the C++ types the arguments convert to. From that declaration come the method-table row,
// the text-signature header of the docstring, the name in every argument error and conversion
// note, and the trampoline, which converts the arguments by position and calls the lambda.
// A class's properties and slots are members of its declaration too.
//
//   function("rust_mean", {"values"}, "Arithmetic mean.",
//            [](const std::vector<double>& values) { return stats::mean(values); })
//
//   klass<Scorer>("RustCoherenceScorer", "Dual-entropy coherence scorer.", {
//       init({{"config", none}}, [](std::optional<LumivaneConfig> c) { return Scorer(c); }),
//       method("review", {"prompt", "action"}, "Score an action.",
//              [](const Scorer& s, const Utf8& prompt, const Utf8& action) { return s.review(prompt, action); }),
//       prop_rw("threshold", "", [](const Scorer& s) { return s.threshold(); },
//               [](Scorer& s, double v) { s.set_threshold(v); }),
//       repr([](const Scorer& s) { return s.repr(); }),
//   })
//
// Each lambda of a function, a constructor or a method must be captureless and is used for one
// declaration only: its type is the key under which the trampoline finds the declaration.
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
template <class R, class C, class... A>
struct MemberCall<R (C::*)(A...) const noexcept> : MemberCall<R (C::*)(A...) const> {};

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

// The instance parameter of a method, property or slot body, and the C++ value it names.
template <class F>
using ReceiverParam = typename Tail<typename Body<F>::params>::head;
template <class F>
using Receiver = std::remove_cvref_t<ReceiverParam<F>>;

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

// A property getter or `__repr__`: the body's result under a shared borrow.
template <class F>
PyObject* shared_view_entry(PyObject* self) noexcept {
  return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
    Shared<Receiver<F>> me(self);
    return to_py(F{}(*me)).release();
  });
}
template <class F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return shared_view_entry<F>(self);
}

// A property setter: refuse deletion, convert the value, then take the instance exclusively.
template <class F>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  using V = std::remove_cvref_t<std::tuple_element_t<1, typename Body<F>::params>>;
  return boundary<int>(-1, [&]() -> int {
    if (!value) raise(PyExc_AttributeError, "property has no deleter");
    V v = arg<V>(value, "value");
    Exclusive<Receiver<F>> me(self);
    F{}(*me, std::move(v));  // v is our own local
    return 0;
  });
}

template <class F>
Py_ssize_t len_entry(PyObject* self) noexcept {
  return boundary<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    Shared<Receiver<F>> me(self);
    const std::size_t n = F{}(*me);
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) raise(PyExc_OverflowError, "length too large");
    return static_cast<Py_ssize_t>(n);
  });
}

// The collector's slots take no borrow: they run whenever the collector does.
template <class F>
int traverse_entry(PyObject* self, visitproc visit, void* arg) noexcept {
  Visit v(visit, arg);
  v(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  F{}(std::as_const(cell<Receiver<F>>(self)->value()), v);
  return v.result();
}
template <class F>
int clear_entry(PyObject* self) noexcept {
  F{}(cell<Receiver<F>>(self)->value());
  return 0;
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

// The slots a class may fill besides its methods and properties.
struct ClassSlots {
  reprfunc repr = nullptr;
  lenfunc len = nullptr;
  traverseproc traverse = nullptr;  // given: the type takes part in garbage collection
  inquiry clear = nullptr;
};

// A member of a class: made by init(), method(), mut_method(), static_method(), prop_ro(),
// prop_rw(), repr(), len() or gc() and completed by klass(), which knows the class name.
struct Member {
  enum class Kind { init, method, static_method, property, slots };
  Kind kind;
  const std::type_info* receiver = nullptr;  // the C++ value the body expects (static methods: none)
  Callable* decl = nullptr;                  // init and methods
  newfunc tp_new = nullptr;
  FastFn fast = nullptr;
  PyGetSetDef property{};  // properties
  ClassSlots slots{};      // slots
};

template <class F>
Member init(std::initializer_list<Param> params, F) {
  using Args = Decayed<typename Body<F>::params>;
  Callable* c = claim_slot<F>(declare_body<Args>("__new__", params, ""));
  return {.kind = Member::Kind::init,
          .receiver = &typeid(std::remove_cvref_t<typename Body<F>::result>),
          .decl = c,
          .tp_new = &init_entry<F>};
}

// A shared borrow hands the body `const T&`; what may change under it is marked as such in T
// (`mutable`, with its own synchronisation, like the kernels' atomic flag).
template <class F>
constexpr void check_shared_receiver() {
  static_assert(std::is_same_v<ReceiverParam<F>, const Receiver<F>&>,
                "a body under a shared borrow takes the instance as `const T&`");
}
template <class F>
constexpr void check_exclusive_receiver() {
  static_assert(std::is_same_v<ReceiverParam<F>, Receiver<F>&>,
                "a body under an exclusive borrow takes the instance as `T&`");
}

template <class F, Borrow B>
Member method_of(const char* name, std::initializer_list<Param> params, const char* description) {
  using Args = Decayed<typename Tail<typename Body<F>::params>::type>;
  Callable* c = claim_slot<F>(declare_body<Args>(name, params, description));
  return {.kind = Member::Kind::method, .receiver = &typeid(Receiver<F>), .decl = c, .fast = &method_entry<F, B>};
}

// A method under a shared borrow of the instance.
template <class F>
Member method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  check_shared_receiver<F>();
  return method_of<F, Borrow::shared>(name, params, description);
}
// A method that takes the instance exclusively ("Already borrowed" while any other borrow lives).
template <class F>
Member mut_method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  check_exclusive_receiver<F>();
  return method_of<F, Borrow::exclusive>(name, params, description);
}
template <class F>
Member static_method(const char* name, std::initializer_list<Param> params, const char* description, F) {
  using Args = Decayed<typename Body<F>::params>;
  Callable* c = claim_slot<F>(declare_body<Args>(name, params, description));
  return {.kind = Member::Kind::static_method, .decl = c, .fast = &function_entry<F>};
}

// A property: the getter runs under a shared borrow; an empty description gives `__doc__` None.
// Without a setter, assigning raises "property has no setter".
template <class G>
Member prop_ro(const char* name, const char* description, G) {
  check_shared_receiver<G>();
  return {.kind = Member::Kind::property,
          .receiver = &typeid(Receiver<G>),
          .property = {name, &getter_entry<G>, &read_only, *description ? description : nullptr, nullptr}};
}
// A property with a setter, whose value converts (note 'value') before the instance is taken
// exclusively.
template <class G, class S>
Member prop_rw(const char* name, const char* description, G get, S) {
  check_exclusive_receiver<S>();
  static_assert(std::is_same_v<Receiver<G>, Receiver<S>>, "a getter and its setter work on one C++ type");
  Member m = prop_ro(name, description, get);
  m.property.set = &setter_entry<S>;
  return m;
}

// `__repr__` and `__len__`, under a shared borrow.
template <class F>
Member repr(F) {
  check_shared_receiver<F>();
  return {.kind = Member::Kind::slots, .receiver = &typeid(Receiver<F>), .slots = {.repr = &shared_view_entry<F>}};
}
template <class F>
Member len(F) {
  check_shared_receiver<F>();
  return {.kind = Member::Kind::slots, .receiver = &typeid(Receiver<F>), .slots = {.len = &len_entry<F>}};
}

// Garbage collection, for a value that holds Python references: `traverse(const T&, Visit&)`
// reports each of them (the type itself is visited first), `clear(T&)` drops them. Neither takes
// a borrow, and neither may throw.
template <class Tr, class Cl>
Member gc(Tr, Cl) {
  using T = Receiver<Tr>;
  static_assert(std::is_nothrow_invocable_v<Tr, const T&, Visit&> && std::is_nothrow_invocable_v<Cl, T&>,
                "the collector's bodies are noexcept: `traverse(const T&, Visit&)`, `clear(T&)`");
  static_assert(std::is_same_v<T, Receiver<Cl>>, "traverse and clear work on one C++ type");
  return {.kind = Member::Kind::slots,
          .receiver = &typeid(T),
          .slots = {.traverse = &traverse_entry<Tr>, .clear = &clear_entry<Cl>}};
}

// The class record behind type_object<T>().
struct ClassDecl {
  std::string qualified_name;
  std::string doc;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  ClassInfo info;
  PyTypeObject* type = nullptr;
};

// Completes the members (names, docs, method table) and the type's description.
ClassDecl* declare_class(const char* name, const char* description, std::initializer_list<Member> members,
                         const std::type_info& value, ClassInfo base);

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
Binding klass(const char* name, const char* description, std::initializer_list<Member> members) {
  if (ClassSlot<T>::decl) bad_declaration(std::string(name) + ": its C++ type is already bound to a class");
  ClassSlot<T>::decl = declare_class(name, description, members, typeid(T), class_info<T>("", ""));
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
