// RustBM25.
#include <cstdint>
#include <memory>

#include "bind/def.hpp"
#include "core/bm25.hpp"

namespace lk::py {

namespace {

using core::BM25Engine;

// Every method borrows the instance shared: the engine's own locks guard its stores.
struct Index {
  // Behind a pointer: the locks cannot move, the instance cell needs a movable value. Every
  // engine method is const; its stores change under its own write locks.
  std::unique_ptr<const BM25Engine> engine;
};

const Binding bm25_bindings[] = {
    klass<Index>(
        "RustBM25", "Rust-accelerated BM25 sparse retrieval engine.",
        {
            init({{"k1", 1.2}, {"b", 0.75}},
                 [](double k1, double b) { return Index{std::make_unique<BM25Engine>(k1, b)}; }),
            method("add_document", {"doc_id", "text"}, "Add a document to the BM25 index.",
                   [](const Index& s, const Utf8& doc_id, const Utf8& text) {
                     s.engine->add_document(doc_id.str(), text.view);
                   }),
            method("query", {"query_text", "n_results"}, "Query the index, returning list of (doc_id, score) tuples.",
                   [](const Index& s, const Utf8& query_text, std::uint64_t n_results) {
                     // The engine has released its locks by now: building the list may run Python code.
                     const auto hits = s.engine->query(query_text.view, n_results);
                     Ref list = check(PyList_New(static_cast<Py_ssize_t>(hits.size())));
                     for (std::size_t i = 0; i < hits.size(); ++i) {
                       Ref id = to_py(hits[i].doc_id), score = to_py(hits[i].score);
                       PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                                      make_tuple({id.release(), score.release()}).release());
                     }
                     return list;
                   }),
            method("count", {}, "Number of indexed documents.", [](const Index& s) { return s.engine->count(); }),
            method("clear", {}, "Clear all documents.", [](const Index& s) { s.engine->clear(); }),
        }),
};

}  // namespace

}  // namespace lk::py
