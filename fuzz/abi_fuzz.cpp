// Arbitrary bytes into the contract ABI's readers. The first byte picks what the rest is:
// below 0x80, return data decoded as one of a few type lists (then also as revert data);
// from 0x80 to 0xbf, "<type>\n<value text>" as a person types them; from 0xc0, an ABI or an
// artifact file. Whatever is accepted must survive the way back: a decoded value encodes
// again and decodes to itself, and so does a value read from text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/abi/arguments.hpp"
#include "core/abi/artifact.hpp"
#include "core/abi/codec.hpp"
#include "core/abi/revert.hpp"

namespace {

using namespace orvane::abi;

std::vector<std::vector<Type>> MakeTypeLists() {
  const std::vector<std::vector<const char*>> texts = {
      {"uint8", "int16", "address", "bool", "bytes4"},
      {"bytes", "string"},
      {"uint256[]", "string[]"},
      {"uint256[][]", "string[]"},
      {"(uint256,bytes)[2]", "bool"},
      {"bytes", "bool", "uint256[]"},
      {"(string,int8[])[]"},
      {"uint8[][][][][][]", "bytes32[3]"},
  };
  std::vector<std::vector<Type>> lists;
  for (const auto& list : texts) {
    std::vector<Type> types;
    for (const char* t : list) {
      auto parsed = ParseType(t);
      if (!parsed) std::abort();
      types.push_back(*parsed);
    }
    lists.push_back(std::move(types));
  }
  return lists;
}

// A value that decodes must encode again, and the encoding must decode to the same value.
void CheckRoundTrip(const std::vector<Type>& types, const std::vector<Value>& values) {
  auto encoded = Encode(types, values);
  if (!encoded) std::abort();
  auto back = Decode(types, *encoded);
  if (!back || *back != values) std::abort();
  for (const Value& v : values) (void)FormatValue(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::vector<Type>> kLists = MakeTypeLists();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (mode < 0x80) {
    const std::vector<Type>& types = kLists[mode % kLists.size()];
    if (auto values = Decode(types, rest)) CheckRoundTrip(types, *values);
    (void)DecodeRevert(rest);
  } else if (mode < 0xc0) {
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto type = ParseType(text.substr(0, newline));
    if (!type) return 0;
    auto value = ParseValue(*type, text.substr(newline + 1));
    if (!value) return 0;
    CheckRoundTrip({*type}, {*value});
  } else if (auto artifact = ParseArtifact(text, "A")) {
    auto args = ParseArguments(ConstructorInputs(*artifact), {});
    if (args) (void)DeployData(*artifact, *args);
  }
  return 0;
}
