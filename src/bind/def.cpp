/*
 * Builds the load-time records behind each binding. declare checks a parameter list against the
 * body's arity and the order of its defaults. text_signature and float_repr render the docstring
 * header. bind records each module name once. declare_class assembles a class's method and getset
 * tables and its slots into ClassInfo. Malformed declarations end in bad_declaration, which prints
 * a message and aborts. Records are allocated with new and never freed, because the method and
 * getset tables point into their strings and vectors.
 */
#include "bind/def.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lk::py {

void bad_declaration(const std::string& what) noexcept {
  std::fprintf(stderr, "lumivane_kernel: bad binding declaration: %s\n", what.c_str());
  std::abort();
}

// With params "a", {"b", 1}, "c", the loop aborts at 'c', a required parameter after a default.
// With "a", {"b", 1}, required ends as 1.
Callable* declare(const char* name, std::initializer_list<Param> params, const char* description, std::size_t arity) {
  auto* c = new Callable;  // kept for the life of the process: the method tables point into it
  c->name = name;
  c->description = description ? description : "";
  c->params.assign(params.begin(), params.end());
  if (c->params.size() != arity)
    bad_declaration(std::string(name) + ": " + std::to_string(c->params.size()) +
                    " parameters declared, the body takes " + std::to_string(arity));
  bool seen_default = false;
  for (const Param& p : c->params) {
    c->names.push_back(p.name);
    const bool has_default = p.dflt.kind != Default::Kind::required;
    if (!has_default && seen_default)
      bad_declaration(std::string(name) + ": required parameter '" + p.name + "' after one with a default");
    seen_default = seen_default || has_default;
    if (!has_default) ++c->required;
  }
  return c;
}

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Scientific form with the shortest digits that read back exactly: 0.5 gives "5e-01", 10.0 gives
  // "1e+01", 123.45 gives "1.2345e+02".
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // shortest round-trip digits: "-5.5e-01"
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const std::size_t e = s.find('e');
  // atoi reads the signed exponent after 'e', for example "+02" as 2.
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  std::string out;
  if (exp >= -4 && exp < 16) {  // the interpreter's switch to exponent notation
    if (exp < 0) {
      // 0.5 gives digits "5" and exp -1, so no zeros are padded and the result is "0.5".
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      // 10.0 gives digits "1" and exp 1, so one zero is padded and ".0" appended: "10.0".
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      // 123.45 gives digits "12345" and exp 2, so the point goes after three digits: "123.45".
      out =
          digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exp < 0 ? -exp : exp;
    // 1e-05 gives "1e-05" and 1e16 gives "1e+16". The exponent is padded to two digits.
    out += std::string(exp < 0 ? "e-" : "e+") + (mag < 10 ? "0" : "") + std::to_string(mag);
  }
  return sign + out;
}

namespace {

std::string render(const Default& d) {
  switch (d.kind) {
    case Default::Kind::none: return "None";
    case Default::Kind::real: return float_repr(d.real);
    case Default::Kind::integer: return std::to_string(d.integer);
    case Default::Kind::boolean: return d.boolean ? "True" : "False";
    case Default::Kind::required: break;
  }
  // A required parameter is never rendered, because text_signature checks the kind first.
  return "";
}

}  // namespace

std::string text_signature(const char* name, const Callable& c, bool self) {
  std::string out = std::string(name) + "(";
  if (self) out += c.params.empty() ? "$self" : "$self, ";
  for (std::size_t i = 0; i < c.params.size(); ++i) {
    if (i) out += ", ";
    out += c.params[i].name;
    if (c.params[i].dflt.kind != Default::Kind::required) out += "=" + render(c.params[i].dflt);
  }
  // A method f with params a and b=0.5 gives "f($self, a, b=0.5)\n--\n\n" plus the description.
  // The "--" line ends the part the interpreter reads as __text_signature__.
  return out + ")\n--\n\n" + c.description;
}

