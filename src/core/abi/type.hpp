// Contract ABI types: the canonical type strings (uint8...uint256, int8...int256, address, bool,
// bytes1...bytes32, bytes, string, T[], T[k] and tuples "(T1,T2)", nested) parsed into a tree,
// and the named parameters that function, event and error entries list. Plain values: safe to
// share once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace orvane::abi {

enum class Kind {
  kUint,
  kInt,
  kAddress,
  kBool,
  kFixedBytes,  // bytes1 ... bytes32
  kBytes,
  kString,
  kArray,       // T[]
  kFixedArray,  // T[k]
  kTuple,
};

// The deepest nesting of arrays and tuples accepted: far beyond what contracts use, and it
// bounds the recursion of every walk over a type or a value.
inline constexpr size_t kMaxTypeDepth = 32;
// The largest head a static type may take (a uint256[k] with k up to 2^27); larger ones exist
// only in hostile input, and checked sizes stay far from overflow.
inline constexpr uint64_t kMaxStaticSize = uint64_t{1} << 32;

struct Type {
  Kind kind = Kind::kUint;
  // The width in bits of uintN and intN, N of bytesN, k of T[k]; 0 for the other kinds.
  size_t size = 0;
  // The element type of T[] and T[k] (one entry); the members of a tuple.
  std::vector<Type> components;

  static Type Uint(size_t bits = 256) { return {Kind::kUint, bits, {}}; }
  static Type Int(size_t bits = 256) { return {Kind::kInt, bits, {}}; }
  static Type Address() { return {Kind::kAddress, 0, {}}; }
  static Type Bool() { return {Kind::kBool, 0, {}}; }
  static Type FixedBytes(size_t n) { return {Kind::kFixedBytes, n, {}}; }
  static Type Bytes() { return {Kind::kBytes, 0, {}}; }
  static Type String() { return {Kind::kString, 0, {}}; }
  static Type Array(Type element) { return {Kind::kArray, 0, {std::move(element)}}; }
  static Type FixedArray(Type element, size_t k) {
    return {Kind::kFixedArray, k, {std::move(element)}};
  }
  static Type Tuple(std::vector<Type> members) { return {Kind::kTuple, 0, std::move(members)}; }

  // The element type of an array.
  const Type& element() const { return components.front(); }

  // The canonical text, as selectors and event topics hash it: "uint256", "(address,bytes)[2]".
  std::string Text() const;
  // Whether the encoding has a tail: bytes, string, T[], and anything that holds one of them.
  bool IsDynamic() const;
  // The bytes the type takes in the head of an enclosing tuple: 32 for a dynamic type, the
  // whole encoding for a static one.
  uint64_t HeadSize() const;

  friend bool operator==(const Type&, const Type&) = default;
};

// A parameter of a function, event, error or constructor: its type, its name (may be empty)
// and, for events, whether it is indexed (carried in a topic rather than the data).
struct Param {
  Type type;
  std::string name;
  bool indexed = false;

  friend bool operator==(const Param&, const Param&) = default;
};

// Parses a type string. "uint" and "int" stand for uint256 and int256. Errors name the text:
// `invalid type "uint7": the width must be a multiple of 8 from 8 to 256`, `unknown type
// "foo"`, `invalid type "uint8[0]": an array of fixed length needs at least one element`, ...
Result<Type> ParseType(std::string_view text);

// Parses the type that starts at text[*pos] (no leading spaces) and moves *pos past it, for
// parsers of larger texts such as signatures.
Result<Type> ParseTypeAt(std::string_view text, size_t* pos);

// Checks a type that was built rather than parsed (from ABI JSON, in code): known widths and
// sizes, no empty tuple, the nesting and size limits above.
Error CheckType(const Type& type);

// The types of a parameter list, in order.
std::vector<Type> TypesOf(const std::vector<Param>& params);

// The canonical text of a parameter list without names: "(address,uint256)".
std::string ListText(const std::vector<Param>& params);

}  // namespace orvane::abi
