// JSON text as the node's own tools write it: object keys in ascending byte order, "<", ">"
// and "&" escaped for HTML safety, every control character (C0, DEL, C1) escaped so that the
// text is safe to print, every number written from its double-precision value (shortest
// form, exponent form below 1e-6 and from 1e21 on). Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::wallet {

// One line, no spaces, no trailing newline.
std::string JsonCompact(const nlohmann::json& value);

// One member or element per line, two spaces of indent per level, no trailing newline.
std::string JsonIndent(const nlohmann::json& value);

// The default text form of a loose JSON value in a message: a string as it is, null as
// "<nil>", anything else as compact JSON.
std::string JsonValueText(const nlohmann::json& value);

}  // namespace orvane::wallet
