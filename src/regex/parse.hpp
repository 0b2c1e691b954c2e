// Pattern text to syntax tree, with the dialect's rejections and error spans.
#pragma once

#include <string_view>
#include <variant>

#include "regex/ast.hpp"
#include "regex/error.hpp"

namespace lk::regex::detail {

// Parses and applies the nesting limit. On failure returns the error to format.
std::variant<Ast, SyntaxError> parse(std::string_view pattern);

}  // namespace lk::regex::detail
