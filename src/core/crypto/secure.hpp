// Cryptographic random bytes from the operating system, and the wiping of secrets from
// memory. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/common/error.hpp"

namespace orvane::crypto {

// Fills out from the operating system's cryptographic random source; an error only when the
// source itself fails ("read random source: ...").
Error RandomBytes(std::span<uint8_t> out);

// Overwrites secret bytes with zeros in a way the compiler may not elide.
void Wipe(std::span<uint8_t> secret);
void Wipe(std::string& secret);

}  // namespace orvane::crypto
