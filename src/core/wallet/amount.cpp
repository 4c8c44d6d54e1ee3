#include "core/wallet/amount.hpp"

#include <mpfr.h>

#include <algorithm>

namespace orvane::wallet {

namespace {

constexpr mpfr_prec_t kPrecision = 64;
constexpr unsigned long kWeiPerTavik = 1000000000000000000UL;  // exact in 64 bits
constexpr size_t kDecimals = 18;
constexpr size_t kMaxAmountBits = 256;
constexpr size_t kMaxWholeDigits = 60;

// Owns one mpfr_t for the length of a scope.
class Float {
 public:
  explicit Float(mpfr_prec_t prec) { mpfr_init2(v_, prec); }
  ~Float() { mpfr_clear(v_); }
  Float(const Float&) = delete;
  Float& operator=(const Float&) = delete;
  mpfr_ptr get() { return v_; }

 private:
  mpfr_t v_;
};

// Owns text allocated by mpfr_asprintf.
std::string TakeString(char* s) {
  if (s == nullptr) return std::string();
  std::string out(s);
  mpfr_free_str(s);
  return out;
}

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

std::string FormatTavik(const BigInt& wei) {
  auto prec = static_cast<mpfr_prec_t>(std::max<size_t>(kPrecision, wei.BitLen()));
  Float value(prec);
  // Exact: the precision covers every bit of wei.
  mpfr_set_str(value.get(), wei.ToDecimal().c_str(), 10, MPFR_RNDN);
  Float tavik(prec);
  mpfr_div_ui(tavik.get(), value.get(), kWeiPerTavik, MPFR_RNDN);
  char* raw = nullptr;
  if (mpfr_asprintf(&raw, "%.6RNf", tavik.get()) < 0) return "0.000000";
  return TakeString(raw);
}

}  // namespace orvane::wallet
