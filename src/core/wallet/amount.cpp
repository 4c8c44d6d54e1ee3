#include "core/wallet/amount.hpp"

#include <algorithm>
#include <string>

namespace orvane::wallet {

namespace {

constexpr size_t kDecimals = 18;
constexpr size_t kShownDecimals = 6;
constexpr size_t kMaxAmountBits = 256;
constexpr size_t kMaxWholeDigits = 60;

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view TrimLeft(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<BigInt> ParseAmount(std::string_view text) {
  // [+-]? digits [. digits] | [+-]? . digits, with at least one digit.
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : rest.substr(point + 1);
  if (whole.size() + fraction.size() == 0 || !AllDigits(whole) || !AllDigits(fraction)) {
    return Fail(ErrInvalidAmount);
  }
  whole = TrimLeft(whole, '0');
  fraction = TrimRight(fraction, '0');
  if (whole.empty() && fraction.empty()) return BigInt(0);
  if (negative) return Fail(ErrNegativeAmount);
  if (fraction.size() > kDecimals) {
    // Below one wei: no whole part, and the first 18 decimals all zeros.
    size_t leading_zeros = fraction.size() - TrimLeft(fraction, '0').size();
    return Fail(whole.empty() && leading_zeros >= kDecimals ? ErrBelowOneWei : ErrTooManyDecimals);
  }
  // 2^256 wei is about 1.2 * 10^59 TAVIK: a longer whole part cannot be below it, and
  // stopping here keeps a long text from costing more than its reading.
  if (whole.size() > kMaxWholeDigits) return Fail(ErrAmountTooLarge);
  std::string digits(whole);
  digits.append(fraction);
  digits.append(kDecimals - fraction.size(), '0');
  auto wei = BigInt::FromDecimal(digits);
  if (!wei) return Fail(ErrInvalidAmount);
  if (wei->BitLen() > kMaxAmountBits) return Fail(ErrAmountTooLarge);
  return *std::move(wei);
}

namespace {

// wei in decimal as its whole TAVIK and its 18 decimals, sign apart.
struct TavikDigits {
  bool negative;
  std::string whole;
  std::string fraction;
};

TavikDigits SplitTavik(const BigInt& wei) {
  std::string digits = wei.Abs().ToDecimal();
  if (digits.size() <= kDecimals) digits.insert(0, kDecimals + 1 - digits.size(), '0');
  const size_t point = digits.size() - kDecimals;
  return {wei.Sign() < 0, digits.substr(0, point), digits.substr(point)};
}

}  // namespace

std::string FormatTavik(const BigInt& wei) {
  TavikDigits d = SplitTavik(wei);
  return (d.negative ? "-" : "") + d.whole + "." + d.fraction.substr(0, kShownDecimals);
}

std::string FormatTavikExact(const BigInt& wei) {
  TavikDigits d = SplitTavik(wei);
  std::string out = (d.negative ? "-" : "") + d.whole;
  std::string_view fraction = TrimRight(d.fraction, '0');
  if (!fraction.empty()) {
    out += '.';
    out.append(fraction);
  }
  return out;
}

}  // namespace orvane::wallet
