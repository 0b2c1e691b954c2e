// LumivaneConfig, CoherenceScore and StreamSession.
#include "module/types_bind.hpp"

#include "bind/def.hpp"
#include "common/format.hpp"

namespace lk::py {

namespace {

// The record's own defaults are the constructor's.
const LumivaneConfig d{};

// Every keyword default is read from the default-constructed d, so the Python defaults follow the
// record's own. The keyword list, the lambda's parameters and the brace list below must all keep
// one field order.
const Binding type_bindings[] = {
    klass<LumivaneConfig>(
        "LumivaneConfig", "Python-visible configuration for the Lumivane Kernel.",
        {
            init({{"coherence_threshold", d.coherence_threshold},
                  {"hard_limit", d.hard_limit},
                  {"soft_limit", d.soft_limit},
                  {"w_logic", d.w_logic},
                  {"w_fact", d.w_fact},
                  {"window_size", d.window_size},
                  {"window_threshold", d.window_threshold},
                  {"trend_window", d.trend_window},
                  {"trend_threshold", d.trend_threshold},
                  {"history_window", d.history_window},
                  {"deadline_ms", d.deadline_ms},
                  {"logit_entropy_limit", d.logit_entropy_limit}},
                 [](double coherence_threshold, double hard_limit, double soft_limit, double w_logic, double w_fact,
                    std::uint64_t window_size, double window_threshold, std::uint64_t trend_window,
                    double trend_threshold, std::uint64_t history_window, std::uint64_t deadline_ms,
                    double logit_entropy_limit) {
                   // This is positional aggregate initialisation in LumivaneConfig's declaration
                   // order. Two swapped double fields would still compile, so keep this list
                   // aligned with the struct.
                   const LumivaneConfig c{
                       coherence_threshold, hard_limit,         soft_limit,   w_logic,         w_fact,
                       window_size,         window_threshold,   trend_window, trend_threshold, history_window,
                       deadline_ms,         logit_entropy_limit};
                   // The result of check() is not used, so it can reject a configuration only by
                   // throwing, and in that case no object reaches Python.
                   c.check();
                   // Returned by value; the class binding wraps it as the new LumivaneConfig
                   // instance.
                   return c;
                 }),
            static_method("from_json", {"json"}, "Construct from JSON string.",
                          [](const Utf8& json) { return wrap(LumivaneConfig::from_json(json)); }),
            repr([](const LumivaneConfig& c) {
              // Only three fields appear, with coherence_threshold shown under the label
              // "threshold". The doubles go through fmt_plain and the integer deadline through
              // std::to_string.
              return "LumivaneConfig(threshold=" + fmt_plain(c.coherence_threshold) +
                     ", hard_limit=" + fmt_plain(c.hard_limit) + ", deadline_ms=" + std::to_string(c.deadline_ms) + ")";
            }),
        }),
    klass<CoherenceScore>("CoherenceScore", "Python-visible coherence score result.",
                          {
                              method("to_dict", {}, "",
                                     [](const CoherenceScore& s) {
                                       // The dict carries five keys. evidence has a property below
                                       // but is not part of the dict.
                                       return DictBuilder()
                                           .set("score", s.score)
                                           .set("approved", s.approved)
                                           .set("h_logical", s.h_logical)
                                           .set("h_factual", s.h_factual)
                                           .set("warning", s.warning)
                                           .done();
                                     }),
                              prop_ro("score", "", [](const CoherenceScore& s) { return s.score; }),
                              prop_ro("approved", "", [](const CoherenceScore& s) { return s.approved; }),
                              prop_ro("h_logical", "", [](const CoherenceScore& s) { return s.h_logical; }),
                              prop_ro("h_factual", "", [](const CoherenceScore& s) { return s.h_factual; }),
                              prop_ro("warning", "", [](const CoherenceScore& s) { return s.warning; }),
                              prop_ro("evidence",
                                      "Evidence is not yet computed on the Rust side; returns None for\n"
                                      "API compatibility with the Python CoherenceScore dataclass.",
                                      [](const CoherenceScore&) { return Ref::borrow(Py_None); }),
                              repr([](const CoherenceScore& s) { return s.repr(); }),
                          }),
    klass<StreamSession>(
        "StreamSession", "Python-visible streaming session trace.",
        {
            method("output", {}, "", [](const StreamSession& s) { return s.output(); }),
            method("token_count", {}, "", [](const StreamSession& s) { return s.token_count(); }),
            method("avg_coherence", {}, "", [](const StreamSession& s) { return s.avg_coherence(); }),
            method("min_coherence", {}, "", [](const StreamSession& s) { return s.min_coherence(); }),
            method("duration_ms", {}, "", [](const StreamSession& s) { return s.duration_ms(); }),
            prop_ro("halted", "", [](const StreamSession& s) { return s.halted; }),
            prop_ro("halt_index", "", [](const StreamSession& s) { return s.halt_index; }),
            prop_ro(
                "halt_reason", "", [](const StreamSession& s) -> const auto& { return s.halt_reason; }),
            prop_ro(
                "tokens", "", [](const StreamSession& s) -> const auto& { return s.tokens; }),
            prop_ro(
                "coherence_history", "", [](const StreamSession& s) -> const auto& { return s.coherence_history; }),
            repr([](const StreamSession& s) { return s.repr(); }),
        }),
};

}  // namespace

// Allows binding lambdas to take a LumivaneConfig parameter; the object is turned into a record by
// copy_of, which is given the class's Python name.
LumivaneConfig Conv<LumivaneConfig>::from(PyObject* o) { return copy_of<LumivaneConfig>(o, "LumivaneConfig"); }

// The const reference is copied into a fresh CoherenceScore before wrapping, so the Python object
// holds its own record and does not depend on the caller's.
Ref to_py(const CoherenceScore& s) { return wrap(CoherenceScore(s)); }

// This overload takes only rvalues. The session is moved into the wrapper, so the caller's object
// is left moved-from.
Ref to_py(StreamSession&& s) { return wrap(std::move(s)); }

}  // namespace lk::py