std::vector<Binding>& bindings() {
  // The vector is built on the first call, so it exists whenever bind runs, whatever the order of
  // static initialisation.
  static std::vector<Binding> all;
  return all;
}

Binding bind(Binding b) {
  // Duplicates are found by text, not by pointer, with a linear scan over every earlier binding.
  for (const Binding& other : bindings())
    if (std::strcmp(other.name, b.name) == 0) bad_declaration(std::string(b.name) + ": declared twice");
  bindings().push_back(b);
  return b;
}

namespace {

// A slot given by a member: a class fills each at most once.
template <class P>
void take_slot(P& into, P from, const char* cls, const char* slot) {
  // A null pointer means the member leaves this slot alone, so only slots actually given can
  // collide.
  if (!from) return;
  if (into) bad_declaration(std::string(cls) + ": two " + slot + " slots");
  into = from;
}

void add_slots(ClassInfo& info, const ClassSlots& s, const char* cls) {
  take_slot(info.repr, s.repr, cls, "__repr__");
  take_slot(info.len, s.len, cls, "__len__");
  take_slot(info.traverse, s.traverse, cls, "traverse");
  take_slot(info.clear, s.clear, cls, "clear");
}

const char* member_name(const Member& m) {
  if (m.decl) return m.decl->name;
  return m.property.name ? m.property.name : "<slot>";
}

// A constructor or a method: its error name, its docstring and its method-table row.
void add_callable(ClassDecl& d, const char* cls, const char* description, const Member& m) {
  // The method-table row copied into d.methods keeps a pointer to c.doc. That string lives in the
  // never-freed Callable.
  Callable& c = *m.decl;
  c.fname = std::string(cls) + "." + c.name + "()";
  switch (m.kind) {
    case Member::Kind::init:
      if (d.info.tp_new) bad_declaration(std::string(cls) + ": two constructors");
      d.info.tp_new = m.tp_new;
      // The constructor's Callable is declared with an empty description, so the class description
      // supplies the docstring text.
      d.doc = text_signature(cls, c, false) + description;  // the constructor's own description is empty
      return;
    case Member::Kind::method:
      c.doc = text_signature(c.name, c, true);
      c.def = {c.name, as_cfunction(m.fast), METH_FASTCALL | METH_KEYWORDS, c.doc.c_str()};
      break;
    default:  // a static method
      c.doc = text_signature(c.name, c, false);
      c.def = {c.name, as_cfunction(m.fast), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, c.doc.c_str()};
      break;
  }
  d.methods.push_back(c.def);
}

}  // namespace

ClassDecl* declare_class(const char* name, const char* description, std::initializer_list<Member> members,
                         const std::type_info& value, ClassInfo base) {
  auto* d = new ClassDecl;  // kept for the life of the process, like the type object
  d->qualified_name = std::string("builtins.") + name;
  d->doc = description;
  d->info = base;
  for (const Member& m : members) {
    // A body written for a different C++ type than the class's value is refused here, at load
    // time, rather than at call time.
    if (m.receiver && *m.receiver != value)
      bad_declaration(std::string(name) + "." + member_name(m) + ": its body works on another C++ type than the class");
    if (m.kind == Member::Kind::property)
      d->getset.push_back(m.property);
    else if (m.kind == Member::Kind::slots)
      add_slots(d->info, m.slots, name);
    else
      add_callable(*d, name, description, m);
  }
  // The tables end with an all-null row, as the C API expects. Empty tables get no row and are
  // passed as nullptr below.
  if (!d->methods.empty()) d->methods.push_back({nullptr, nullptr, 0, nullptr});
  if (!d->getset.empty()) d->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  // Pointers are taken only after the last push_back, because an earlier growth could move the
  // strings' and vectors' storage.
  d->info.qualified_name = d->qualified_name.c_str();
  d->info.doc = d->doc.c_str();
  d->info.methods = d->methods.empty() ? nullptr : d->methods.data();
  d->info.getset = d->getset.empty() ? nullptr : d->getset.data();
  return d;
}

}  // namespace lk::py
