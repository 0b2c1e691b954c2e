// RustL16Controller and RustSSGFEngine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "common/interrupt.hpp"
#include "models/l16.hpp"
#include "models/ssgf.hpp"

namespace lk::py {

namespace {

using models::L16Controller;
using models::SSGFEngine;
using models::SsgfStepLog;

// A kind of dict with fixed keys in a fixed order. Each dict is a copy of a template that holds
// every key, so filling it replaces values in place: no key strings to make, no table growth, and
// the template's insertion order. The keys and the template are made on first use under the GIL
// and kept for the life of the process (plain pointers, never released).
template <std::size_t N>
class FixedDict {
 public:
  // Stores only the key names. No Python object is made until the first make call.
  constexpr explicit FixedDict(const std::array<const char*, N>& names) : names_(names) {}

  // The first call builds the template once, with each key interned and mapped to None. Every call
  // then copies the template and overwrites the N values in key order. For example, the first
  // RustL16Controller step makes 13 keys and the template, and each later step makes only the
  // copy.
  Ref make(const std::array<Ref, N>& values) {
    if (!shape_) {
      Ref shape = check(PyDict_New());
      for (std::size_t i = 0; i < N; ++i) {
        // A key made on an earlier, failed attempt is kept and reused, because keys_[i] is tested
        // before interning.
        if (!keys_[i]) keys_[i] = check(PyUnicode_InternFromString(names_[i])).release();
        check(PyDict_SetItem(shape.get(), keys_[i], Py_None));
      }
      // shape_ is set only after all N keys are in. A failure part way leaves it null, and the
      // next call rebuilds the template.
      shape_ = shape.release();
    }
    // PyDict_SetItem does not steal values, so the dict holds its own references and the caller's
    // array releases its own.
    Ref d = check(PyDict_Copy(shape_));
    for (std::size_t i = 0; i < N; ++i) check(PyDict_SetItem(d.get(), keys_[i], values[i].get()));
    return d;
  }

