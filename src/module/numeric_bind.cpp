// Numeric claim verification and the arithmetic evaluator.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "bind/def.hpp"
#include "core/numeric.hpp"

namespace lk::py {

namespace {

// rust_eval_arithmetic passes its result straight through. rust_verify_numeric reshapes its result
// as (claims_checked, issues, valid), with each issue a (kind, message, severity, claim_text)
// tuple.
const Binding numeric_bindings[] = {
    function("rust_verify_numeric", {"text", "current_year"}, "",
             [](const Utf8& text, std::int32_t current_year) {
               const auto r = numeric::verify_numeric(text, current_year);
               using Row = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;
               // The rows are views into strings held by r, so to_py runs inside the lambda before
               // r is destroyed.
               std::vector<Row> issues;
               issues.reserve(r.issues.size());
               for (const auto& i : r.issues) issues.emplace_back(i.kind, i.message, i.severity, i.claim_text);
               return to_py(std::make_tuple(r.claims_checked, issues, r.valid));  // while the texts live
             }),
    function("rust_eval_arithmetic", {"expr"}, "", [](const Utf8& expr) { return numeric::eval_arithmetic(expr); }),
};

}  // namespace

}  // namespace lk::py
