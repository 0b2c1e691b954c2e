// LumivaneConfig, CoherenceScore and StreamSession.
#include "module/types_bind.hpp"

#include "bind/def.hpp"
#include "common/format.hpp"

namespace lk::py {

namespace {

// ---- LumivaneConfig -----------------------------------------------------------------------

// The record's own defaults are the constructor's.
const LumivaneConfig d{};

PyObject* config_repr(PyObject* self) noexcept {
  return repr<LumivaneConfig>(self, [](const LumivaneConfig& c) {
    return "LumivaneConfig(threshold=" + fmt_plain(c.coherence_threshold) + ", hard_limit=" + fmt_plain(c.hard_limit) +
           ", deadline_ms=" + std::to_string(c.deadline_ms) + ")";
  });
}

// ---- CoherenceScore -----------------------------------------------------------------------

template <auto Field>
PyObject* score_field(PyObject* self, void*) noexcept {
  return get_property<CoherenceScore>(self, [](const CoherenceScore& s) { return s.*Field; });
}

PyObject* score_evidence(PyObject* self, void*) noexcept {
  return get_property<CoherenceScore>(self, [](const CoherenceScore&) { return Ref::borrow(Py_None); });
}

PyObject* score_repr(PyObject* self) noexcept {
  return repr<CoherenceScore>(self, [](const CoherenceScore& s) { return s.repr(); });
}

PyGetSetDef score_properties[] = {
    property("score", score_field<&CoherenceScore::score>),
    property("approved", score_field<&CoherenceScore::approved>),
    property("h_logical", score_field<&CoherenceScore::h_logical>),
    property("h_factual", score_field<&CoherenceScore::h_factual>),
    property("warning", score_field<&CoherenceScore::warning>),
    property("evidence", score_evidence,
             "Evidence is not yet computed on the Rust side; returns None for\n"
             "API compatibility with the Python CoherenceScore dataclass."),
    properties_end(),
};

// ---- StreamSession ------------------------------------------------------------------------

template <auto Field>
PyObject* session_field(PyObject* self, void*) noexcept {
  return get_property<StreamSession>(self, [](const StreamSession& s) -> decltype(auto) { return (s.*Field); });
}

PyObject* session_repr(PyObject* self) noexcept {
  return repr<StreamSession>(self, [](const StreamSession& s) { return s.repr(); });
}

PyGetSetDef session_properties[] = {
    property("halted", session_field<&StreamSession::halted>),
    property("halt_index", session_field<&StreamSession::halt_index>),
    property("halt_reason", session_field<&StreamSession::halt_reason>),
    property("tokens", session_field<&StreamSession::tokens>),
    property("coherence_history", session_field<&StreamSession::coherence_history>),
    properties_end(),
};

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
                   const LumivaneConfig c{
                       coherence_threshold, hard_limit,         soft_limit,   w_logic,         w_fact,
                       window_size,         window_threshold,   trend_window, trend_threshold, history_window,
                       deadline_ms,         logit_entropy_limit};
                   c.check();
                   return c;
                 }),
            static_method("from_json", {"json"}, "Construct from JSON string.",
                          [](const Utf8& json) { return wrap(LumivaneConfig::from_json(json)); }),
        },
        {.repr = config_repr}),
    klass<CoherenceScore>("CoherenceScore", "Python-visible coherence score result.",
                          {
                              method("to_dict", {}, "",
                                     [](const CoherenceScore& s) {
                                       return DictBuilder()
                                           .set("score", s.score)
                                           .set("approved", s.approved)
                                           .set("h_logical", s.h_logical)
                                           .set("h_factual", s.h_factual)
                                           .set("warning", s.warning)
                                           .done();
                                     }),
                          },
                          {.getset = score_properties, .repr = score_repr}),
    klass<StreamSession>("StreamSession", "Python-visible streaming session trace.",
                         {
                             method("output", {}, "", [](const StreamSession& s) { return s.output(); }),
                             method("token_count", {}, "", [](const StreamSession& s) { return s.token_count(); }),
                             method("avg_coherence", {}, "", [](const StreamSession& s) { return s.avg_coherence(); }),
                             method("min_coherence", {}, "", [](const StreamSession& s) { return s.min_coherence(); }),
                             method("duration_ms", {}, "", [](const StreamSession& s) { return s.duration_ms(); }),
                         },
                         {.getset = session_properties, .repr = session_repr}),
};

}  // namespace

LumivaneConfig Conv<LumivaneConfig>::from(PyObject* o) { return copy_of<LumivaneConfig>(o, "LumivaneConfig"); }

Ref to_py(const CoherenceScore& s) { return wrap(CoherenceScore(s)); }

Ref to_py(StreamSession&& s) { return wrap(std::move(s)); }

}  // namespace lk::py
