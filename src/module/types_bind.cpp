// LumivaneConfig, CoherenceScore and StreamSession.
#include "module/types_bind.hpp"

#include "bind/cls.hpp"
#include "common/format.hpp"

namespace lk::py {

// ---- LumivaneConfig -----------------------------------------------------------------------

namespace {

PyObject* config_new(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  static constexpr Signature<12> sig{"LumivaneConfig.__new__()",
                                     {"coherence_threshold", "hard_limit", "soft_limit", "w_logic", "w_fact",
                                      "window_size", "window_threshold", "trend_window", "trend_threshold",
                                      "history_window", "deadline_ms", "logit_entropy_limit"},
                                     0};
  return construct(tp, sig, args, kw, [](auto& p) {
    const LumivaneConfig d;
    LumivaneConfig c;
    c.coherence_threshold = arg_or(p[0], "coherence_threshold", d.coherence_threshold);
    c.hard_limit = arg_or(p[1], "hard_limit", d.hard_limit);
    c.soft_limit = arg_or(p[2], "soft_limit", d.soft_limit);
    c.w_logic = arg_or(p[3], "w_logic", d.w_logic);
    c.w_fact = arg_or(p[4], "w_fact", d.w_fact);
    c.window_size = arg_or(p[5], "window_size", d.window_size);
    c.window_threshold = arg_or(p[6], "window_threshold", d.window_threshold);
    c.trend_window = arg_or(p[7], "trend_window", d.trend_window);
    c.trend_threshold = arg_or(p[8], "trend_threshold", d.trend_threshold);
    c.history_window = arg_or(p[9], "history_window", d.history_window);
    c.deadline_ms = arg_or(p[10], "deadline_ms", d.deadline_ms);
    c.logit_entropy_limit = arg_or(p[11], "logit_entropy_limit", d.logit_entropy_limit);
    c.check();
    return c;
  });
}

PyObject* config_from_json(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"LumivaneConfig.from_json()", {"json"}};
  return call_static(sig, a, n, kw, [](auto& p) {
    const auto text = arg<Utf8>(p[0], "json");
    return make_instance(lumivane_config_type(), LumivaneConfig::from_json(text));
  });
}

PyObject* config_repr(PyObject* self) noexcept {
  return repr<LumivaneConfig>(self, [](const LumivaneConfig& c) {
    return "LumivaneConfig(threshold=" + fmt_plain(c.coherence_threshold) + ", hard_limit=" + fmt_plain(c.hard_limit) +
           ", deadline_ms=" + std::to_string(c.deadline_ms) + ")";
  });
}

PyMethodDef config_methods[] = {
    static_method("from_json", config_from_json, "from_json(json)\n--\n\nConstruct from JSON string."),
    methods_end(),
};

PyTypeObject* g_config_type = nullptr;

}  // namespace

PyTypeObject* lumivane_config_type() {
  static ClassInfo info = [] {
    auto i = class_info<LumivaneConfig>(
        "builtins.LumivaneConfig",
        "LumivaneConfig(coherence_threshold=0.6, hard_limit=0.5, soft_limit=0.7, w_logic=0.6, w_fact=0.4, "
        "window_size=10, window_threshold=0.55, trend_window=5, trend_threshold=0.15, history_window=5, "
        "deadline_ms=50, logit_entropy_limit=1.2)\n--\n\nPython-visible configuration for the Lumivane Kernel.");
    i.methods = config_methods;
    i.tp_new = config_new;
    i.repr = config_repr;
    return i;
  }();
  return lazy_type(g_config_type, info);
}

LumivaneConfig Conv<LumivaneConfig>::from(PyObject* o) {
  if (!PyObject_TypeCheck(o, lumivane_config_type())) raise_not_instance(o, "LumivaneConfig");
  Shared<LumivaneConfig> c(o);
  return *c;
}

// ---- CoherenceScore -----------------------------------------------------------------------

