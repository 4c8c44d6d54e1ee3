// Text that came from elsewhere (a node's replies, above all) made safe to print: a node
// must not be able to clear the screen, move the cursor or start a line of its own in the
// wallet's output. Pure function, safe anywhere.
#pragma once

#include <string>
#include <string_view>

namespace orvane::wallet {

// text with every control character (C0, newlines and tabs included; DEL; C1) and every
// byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string PrintableText(std::string_view text);

}  // namespace orvane::wallet
