// PiiScanner.
#include <string_view>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "core/pii.hpp"

namespace lk::py {

namespace {

using pii::PiiScanner;

using Patterns = std::vector<std::pair<Utf8, Utf8>>;

// The class offers construction from (category, pattern) pairs, scan, and len, which returns
// s.size(), the same count `names` is sized to below.
const Binding pii_bindings[] = {
    klass<PiiScanner>(
        "PiiScanner",
        "Python wrapper around ``lumivane_core::PiiScanner``.\n\n"
        "Construct with an iterable of ``(category, pattern)`` tuples. Every pattern is\n"
        "compiled eagerly; a bad regex raises ``ValueError`` so configuration errors\n"
        "surface at once. ``scan`` returns a list of ``(category, start, end)`` tuples\n"
        "with byte offsets; the host's ``RegexPIIDetector`` wraps these into\n"
        "``ModerationMatch`` records when ``lumivane_kernel`` is installed.",
        {
            init({"patterns"},
                 [](const Patterns& pairs) {
                   // The views point into the Utf8 values inside `pairs`, which stay alive for the
                   // whole constructor call.
                   std::vector<std::pair<std::string_view, std::string_view>> views;
                   views.reserve(pairs.size());
                   for (const auto& [category, pattern] : pairs) views.emplace_back(category.view, pattern.view);
                   return PiiScanner(views);
                 }),
            method("scan", {"text"},
                   "Scan ``text`` and return a list of ``(category, start, end)``\n"
                   "tuples. Byte offsets; empty list on empty input.",
                   [](const PiiScanner& s, const Utf8& text) {
                     const auto hits = s.hits(text.view);
                     // One category object per pattern, shared by its tuples.
                     std::vector<Ref> names(s.size());
                     // `names` has one slot per pattern, and h.pattern indexes it. A category str
                     // is made only on a pattern's first hit, so three hits on pattern 2 make one
                     // str shared by three tuples.
                     Ref list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
                     for (std::size_t i = 0; i < hits.size(); ++i) {
                       const auto& h = hits[i];
                       Ref& name = names[h.pattern];
                       if (!name) name = to_py(s.category(h.pattern));
                       Ref start = to_py(h.start), end = to_py(h.end);
                       // PyList_SetItem takes over the tuple's reference. Every slot from
                       // PyList_New is filled, because the list was made with exactly hits.size()
                       // entries.
                       PyList_SetItem(
                           list.get(), static_cast<Py_ssize_t>(i),
                           make_tuple({Ref::borrow(name.get()).release(), start.release(), end.release()}).release());
                     }
                     // An empty hit list gives an empty list, and no category strings are made.
                     return list;
                   }),
            len([](const PiiScanner& s) { return s.size(); }),
        }),
};

}  // namespace

}  // namespace lk::py
