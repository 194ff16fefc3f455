// YAML (and JSON, which is YAML) into the JSON value model. Plain scalars are
// resolved the way the system's YAML files were written for: booleans (also
// yes/no/on/off), null (~, null, empty), integers (decimal, 0x hex, 0o and
// leading-zero octal) kept as integers, other numbers as doubles; quoted
// scalars always stay strings ("1.10" quoted is a string, unquoted 1.1).
// Map keys are taken as text. Inputs are bounded in depth and in expanded
// size (aliases cannot blow up memory). Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"

namespace mv::com {

// Splits a multi-document text at every "\n---": text before the first
// separator is the first piece; a "---" at the very start of the text is no
// split point; whatever follows "---" on its line starts the next piece.
std::vector<std::string_view> SplitYamlDocuments(std::string_view text);

// One document. An empty document decodes to null.
[[nodiscard]] Result<nlohmann::json> ParseYaml(std::string_view text);

// Every document of a multi-document text, split as SplitYamlDocuments does;
// empty documents are left out. The first piece that does not parse fails the
// whole call.
[[nodiscard]] Result<std::vector<nlohmann::json>> ParseYamlDocuments(std::string_view text);

// The JSON value as block-style YAML text (strings that would read back as
// another type are quoted).
std::string ToYaml(const nlohmann::json& value);

}  // namespace mv::com
