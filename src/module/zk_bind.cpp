// Threshold range proofs.
#include <variant>

#include "bind/def.hpp"
#include "zk/zk_range.hpp"

namespace lk::py {

namespace {

// The core reports failures as values; raise them here.
template <class T, class... Errors>
T take(std::variant<T, Errors...>&& r) {
  // std::get_if with a type that is not among the variant's alternatives will not compile, so take
  // can only be used on results that can hold both ValueError and OsError.
  if (auto* e = std::get_if<ValueError>(&r)) throw std::move(*e);
  if (auto* e = std::get_if<OsError>(&r)) throw std::move(*e);
  // With those two errors ruled out, r is expected to hold T, which is moved out.
  return std::get<T>(std::move(r));
}

const Binding zk_bindings[] = {
    function("rust_bulletproof_prove_threshold", {"values", "threshold", "bits", "context"},
             "Prove, in zero knowledge, that the sum of `values` is at least `threshold`.\n\n"
             "Returns `(proof_bytes, [per_sample_commitment_bytes, ...])`. Raises `ValueError` when the\n"
             "threshold is not met (a false statement is unprovable), when the difference does not fit in\n"
             "`bits`, or on bad parameters.",
             [](const std::vector<std::uint64_t>& values, std::uint64_t threshold, std::uint64_t bits,
                const Bytes& context) {
               // take raises before any output is built, so a failed proof gives Python no partial
               // result.
               auto proof = take(zk::prove_threshold(values, threshold, bits, context.view()));
               std::vector<BytesOut> commitments;
               commitments.reserve(proof.commitments.size());
               // Each commitment buffer is moved into a BytesOut so it is returned as bytes, in
               // the same order the prover produced them.
               for (auto& c : proof.commitments) commitments.push_back(BytesOut{std::move(c)});
               return to_py(std::make_pair(BytesOut{std::move(proof.proof)}, commitments));
             }),
    function("rust_bulletproof_verify_threshold", {"proof_bytes", "commitments", "threshold", "bits", "context"},
             "Verify a [`rust_bulletproof_prove_threshold`] proof.\n\n"
             "Returns `False` on any malformed input or failed check; never raises on cryptographic failure.",
             [](const Bytes& proof, const std::vector<ByteString>& items, std::uint64_t threshold, std::uint64_t bits,
                const Bytes& context) {
               std::vector<std::vector<std::uint8_t>> commitments;
               commitments.reserve(items.size());
               // Each Python byte string is copied from its view into an owned vector, because
               // verify_threshold receives the commitments as vectors of bytes.
               for (const auto& c : items) commitments.emplace_back(c.view().begin(), c.view().end());
               // The verifier's result goes through take just like the prover's, so any error
               // alternative it returns is raised here.
               return take(zk::verify_threshold(proof.view(), commitments, threshold, bits, context.view()));
             }),
};

}  // namespace

}  // namespace lk::py
