// Conversions between TAVIK amounts as people type and read them and wei, the smallest
// unit (10^18 wei make one TAVIK). Typed amounts are read exactly, and amounts are shown from
// their exact decimal digits: never rounded up, so a balance never looks larger than it is.
// Pure functions, safe anywhere.
#pragma once

#include <string>
#include <string_view>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"

namespace orvane::wallet {

// Why ParseAmount refuses a text; each is the reason shown after it.
inline const Error ErrInvalidAmount = Error::New("not a plain decimal number");
inline const Error ErrTooManyDecimals = Error::New("more than 18 decimals");
inline const Error ErrBelowOneWei = Error::New("below one wei");
// Zero, "-0" included, is accepted.
inline const Error ErrNegativeAmount = Error::New("amount must not be negative");
// No balance can hold 2^256 wei or more.
inline const Error ErrAmountTooLarge = Error::New("amount too large");

// Reads a plain decimal number of TAVIK, an optional sign, digits and an optional fraction
// ("0.25", ".5", "12"), exactly into wei: "0.001" is 10^15 wei. Fraction digits past the
// 18th must be zeros; exponents, spaces and anything else are refused.
Result<BigInt> ParseAmount(std::string_view text);

// wei ÷ 10^18 with exactly six decimals, the rest cut off (truncated, never rounded up):
// 748999999999958000 wei is "0.748999".
std::string FormatTavik(const BigInt& wei);
// wei ÷ 10^18 exactly: every significant decimal, trailing zeros and a bare point dropped
// ("0.749", "1", "0.0000001").
std::string FormatTavikExact(const BigInt& wei);

}  // namespace orvane::wallet
