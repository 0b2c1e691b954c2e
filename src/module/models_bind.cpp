// The phase-dynamics and geometry models: RustUPDEStepper, RustSECFunctional, RustTCBOObserver,
// RustTCBOController, RustPGBOEngine.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "common/interrupt.hpp"
#include "models/numerics.hpp"
#include "models/pgbo.hpp"
#include "models/sec.hpp"
#include "models/tcbo.hpp"
#include "models/upde.hpp"

namespace lk::py {

namespace {

using Floats = std::vector<double>;
using Count = std::uint64_t;
using models::PGBOEngine;
using models::SECFunctional;
using models::TCBOController;
using models::TCBOObserver;
using models::UPDEStepper;

// One Python float per element, in order.
Ref float_list(std::span<const double> xs) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(xs.size())));
  for (std::size_t i = 0; i < xs.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(xs[i])).release());
  return list;
}

// The n x n tensor, row-major. It is symmetric up to rounding: where an entry below the diagonal
// has the bits of its mirror, the list holds that float object twice instead of a second copy.
// Millions of entries take seconds: an interrupt drops the list half-built.
Ref tensor_list(std::span<const double> h, std::size_t n) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(h.size())));
  InterruptPoll poll(1u << 16);
  for (std::size_t i = 0; i < n; ++i) {
    poll.add(n);
    for (std::size_t j = 0; j < n; ++j) {
      PyObject* item;
      // For j < i the mirror (j, i) lies in row j, which is already filled. Comparing bits rather
      // than values means 0.0 and -0.0 get separate objects, and a NaN is shared only when its
      // bits match. With n 3, entry (2, 0) at index 6 reuses the object at index 2 when the bits
      // agree.
      if (j < i && std::bit_cast<std::uint64_t>(h[i * n + j]) == std::bit_cast<std::uint64_t>(h[j * n + i])) {
        item = PyList_GetItem(list.get(), static_cast<Py_ssize_t>(j * n + i));
        // PyList_GetItem returns a borrowed reference and PyList_SetItem steals one, so the shared
        // object needs one more reference.
        Py_INCREF(item);
      } else {
        item = check(PyFloat_FromDouble(h[i * n + j])).release();
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i * n + j), item);
    }
  }
  return list;
}

// Keys are the UPDEState field names; the phase and velocity vectors become float lists.
Ref state_dict(const models::UPDEState& s) {
  DictBuilder d;
  d.set("theta", float_list(s.theta))
      .set("dtheta_dt", float_list(s.dtheta_dt))
      .set("t", s.t)
      .set("r_global", s.r_global)
      .set("step_count", s.step_count);
  return d.done();
}

// One key per SECResult field, under the field's own name.
Ref sec_dict(const models::SECResult& r) {
  DictBuilder d;
  d.set("v", r.v)
      .set("v_normalised", r.v_normalised)
      .set("r_global", r.r_global)
      .set("dv_dt", r.dv_dt)
      .set("coherence_score", r.coherence_score)
      .set("v_coupling", r.v_coupling)
      .set("v_frequency", r.v_frequency)
      .set("v_entropy", r.v_entropy);
  return d.done();
}

Ref pgbo_dict(const models::PGBOStep& s) {
  DictBuilder d;
  // tensor_list takes u_mu.size() as the side, so h_munu is read as a u_mu.size() by u_mu.size()
  // matrix.
  d.set("u_mu", float_list(s.u_mu))
      .set("h_munu", tensor_list(s.h_munu, s.u_mu.size()))
      .set("u_norm", s.u_norm)
      .set("h_trace", s.h_trace)
      .set("h_frob", s.h_frob);
  return d.done();
}

// p_h1 after the push, which is taken back when the result cannot be made.
Ref observer_push_and_compute(TCBOObserver& o, std::span<const double> theta) {
  // The push has already happened here. If to_py fails, rollback() drops the prepared p_h1 and
  // takes the push back, so the observer is as it was.
  const double p = o.push_and_prepare(theta);
  Ref result;
  try {
    result = to_py(p);
  } catch (...) {
    o.rollback();
    throw;
  }
  o.commit();
  return result;
}