 private:
  std::array<const char*, N> names_;
  // Null entries mark keys not yet made.
  std::array<PyObject*, N> keys_{};
  PyObject* shape_ = nullptr;
};

// The number of names must equal N, and every make call for this dict must pass values in this
// same order.
FixedDict<13> l16_dict({"lambda7", "lambda8", "lambda10", "nu_star", "gate_open", "refusal", "h_rec", "dh_rec_dt",
                        "lyapunov_stable", "avg_plv", "lr_z_scale", "d_theta_scale", "tau_d_scale"});
FixedDict<15> step_log_dict({"step", "r_global", "fiedler_value", "spectral_gap", "h_rec", "gate_open", "refusal",
                             "w_valid", "eigval_ordered", "u_total", "c_micro", "pgbo_u_norm", "pgbo_h_frob",
                             "tcbo_p_h1", "tcbo_gate_open"});
FixedDict<17> audio_dict({"r_global", "entrainment_intensity", "beat_hz", "pulse_hz", "spatial_angle_deg",
                          "brainwave_band", "fiedler_stability", "spectral_gap", "geometry_density", "l16_gate_open",
                          "l16_refusal", "tcbo_p_h1", "tcbo_gate_open", "pgbo_u_norm", "pgbo_h_frob", "theurgic_mode",
                          "healing_acceleration"});

// Values follow step_log_dict's key order. u_total and c_micro come from the nested costs member.
Ref step_dict(const SsgfStepLog& l) {
  return step_log_dict.make({to_py(l.step), to_py(l.r_global), to_py(l.fiedler_value), to_py(l.spectral_gap),
                             to_py(l.h_rec), to_py(l.gate_open), to_py(l.refusal), to_py(l.w_valid),
                             to_py(l.eigval_ordered), to_py(l.costs.u_total), to_py(l.costs.c_micro),
                             to_py(l.pgbo_u_norm), to_py(l.pgbo_h_frob), to_py(l.tcbo_p_h1), to_py(l.tcbo_gate_open)});
}

const Binding ssgf_bindings[] = {
    klass<L16Controller>(
        "RustL16Controller", "L16 Solvitra cybernetic closure controller.",
        {
            init({{"n", 16},
                  {"plv_threshold", 0.6},
                  {"plv_window", 10},
                  {"h_rec_window", 5},
                  {"refusal_lr_factor", 0.5},
                  {"refusal_d_factor", 0.5},
                  {"refusal_tau_factor", 1.5}},
                 [](std::uint64_t n, double plv_threshold, std::uint64_t plv_window, std::uint64_t h_rec_window,
                    double lr_factor, double d_factor, double tau_factor) {
                   // The Python defaults above fill any argument the caller omits. For example,
                   // RustL16Controller() uses n 16 and plv_threshold 0.6.
                   return L16Controller(n, plv_threshold, plv_window, h_rec_window, lr_factor, d_factor, tau_factor);
                 }),
            mut_method("step", {"theta", "r_global", "plv", "c7", "c8", "c10", "p_h1", "h_frob", "dt"},
                       "Execute one L16 controller step.",
                       [](L16Controller& c, const std::vector<double>& theta, double r_global, double plv, double c7,
                          double c8, double c10, double p_h1, double h_frob, double dt) {
                         // The arguments the Python step does not expose go in as empty braces and
                         // zeros. c7, c8, c10, p_h1 and h_frob are packed, in that order, into the
                         // last argument.
                         const auto r = c.prepare(theta, {}, 0, r_global, plv, dt, {}, 0, {c7, c8, c10, p_h1, h_frob});
                         // The dict is built from r first, as commit_after's argument. If building
                         // it fails, commit_after never runs.
                         return commit_after(
                             c, l16_dict.make({to_py(r.lambda7), to_py(r.lambda8), to_py(r.lambda10), to_py(r.nu_star),
                                               to_py(r.gate_open), to_py(r.refusal), to_py(r.h_rec), to_py(r.dh_rec_dt),
                                               to_py(r.lyapunov_stable), to_py(r.avg_plv), to_py(r.lr_z_scale),
                                               to_py(r.d_theta_scale), to_py(r.tau_d_scale)}));
                       }),
            method("plv_gate_open", {}, "Check if PLV precedence gate is open.",
                   [](const L16Controller& c) { return c.plv_gate_open(); }),
        }),
    klass<SSGFEngine>(
        "RustSSGFEngine", "SSGF Geometry Engine \u2014 outer-cycle orchestrator.",
        {
            init({{"omega", none},
                  {"k", none},
                  {"n", 16},
                  {"lr_z", 0.01},
                  {"n_micro", 10},
                  {"noise_amp", 0.02},
                  {"pgbo_enabled", true},
                  {"seed", 42}},
                 [](std::optional<std::vector<double>> omega, std::optional<std::vector<double>> k, std::uint64_t n,
                    double lr_z, std::uint64_t n_micro, double noise_amp, bool pgbo_enabled, std::uint64_t seed) {
                   // omega and k default to None, which arrives as an empty optional and is moved
                   // into the engine.
                   return SSGFEngine(std::move(omega), std::move(k), n, lr_z, n_micro, noise_amp, pgbo_enabled, seed);
                 }),
            mut_method("run", {"n_outer"}, "Run n outer-cycle steps. Returns list of step log dicts.",
                       [](SSGFEngine& e, std::uint64_t n_outer) {
                         // run finishes all n_outer steps first. The list is then filled in log
                         // order, one dict per step.
                         const auto logs = e.run(n_outer);
                         Ref list = check(PyList_New(static_cast<Py_ssize_t>(logs.size())));
                         for (std::size_t i = 0; i < logs.size(); ++i)
                           PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), step_dict(logs[i]).release());
                         return list;
                       }),
            mut_method("outer_step", {}, "Execute one outer-cycle step. Returns step log dict.",
                       [](SSGFEngine& e) {
                         // outer_step hands a default-constructed poll to prepare and, as in step,
                         // builds the dict before commit_after runs.
                         InterruptPoll poll;
                         return commit_after(e, step_dict(e.prepare(poll)));
                       }),
            method("audio_mapping", {}, "Get audio mapping from current state.",
                   [](const SSGFEngine& e) {
                     // audio_mapping reads the current state through a const engine.
                     // set_tcbo_p_h1, run and outer_step are the mutating methods.
                     const auto m = e.audio_mapping();
                     // Values follow audio_dict's key order.
                     return audio_dict.make(
                         {to_py(m.r_global), to_py(m.entrainment_intensity), to_py(m.beat_hz), to_py(m.pulse_hz),
                          to_py(m.spatial_angle_deg), to_py(m.brainwave_band), to_py(m.fiedler_stability),
                          to_py(m.spectral_gap), to_py(m.geometry_density), to_py(m.l16_gate_open),
                          to_py(m.l16_refusal), to_py(m.tcbo_p_h1), to_py(m.tcbo_gate_open), to_py(m.pgbo_u_norm),
                          to_py(m.pgbo_h_frob), to_py(m.theurgic_mode), to_py(m.healing_acceleration)});
                   }),
            mut_method("set_tcbo_p_h1", {"p_h1"}, "Inject TCBO p_h1 from external observer.",
                       [](SSGFEngine& e, double p_h1) { e.set_tcbo_p_h1(p_h1); }),
            method("r_global", {}, "Current R_global.", [](const SSGFEngine& e) { return e.r_global(); }),
            method("step_count", {}, "Current step count.", [](const SSGFEngine& e) { return e.step_count(); }),
        }),
};

}  // namespace

}  // namespace lk::py