namespace {

template <auto Field>
PyObject* score_field(PyObject* self, void*) noexcept {
  return get_property<CoherenceScore>(self, [](const CoherenceScore& s) { return s.*Field; });
}

PyObject* score_evidence(PyObject* self, void*) noexcept {
  return get_property<CoherenceScore>(self, [](const CoherenceScore&) { return Ref::borrow(Py_None); });
}

PyObject* score_to_dict(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<0> sig{"CoherenceScore.to_dict()", {}};
  return call_method<Shared<CoherenceScore>>(self, sig, a, n, kw, [](const CoherenceScore& s, auto&) {
    return DictBuilder()
        .set("score", s.score)
        .set("approved", s.approved)
        .set("h_logical", s.h_logical)
        .set("h_factual", s.h_factual)
        .set("warning", s.warning)
        .done();
  });
}

PyObject* score_repr(PyObject* self) noexcept {
  return repr<CoherenceScore>(self, [](const CoherenceScore& s) { return s.repr(); });
}

PyMethodDef score_methods[] = {
    method("to_dict", score_to_dict, "to_dict($self)\n--\n\n"),
    methods_end(),
};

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

PyTypeObject* g_score_type = nullptr;

}  // namespace

PyTypeObject* coherence_score_type() {
  static ClassInfo info = [] {
    auto i = class_info<CoherenceScore>("builtins.CoherenceScore", "Python-visible coherence score result.");
    i.methods = score_methods;
    i.getset = score_properties;
    i.repr = score_repr;
    return i;
  }();
  return lazy_type(g_score_type, info);
}

Ref to_py(const CoherenceScore& s) { return make_instance(coherence_score_type(), CoherenceScore(s)); }

// ---- StreamSession ------------------------------------------------------------------------

namespace {

template <auto Field>
PyObject* session_field(PyObject* self, void*) noexcept {
  return get_property<StreamSession>(self, [](const StreamSession& s) -> decltype(auto) { return (s.*Field); });
}

template <auto Fn>
PyObject* session_method(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw, const Signature<0>& sig) noexcept {
  return call_method<Shared<StreamSession>>(self, sig, a, n, kw, [](const StreamSession& s, auto&) { return (s.*Fn)(); });
}

#define LK_SESSION_METHOD(NAME)                                                                        \
  PyObject* session_##NAME(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {          \
    static constexpr Signature<0> sig{"StreamSession." #NAME "()", {}};                                \
    return session_method<&StreamSession::NAME>(self, a, n, kw, sig);                                   \
  }
LK_SESSION_METHOD(output)
LK_SESSION_METHOD(token_count)
LK_SESSION_METHOD(avg_coherence)
LK_SESSION_METHOD(min_coherence)
LK_SESSION_METHOD(duration_ms)
#undef LK_SESSION_METHOD

PyObject* session_repr(PyObject* self) noexcept {
  return repr<StreamSession>(self, [](const StreamSession& s) { return s.repr(); });
}

PyMethodDef session_methods[] = {
    method("output", session_output, "output($self)\n--\n\n"),
    method("token_count", session_token_count, "token_count($self)\n--\n\n"),
    method("avg_coherence", session_avg_coherence, "avg_coherence($self)\n--\n\n"),
    method("min_coherence", session_min_coherence, "min_coherence($self)\n--\n\n"),
    method("duration_ms", session_duration_ms, "duration_ms($self)\n--\n\n"),
    methods_end(),
};

PyGetSetDef session_properties[] = {
    property("halted", session_field<&StreamSession::halted>),
    property("halt_index", session_field<&StreamSession::halt_index>),
    property("halt_reason", session_field<&StreamSession::halt_reason>),
    property("tokens", session_field<&StreamSession::tokens>),
    property("coherence_history", session_field<&StreamSession::coherence_history>),
    properties_end(),
};

PyTypeObject* g_session_type = nullptr;

}  // namespace

PyTypeObject* stream_session_type() {
  static ClassInfo info = [] {
    auto i = class_info<StreamSession>("builtins.StreamSession", "Python-visible streaming session trace.");
    i.methods = session_methods;
    i.getset = session_properties;
    i.repr = session_repr;
    return i;
  }();
  return lazy_type(g_session_type, info);
}

Ref to_py(StreamSession&& s) { return make_instance(stream_session_type(), std::move(s)); }

}  // namespace lk::py
