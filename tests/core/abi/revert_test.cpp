/*
 * Tests that the bytes returned by a failed call are sorted into a kind and given a readable text.
 * The helpers put a four-byte selector in front of ABI-encoded values, which yields string
 * reasons, panic codes and custom errors as a contract would return them. DecodeRevert reads the
 * first two without an ABI but needs one to name a custom error. Data it cannot read is shown as
 * hex and is not treated as a failure of the decoder.
 */
#include "core/abi/revert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/abi/codec.hpp"
#include "core/common/hex.hpp"
#include "testutil/testutil.hpp"

namespace orvane::abi {
namespace {

// An encoding failure is recorded with its message and the selector is returned alone, so the
// calling test still runs to its end.
std::vector<uint8_t> Call(const Selector& selector, std::vector<Type> types,
                          std::vector<Value> values) {
  auto body = Encode(types, values);
  EXPECT_TRUE(body) << (body ? "" : body.error().message());
  std::vector<uint8_t> out(selector.begin(), selector.end());
  if (body) out.insert(out.end(), body->begin(), body->end());
  return out;
}

std::vector<uint8_t> Reason(std::string_view text) {
  return Call(kErrorSelector, {Type::String()}, {Value::String(text)});
}
std::vector<uint8_t> Panic(uint64_t code) {
  return Call(kPanicSelector, {Type::Uint()}, {Value::Uint(code)});
}

TEST(RevertTest, ReadsReasonsPanicsAndCustomErrors) {
  auto abi = ParseAbiText(R"([{"type": "error", "name": "Unauthorized", "inputs": [
      {"name": "caller", "type": "address"}, {"name": "needed", "type": "uint256"}]}])");
  ASSERT_OK(abi);
  types::Address caller;
  caller.bytes[19] = 0xaa;
  // The selector is computed from the signature text, so the lookup in the parsed ABI is checked
  // against a value it did not supply.
  auto custom = Call(SelectorOf("Unauthorized(address,uint256)"), {Type::Address(), Type::Uint()},
                     {Value::Addr(caller), Value::Uint(5)});
  auto truncated = Reason("insufficient balance");
  // The full reason is 100 bytes: a 4-byte selector, then offset, length and padded text at 32
  // bytes each. Cutting 40 leaves 60, which removes the text and the last 8 bytes of the length.
  truncated.resize(truncated.size() - 40);

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // Null means that no ABI is at hand; otherwise it points into the one parsed above.
    const Abi* abi;
    RevertKind kind;
    std::string text;
  };
  // An empty reason shows as a pair of quotes to keep it apart from no data at all, and control
  // characters are escaped so they do not reach a terminal raw. Panic codes print in whole bytes,
  // so 0x123 becomes 0x0123.
  const Case cases[] = {
      {"no data", {}, nullptr, RevertKind::kEmpty, "no reason given"},
      {"reason", Reason("insufficient balance"), nullptr, RevertKind::kError,
       "insufficient balance"},
      {"empty reason", Reason(""), nullptr, RevertKind::kError, "\"\""},
      {"reason with control characters", Reason("\x1b[2Jgone"), nullptr, RevertKind::kError,
       "\"\\u001b[2Jgone\""},
      {"assert", Panic(0x01), nullptr, RevertKind::kPanic, "panic 0x01: assertion failed"},
      {"overflow", Panic(0x11), nullptr, RevertKind::kPanic,
       "panic 0x11: arithmetic overflow or underflow"},
      {"division by zero", Panic(0x12), nullptr, RevertKind::kPanic,
       "panic 0x12: division or modulo by zero"},
      {"index", Panic(0x32), nullptr, RevertKind::kPanic, "panic 0x32: array index out of bounds"},
      {"unknown code", Panic(0x123), nullptr, RevertKind::kPanic,
       "panic 0x0123: unknown panic code"},
      {"custom error", custom, &*abi, RevertKind::kCustom,
       "Unauthorized(caller: 0x00000000000000000000000000000000000000aa, needed: 5)"},
      {"custom error without the ABI", custom, nullptr, RevertKind::kUnknown,
       "unknown error data 0x" + HexEncode(custom)},
      {"truncated reason", truncated, nullptr, RevertKind::kUnknown,
       "unknown error data 0x" + HexEncode(truncated)},
      {"short data", {0x08, 0xc3}, nullptr, RevertKind::kUnknown, "unknown error data 0x08c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevertReason r = DecodeRevert(c.data, c.abi);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.text, c.text);
  }

  // Besides the display text, the result carries the parts in typed fields, each filled for its
  // own kind.
  RevertReason r = DecodeRevert(Reason("insufficient balance"));
  EXPECT_EQ(r.reason, "insufficient balance");
  r = DecodeRevert(Panic(0x12));
  EXPECT_EQ(r.panic_code, BigInt(0x12));
  r = DecodeRevert(custom, &*abi);
  EXPECT_EQ(r.custom_name, "Unauthorized");
  EXPECT_EQ(r.custom_values, (std::vector<Value>{Value::Addr(caller), Value::Uint(5)}));
}

}  // namespace
}  // namespace orvane::abi
