// A compiled contract as a file gives it: bare init code as hex, a JSON artifact
// {"abi": [...], "bytecode": "0x..."} (the common shape of compiled artifacts), or the
// compiler's `--combined-json abi,bin` output, from which one contract is picked by name.
// Plain values and functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/abi/abi_json.hpp"
#include "core/abi/value.hpp"
#include "core/common/error.hpp"

namespace orvane::abi {

struct Artifact {
  std::string name;                        // "path:Name" from combined JSON; empty otherwise
  std::optional<Abi> abi;                  // none for bare hex
  std::vector<uint8_t> bytecode;           // the init code
  std::vector<uint8_t> deployed_bytecode;  // the runtime code when the file has it; else empty
};

// Larger than any artifact of real contracts, combined JSON of many included.
inline constexpr size_t kMaxArtifactBytes = 64 << 20;

// Reads an artifact from its text. contract picks one of a combined JSON's contracts, by
// "Name" or by "path:Name"; it may be empty when the file has one contract, and is not used
// by the other shapes. "abi" may be the array or its JSON text (older compilers write the
// latter). Errors: `no contract "X" in the file (it has: a.sol:A, b.sol:B)`, `the file has
// 2 contracts (a.sol:A, b.sol:B): pick one by name`, `contract "X" is ambiguous: a.sol:X,
// b.sol:X`, "no bytecode (an interface or abstract contract?)", "the bytecode has unlinked
// library references", "not hex bytecode, an artifact or combined JSON: ...".
Result<Artifact> ParseArtifact(std::string_view text, std::string_view contract = {});

// The same from a file; errors start "read <path>: " or "<path>: ".
Result<Artifact> LoadArtifact(const std::string& path, std::string_view contract = {});

// The constructor's parameters; none when the ABI has no constructor or there is no ABI.
std::vector<Param> ConstructorInputs(const Artifact& a);

// The data of the creation transaction: the init code followed by the encoded constructor
// arguments. Arguments without an ABI are refused: "constructor arguments need the
// contract's ABI; the file has bytecode alone".
Result<std::vector<uint8_t>> DeployData(const Artifact& a, std::span<const Value> args);

}  // namespace orvane::abi
