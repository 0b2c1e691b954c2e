// Threshold range proofs.
#include <variant>

#include "bind/cls.hpp"
#include "hooks/zk/zk_range.hpp"

namespace lk::py {

namespace {

// The core reports failures as values; raise them here.
template <class T, class... Errors>
T take(std::variant<T, Errors...>&& r) {
  if (auto* e = std::get_if<ValueError>(&r)) throw std::move(*e);
  if (auto* e = std::get_if<OsError>(&r)) throw std::move(*e);
  return std::get<T>(std::move(r));
}

PyObject* py_prove(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<4> sig{"rust_bulletproof_prove_threshold()", {"values", "threshold", "bits", "context"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto values = arg<std::vector<std::uint64_t>>(p[0], "values");
    const auto threshold = arg<std::uint64_t>(p[1], "threshold");
    const auto bits = arg<std::uint64_t>(p[2], "bits");
    const auto context = arg<Bytes>(p[3], "context");
    auto proof = take(zk::prove_threshold(values, threshold, bits, context.view()));
    std::vector<BytesOut> commitments;
    commitments.reserve(proof.commitments.size());
    for (auto& c : proof.commitments) commitments.push_back(BytesOut{std::move(c)});
    return to_py(std::make_pair(BytesOut{std::move(proof.proof)}, commitments));
  });
}

PyObject* py_verify(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<5> sig{"rust_bulletproof_verify_threshold()",
                                    {"proof_bytes", "commitments", "threshold", "bits", "context"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    const auto proof = arg<Bytes>(p[0], "proof_bytes");
    const auto items = arg<std::vector<ByteString>>(p[1], "commitments");
    const auto threshold = arg<std::uint64_t>(p[2], "threshold");
    const auto bits = arg<std::uint64_t>(p[3], "bits");
    const auto context = arg<Bytes>(p[4], "context");
    std::vector<std::vector<std::uint8_t>> commitments;
    commitments.reserve(items.size());
    for (const auto& c : items) commitments.emplace_back(c.view().begin(), c.view().end());
    return take(zk::verify_threshold(proof.view(), commitments, threshold, bits, context.view()));
  });
}

}  // namespace

PyMethodDef rust_bulletproof_prove_threshold_def = function(
    "rust_bulletproof_prove_threshold", py_prove,
    "rust_bulletproof_prove_threshold(values, threshold, bits, context)\n--\n\n"
    "Prove, in zero knowledge, that the sum of `values` is at least `threshold`.\n\n"
    "Returns `(proof_bytes, [per_sample_commitment_bytes, ...])`. Raises `ValueError` when the\n"
    "threshold is not met (a false statement is unprovable), when the difference does not fit in\n"
    "`bits`, or on bad parameters.");

PyMethodDef rust_bulletproof_verify_threshold_def = function(
    "rust_bulletproof_verify_threshold", py_verify,
    "rust_bulletproof_verify_threshold(proof_bytes, commitments, threshold, bits, context)\n--\n\n"
    "Verify a [`rust_bulletproof_prove_threshold`] proof.\n\n"
    "Returns `False` on any malformed input or failed check; never raises on cryptographic failure.");

}  // namespace lk::py
