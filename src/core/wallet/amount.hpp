// Conversions between TAVIK amounts as people type and read them and wei, the smallest
// unit (10^18 wei make one TAVIK). Both go through binary floating point with a 64-bit
// significand, rounded to nearest-even, so the figures match what the wallet has always
// shown. The only user of MPFR in the project. Pure functions, safe anywhere.
#pragma once

#include <string>
#include <string_view>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"

namespace orvane::wallet {

// Returned by ParseAmount for text that is not a finite decimal number.
inline const Error ErrInvalidAmount = Error::New("not a decimal number");
// Returned by ParseAmount for an amount below zero (zero, "-0" included, is accepted).
inline const Error ErrNegativeAmount = Error::New("amount must not be negative");
// Returned by ParseAmount for an amount of 2^256 wei or more: no balance can hold it, and
// writing out "1e300000000" would take hundreds of megabytes.
inline const Error ErrAmountTooLarge = Error::New("amount too large");

// Parses an optional sign, digits with an optional fraction and an optional exponent
// ("0.25", "1e3", ".5") into a 64-bit binary value, then wei = value × 10^18 rounded to
// 64 bits and truncated toward zero: "0.1" gives 10^17 wei, "1.1" gives 1.1 × 10^18.
Result<BigInt> ParseAmount(std::string_view text);

// wei ÷ 10^18 with a significand of max(64, bits of wei), shown in fixed point with exactly
// six decimals; a half-way case of the exact binary value goes to the even digit.
std::string FormatTavik(const BigInt& wei);

}  // namespace orvane::wallet
