// RustCoherenceScorer, with the backends that forward to the caller's Python callables.
#include <experimental/propagate_const>
#include <memory>
#include <optional>
#include <string>

#include "bind/callback.hpp"
#include "bind/def.hpp"
#include "core/scorer.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

namespace {

// The caller's nli_callback. A callable dropped by the collector counts as a failed call.
class ExternalNli final : public core::NliBackend {
 public:
  // Holds its own reference to the callable. score hands the raw pointer to nli_adapter on every
  // call.
  explicit ExternalNli(Ref callback) noexcept : callback_(std::move(callback)) {}
  double score(std::string_view premise, std::string_view hypothesis) override {
    return nli_adapter(callback_.get(), premise, hypothesis);
  }
  PyObject* callable() const noexcept { return callback_.get(); }
  // Releasing the reference lets the clear handler below break a cycle through the callable. Later
  // score calls then pass a null pointer to nli_adapter.
  void clear() noexcept { callback_.reset(); }

 private:
  Ref callback_;
};

// The caller's knowledge_callback.
class ExternalKnowledge final : public core::GroundTruthStore {
 public:
  // Same shape as ExternalNli: one owned reference, forwarded to knowledge_adapter on each
  // retrieve_context call.
  explicit ExternalKnowledge(Ref callback) noexcept : callback_(std::move(callback)) {}
  std::optional<std::string> retrieve_context(std::string_view query) override {
    return knowledge_adapter(callback_.get(), query);
  }
  PyObject* callable() const noexcept { return callback_.get(); }
  void clear() noexcept { callback_.reset(); }

 private:
  Ref callback_;
};

// The bound methods reach the engine only through `core`. The raw pointers are read only by the
// traverse and clear handlers below.
struct Scorer {
  // Behind a pointer: the history mutex cannot move, the instance cell needs a movable value.
  // The pointer passes our constness on, so a shared borrow reaches only the const members.
  std::experimental::propagate_const<std::unique_ptr<core::CoherenceScorer>> core;
  // Owned by `core`; kept here for the garbage collector, null for a built-in backend.
  ExternalNli* nli = nullptr;
  ExternalKnowledge* knowledge = nullptr;
};

// Backends that forward to the caller's callables, or the built-in ones for None.
Scorer make_scorer(const std::optional<LumivaneConfig>& config, PyObject* nli_callback, PyObject* knowledge_callback) {
  // Py_None selects the built-in backend, and any other object is wrapped as given, with no
  // callable test here. For example, nli_callback=None with a knowledge callable gives
  // HeuristicNli plus ExternalKnowledge, and only s.knowledge is set.
  Scorer s;
  std::shared_ptr<core::NliBackend> nli;
  if (nli_callback != Py_None) {
    auto ext = std::make_shared<ExternalNli>(Ref::borrow(nli_callback));
    // The raw pointer is taken before the shared_ptr is moved on. The object itself does not move,
    // so the pointer stays valid while core keeps the backend.
    s.nli = ext.get();
    nli = std::move(ext);
  } else {
    nli = std::make_shared<core::HeuristicNli>();
  }
  std::shared_ptr<core::GroundTruthStore> knowledge;
  if (knowledge_callback != Py_None) {
    auto ext = std::make_shared<ExternalKnowledge>(Ref::borrow(knowledge_callback));
    s.knowledge = ext.get();
    knowledge = std::move(ext);
  } else {
    knowledge = std::make_shared<core::InMemoryKnowledge>();
  }
  // A config of None uses a default-built LumivaneConfig.
  s.core =
      std::make_unique<core::CoherenceScorer>(config.value_or(LumivaneConfig{}), std::move(nli), std::move(knowledge));
  return s;
}

// threshold and soft_limit are the only writable properties, and they go through non-const core
// members. use_nli reports True for every instance, whichever NLI backend was chosen.
const Binding scorer_bindings[] = {
    klass<Scorer>(
        "RustCoherenceScorer",
        "Dual-entropy coherence scorer exposed to Python.\n\n"
        "Drop-in replacement for `CoherenceScorer` from `scorer.py`.\n\n"
        "The NLI and knowledge callbacks are Python callables, called across the module boundary\n"
        "on every invocation; the rest of the scoring runs natively.",
        {
            init({{"config", none}, {"nli_callback", none}, {"knowledge_callback", none}},
                 [](const std::optional<LumivaneConfig>& config, PyObject* nli, PyObject* knowledge) {
                   return make_scorer(config, nli, knowledge);
                 }),
            method("review", {"prompt", "action"},
                   "Score an action and decide whether to approve it.\n\n"
                   "Returns: tuple(approved: bool, score: CoherenceScore)",
                   [](const Scorer& s, const Utf8& prompt, const Utf8& action) {
                     // The (approved, score) pair from review becomes a Python (bool,
                     // CoherenceScore) tuple, and make_tuple is handed the released references.
                     const auto [approved, score] = s.core->review(prompt, action);
                     Ref flag = to_py(approved);
                     Ref record = to_py(score);
                     return make_tuple({flag.release(), record.release()});
                   }),
            method("compute_divergence", {"prompt", "action"}, "Compute composite divergence (lower is better).",
                   [](const Scorer& s, const Utf8& prompt, const Utf8& action) {
                     // This method and the two divergence methods below return the core's doubles
                     // unchanged.
                     return s.core->compute_divergence(prompt, action);
                   }),
            method("calculate_logical_divergence", {"prompt", "text_output"}, "Logical divergence via NLI.",
                   [](const Scorer& s, const Utf8& prompt, const Utf8& output) {
                     return s.core->calculate_logical_divergence(prompt, output);
                   }),
            method("calculate_factual_divergence", {"prompt", "text_output"},
                   "Factual divergence via ground truth store.",
                   [](const Scorer& s, const Utf8& prompt, const Utf8& output) {
                     return s.core->calculate_factual_divergence(prompt, output);
                   }),
            prop_ro("history_len", "",
                    [](const Scorer& s) { return static_cast<std::uint64_t>(s.core->history_len()); }),
            prop_rw(
                "threshold", "", [](const Scorer& s) { return s.core->threshold(); },
                [](Scorer& s, double v) { s.core->set_threshold(v); }),
            prop_rw(
                "soft_limit", "", [](const Scorer& s) { return s.core->soft_limit(); },
                [](Scorer& s, double v) { s.core->set_soft_limit(v); }),
            prop_ro("use_nli", "", [](const Scorer&) { return true; }),
            // The scorer owns its callables, and a callable may refer back to the scorer.
            gc(
                [](const Scorer& s, Visit& visit) noexcept {
                  // Only callables the scorer owns are visited. A built-in backend leaves its
                  // pointer null and is skipped.
                  if (s.nli) visit(s.nli->callable());
                  if (s.knowledge) visit(s.knowledge->callable());
                },
                [](Scorer& s) noexcept {
                  // The wrappers stay installed in core after this, holding no callable.
                  if (s.nli) s.nli->clear();
                  if (s.knowledge) s.knowledge->clear();
                }),
        }),
};

}  // namespace

}  // namespace lk::py
