// JSON text as this system writes it, shared by the JSON-RPC replies, the wallet's output
// and the peer payloads: object keys in ascending byte order, "<", ">", "&", U+2028 and
// U+2029 escaped so the text is safe inside HTML and script, and numbers in their shortest
// round-trip form (plain between 1e-6 and 1e21, exponent form outside). The writers differ
// in a few escapes and in how numbers are read, which JsonStyle names; each keeps the bytes
// its readers already know. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

struct JsonStyle {
  // Also escapes DEL and the C1 controls (U+0080 to U+009F), so that no text can act on a
  // terminal; every control character then takes the \u form ("\b" becomes "\u0008").
  bool terminalSafe = false;
  // Invalid UTF-8 becomes U+FFFD: written as the escape "\ufffd" once per bad byte, or
  // (false) as the character itself once per maximal ill-formed run, the way the peers'
  // JSON library writes it.
  bool escapeReplacement = true;
  // Integers written from their double-precision value, as a JavaScript reader sees them.
  bool integersAsDoubles = false;
  // Spaces per nesting level, one member or element per line; 0 writes one line without
  // spaces.
  int indent = 0;
};

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s, const JsonStyle& style = {});

// Appends a double in its shortest round-trip form; non-finite values, which JSON cannot
// carry, as null.
void AppendJsonDouble(std::string& out, double d);

// Appends the JSON text of v.
void AppendJson(std::string& out, const nlohmann::json& v, const JsonStyle& style = {});

}  // namespace orvane
