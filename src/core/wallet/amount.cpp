#include "core/wallet/amount.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace orvane::wallet {

namespace {

constexpr mpfr_prec_t kPrecision = 64;
constexpr unsigned long kWeiPerTavik = 1000000000000000000UL;  // exact in 64 bits
constexpr mpfr_exp_t kMaxAmountBits = 256;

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

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
// MPFR alone would also take "inf", "nan", hex and "@" exponents; none of them is an amount.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

Result<BigInt> ParseAmount(std::string_view text) {
  if (!IsDecimalNumber(text)) return Fail(ErrInvalidAmount);
  std::string s(text);
  Float value(kPrecision);
  char* end = nullptr;
  mpfr_strtofr(value.get(), s.c_str(), &end, 10, MPFR_RNDN);
  if (end != s.c_str() + s.size() || !mpfr_number_p(value.get())) return Fail(ErrInvalidAmount);
  if (mpfr_sgn(value.get()) < 0) return Fail(ErrNegativeAmount);
  if (mpfr_zero_p(value.get())) return BigInt(0);

  Float wei(kPrecision);
  mpfr_mul_ui(wei.get(), value.get(), kWeiPerTavik, MPFR_RNDN);
  if (!mpfr_number_p(wei.get())) return Fail(ErrInvalidAmount);
  if (mpfr_get_exp(wei.get()) > kMaxAmountBits) return Fail(ErrAmountTooLarge);
  char* raw = nullptr;
  if (mpfr_asprintf(&raw, "%.0RZf", wei.get()) < 0) return Fail(ErrInvalidAmount);
  auto parsed = BigInt::FromDecimal(TakeString(raw));
  if (!parsed) return Fail(ErrInvalidAmount);
  return *std::move(parsed);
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
