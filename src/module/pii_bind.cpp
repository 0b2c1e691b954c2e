// PiiScanner.
#include <string_view>
#include <utility>
#include <vector>

#include "bind/cls.hpp"
#include "core/pii.hpp"

namespace lk::py {

PyTypeObject* pii_scanner_type();

namespace {

using pii::PiiScanner;

PyObject* pii_new(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"PiiScanner.__new__()", {"patterns"}};
  return construct(tp, sig, args, kw, [](auto& p) {
    const auto pairs = arg<std::vector<std::pair<Utf8, Utf8>>>(p[0], "patterns");
    std::vector<std::pair<std::string_view, std::string_view>> views;
    views.reserve(pairs.size());
    for (const auto& [category, pattern] : pairs) views.emplace_back(category.view, pattern.view);
    return PiiScanner(views);
  });
}

PyObject* pii_scan(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"PiiScanner.scan()", {"text"}};
  return call_method<Shared<PiiScanner>>(self, sig, a, n, kw, [](PiiScanner& s, auto& p) {
    const auto text = arg<Utf8>(p[0], "text");
    const auto hits = s.hits(text.view);
    // One category object per pattern, shared by its tuples.
    std::vector<Ref> names(s.size());
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& h = hits[i];
      Ref& name = names[h.pattern];
      if (!name) name = to_py(s.category(h.pattern));
      Ref start = to_py(h.start), end = to_py(h.end);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     make_tuple({Ref::borrow(name.get()).release(), start.release(), end.release()}).release());
    }
    return list;
  });
}

Py_ssize_t pii_len(PyObject* self) noexcept {
  return length<PiiScanner>(self, [](const PiiScanner& s) { return s.size(); });
}

PyMethodDef pii_methods[] = {
    method("scan", pii_scan,
           "scan($self, text)\n--\n\nScan ``text`` and return a list of ``(category, start, end)``\n"
           "tuples. Byte offsets; empty list on empty input."),
    methods_end(),
};

PyTypeObject* g_pii_type = nullptr;

}  // namespace

PyTypeObject* pii_scanner_type() {
  static ClassInfo info = [] {
    auto i = class_info<PiiScanner>(
        "builtins.PiiScanner",
        "PiiScanner(patterns)\n--\n\n"
        "Python wrapper around ``lumivane_core::PiiScanner``.\n\n"
        "Construct with an iterable of ``(category, pattern)`` tuples. Every pattern is\n"
        "compiled eagerly; a bad regex raises ``ValueError`` so configuration errors\n"
        "surface at once. ``scan`` returns a list of ``(category, start, end)`` tuples\n"
        "with byte offsets; the host's ``RegexPIIDetector`` wraps these into\n"
        "``ModerationMatch`` records when ``lumivane_kernel`` is installed.");
    i.methods = pii_methods;
    i.tp_new = pii_new;
    i.len = pii_len;
    return i;
  }();
  return lazy_type(g_pii_type, info);
}

}  // namespace lk::py