const Binding models_bindings[] = {
    klass<UPDEStepper>(
        "RustUPDEStepper", "UPDE Kuramoto integrator for 16-layer ORVL phase dynamics.",
        {
            init({{"dt", 0.01}, {"field_pressure", 0.1}, {"noise_amplitude", 0.05}},
                 [](double dt, double field_pressure, double noise_amplitude) {
                   // The seed comes from models::time_seed(), so the Python constructor takes no
                   // seed.
                   return UPDEStepper(dt, field_pressure, noise_amplitude, models::time_seed());
                 }),
            mut_method("run", {"theta", "n_steps"},
                       "Advance by n_steps. Returns dict with theta, dtheta_dt, t, r_global, step_count.",
                       [](UPDEStepper& s, Floats theta, Count n_steps) {
                         // The dict is built before commit_after is entered, so if state_dict
                         // throws, commit_after never runs.
                         return commit_after(s, state_dict(s.prepare(std::move(theta), n_steps)));
                       }),
            static_method("create_state", {"theta"}, "Create initial state with given phases.",
                          [](Floats theta) { return state_dict(models::UPDEState::from_phases(std::move(theta))); }),
            static_method("random_state", {}, "Create random initial state.",
                          [] { return state_dict(UPDEStepper::random_state(models::time_seed())); }),
        }),
    klass<SECFunctional>(
        "RustSECFunctional", "SEC Lyapunov functional for coherence scoring.",
        {
            init(
                {{"lambda_omega", 0.1}, {"lambda_entropy", 0.01}},
                [](double lambda_omega, double lambda_entropy) { return SECFunctional(lambda_omega, lambda_entropy); }),
            mut_method("evaluate", {"theta", {"theta_prev", none}, {"dt", 0.01}}, "Evaluate the full SEC functional.",
                       [](SECFunctional& f, const Floats& theta, const std::optional<Floats>& theta_prev, double dt) {
                         std::optional<std::span<const double>> prev;
                         // The span views the vector inside theta_prev, which lives for the whole
                         // lambda.
                         if (theta_prev) prev = *theta_prev;
                         return commit_after(f, sec_dict(f.prepare(theta, prev, dt)));
                       }),
            mut_method("update_coupling", {"knm_flat"},
                       "Update coupling matrix (e.g. when SSGF geometry changes W).\n\n"
                       "Accepts a flat 16\u00d716 row-major array (256 elements).",
                       [](SECFunctional& f, const Floats& knm_flat) { f.update_coupling(knm_flat); }),
            method("critical_coupling", {}, "Critical coupling K_c estimate.",
                   [](const SECFunctional& f) { return f.critical_coupling(); }),
        }),
    klass<TCBOObserver>(
        "RustTCBOObserver", "TCBO boundary observer.",
        {
            init({{"n", 16}, {"tau_h1", models::TCBO_TAU_H1}, {"beta", 8.0}, {"window_size", 50}},
                 [](Count n, double tau_h1, double beta, Count window_size) {
                   // May throw lk::OverflowError or std::bad_alloc from the constructor.
                   return TCBOObserver(n, tau_h1, beta, window_size);
                 }),
            mut_method("push", {"theta"}, "Push a phase vector without computing.",
                       [](TCBOObserver& o, const Floats& theta) { o.push(theta); }),
            mut_method("compute", {}, "Force computation of p_h1.",
                       [](TCBOObserver& o) { return commit_after(o, o.prepare()); }),
            // Every call computes: `force` is accepted and changes nothing.
            mut_method("push_and_compute", {"theta", "force"}, "Push a phase vector and compute p_h1.",
                       [](TCBOObserver& o, const Floats& theta, bool) { return observer_push_and_compute(o, theta); }),
            mut_method("reset", {}, "", [](TCBOObserver& o) { o.reset(); }),
            prop_ro("p_h1", "", [](const TCBOObserver& o) { return o.p_h1(); }),
            prop_ro("is_conscious", "", [](const TCBOObserver& o) { return o.is_conscious(); }),
        }),
    klass<TCBOController>(
        "RustTCBOController", "TCBO PI controller for gap-junction coupling.",
        {
            init({{"tau_h1", models::TCBO_TAU_H1}, {"kp", 0.8}, {"ki", 0.2}, {"kappa_max", 5.0}},
                 [](double tau_h1, double kp, double ki, double kappa_max) {
                   // A kappa_max below 0 or NaN throws lk::ValueError here.
                   return TCBOController(tau_h1, kp, ki, kappa_max);
                 }),
            mut_method("step", {"p_h1", "current_kappa", "dt"}, "Execute one PI step. Returns new kappa.",
                       [](TCBOController& c, double p_h1, double current_kappa, double dt) {
                         // A non-finite dt throws from prepare(), before commit_after is entered,
                         // so the controller is unchanged.
                         return commit_after(c, c.prepare(p_h1, current_kappa, dt));
                       }),
            mut_method("reset", {}, "", [](TCBOController& c) { c.reset(); }),
            method("is_gate_open", {{"p_h1", none}}, "Check if boundary gate is open.",
                   [](const TCBOController& c, std::optional<double> p_h1) { return c.is_gate_open(p_h1); }),
        }),
    klass<PGBOEngine>(
        "RustPGBOEngine", "PGBO Phase\u2192Geometry Bridge Operator engine.",
        {
            init({{"n", 16}, {"alpha", 0.5}, {"kappa", 0.3}, {"u_cap", 10.0}, {"traceless", false}},
                 [](Count n, double alpha, double kappa, double u_cap, bool traceless) {
                   // Only alpha, kappa, u_cap and traceless come from Python; n goes to the engine
                   // itself.
                   models::PGBOConfig config;
                   config.alpha = alpha;
                   config.kappa = kappa;
                   config.u_cap = u_cap;
                   config.traceless = traceless;
                   return PGBOEngine(n, config);
                 }),
            mut_method("compute", {"theta", "dt"},
                       "Compute PGBO from current phases. Returns dict with u_mu, h_munu, u_norm, h_frob.",
                       [](PGBOEngine& e, const Floats& theta, double dt) {
                         // pgbo_dict runs before commit_after is entered, so a failure building
                         // the dict means commit_after never runs.
                         return commit_after(e, pgbo_dict(e.prepare(theta, dt)));
                       }),
            mut_method("set_boundary_potential", {"a_mu"}, "Set boundary injection potential (L10 handle).",
                       [](PGBOEngine& e, const Floats& a_mu) { e.set_boundary_potential(a_mu); }),
            mut_method("reset", {}, "", [](PGBOEngine& e) { e.reset(); }),
            prop_ro("u_norm", "", [](const PGBOEngine& e) { return e.u_norm(); }),
            prop_ro("h_frob", "", [](const PGBOEngine& e) { return e.h_frob(); }),
        }),
};

}  // namespace

}  // namespace lk::py
