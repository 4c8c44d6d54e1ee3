// A value of an ABI type, as a tree that mirrors the type: what encoding takes and decoding
// gives, and its text for people. Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/abi/type.hpp"
#include "core/common/bigint.hpp"
#include "core/types/address.hpp"

namespace orvane::abi {

struct Value {
  Kind kind = Kind::kUint;
  BigInt integer;              // uintN, intN
  types::Address address;      // address
  bool boolean = false;        // bool
  std::vector<uint8_t> bytes;  // bytesN, bytes, and the UTF-8 of a string
  std::vector<Value> items;    // the elements of an array, the members of a tuple

  static Value Uint(BigInt v) { return Integer(Kind::kUint, std::move(v)); }
  static Value Int(BigInt v) { return Integer(Kind::kInt, std::move(v)); }
  static Value Addr(const types::Address& a) {
    Value x(Kind::kAddress);
    x.address = a;
    return x;
  }
  static Value Bool(bool b) {
    Value x(Kind::kBool);
    x.boolean = b;
    return x;
  }
  static Value FixedBytes(std::vector<uint8_t> b) {
    return Octets(Kind::kFixedBytes, std::move(b));
  }
  static Value Bytes(std::vector<uint8_t> b) { return Octets(Kind::kBytes, std::move(b)); }
  static Value String(std::string_view s) {
    return Octets(Kind::kString, std::vector<uint8_t>(s.begin(), s.end()));
  }
  static Value Array(std::vector<Value> v) { return List(Kind::kArray, std::move(v)); }
  static Value FixedArray(std::vector<Value> v) { return List(Kind::kFixedArray, std::move(v)); }
  static Value Tuple(std::vector<Value> v) { return List(Kind::kTuple, std::move(v)); }

  Value() = default;
  explicit Value(Kind k) : kind(k) {}

  // The bytes of a string value as text.
  std::string Text() const { return {bytes.begin(), bytes.end()}; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  static Value Integer(Kind k, BigInt v) {
    Value x(k);
    x.integer = std::move(v);
    return x;
  }
  static Value Octets(Kind k, std::vector<uint8_t> b) {
    Value x(k);
    x.bytes = std::move(b);
    return x;
  }
  static Value List(Kind k, std::vector<Value> v) {
    Value x(k);
    x.items = std::move(v);
    return x;
  }
};

// Whether n lies in the range of t, a uintN or intN: 0 to 2^N-1, or -2^(N-1) to 2^(N-1)-1.
bool InRange(const Type& t, const BigInt& n);

// Whether v fits type t: the same kind throughout, integers within the width and sign,
// bytesN of exactly N bytes, arrays of fixed length and tuples with the right counts. The
// error names where the value is in the tree: "at [1][0]: 300 is out of range".
Error CheckValue(const Type& t, const Value& v);

// The text of a value for people, which ParseValue reads back: integers in decimal,
// addresses and bytes as lower-case 0x-hex, bool as true/false, arrays as [a, b], tuples as
// (a, b), strings inside those as quoted JSON strings. A string alone is its own text unless
// it holds a control character or invalid UTF-8; then it is quoted and escaped too, so no
// contract can write to a terminal through it. quote_strings: quote a string alone too, for
// values shown side by side.
std::string FormatValue(const Value& v, bool quote_strings = false);

// The text of a string as FormatValue gives a string alone.
std::string FormatText(std::string_view text);

}  // namespace orvane::abi
