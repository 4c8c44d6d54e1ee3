/*
 * Loads compiled contract code and builds the data that deploys it. The input is either bare hex,
 * one JSON object with ABI and bytecode, or combined JSON that holds contracts by name, and each
 * form ends as the same Artifact record. LoadArtifact reads the file and ParseArtifact picks the
 * form; FromObject then fills the record for both JSON forms. DeployData appends the ABI-encoded
 * constructor arguments to the bytecode.
 */
#include "core/abi/artifact.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/abi/codec.hpp"
#include "core/common/hex.hpp"
#include "core/common/json_depth.hpp"

namespace orvane::abi {

namespace {

using nlohmann::json;

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::vector<uint8_t>> ParseCode(std::string_view text) {
  std::string_view digits = StripHexPrefix(Trim(text));
  if (digits.empty()) return Fail(Error::New("no bytecode (an interface or abstract contract?)"));
  // The compiler leaves __$<hash>$__ where a library's address is to be linked in.
  if (digits.find("__") != std::string_view::npos) {
    return Fail(Error::New("the bytecode has unlinked library references"));
  }
  // Comes after the placeholder test, because "__" isn't hex either and would give a less telling
  // error.
  auto code = HexDecode(digits);
  if (!code) return Fail(Wrap(code.error(), "bytecode"));
  return code;
}

// "0x60..." or, as some tools write it, {"object": "0x60..."}.
Result<std::vector<uint8_t>> CodeMember(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return Fail(Errorf("no \"{}\"", key));
    return std::vector<uint8_t>();
  }
  const json* text = &*it;
  if (text->is_object()) {
    auto inner = text->find("object");
    text = inner == text->end() ? nullptr : &*inner;
  }
  if (text == nullptr || !text->is_string()) return Fail(Errorf("\"{}\" is not a string", key));
  auto code = ParseCode(text->get_ref<const std::string&>());
  if (!code) return Fail(Wrapf(code.error(), "\"{}\"", key));
  return code;
}

Result<std::optional<Abi>> AbiMember(const json& object) {
  auto it = object.find("abi");
  if (it == object.end() || it->is_null()) return std::optional<Abi>();
  // The ABI may be an array in place or a string holding JSON text, which needs a parse of its
  // own. An absent ABI is no error; the artifact then goes without one.
  auto abi = it->is_string() ? ParseAbiText(it->get_ref<const std::string&>()) : ParseAbi(*it);
  if (!abi) return Fail(abi.error());
  return std::optional<Abi>(std::move(*abi));
}

// code_key names the creation code: "bytecode" in a single artifact, "bin" in combined JSON. It is
// required, and an ABI that is present but unreadable also fails.
Result<Artifact> FromObject(const json& object, std::string name, const char* code_key) {
  Artifact a;
  a.name = std::move(name);
  auto abi = AbiMember(object);
  if (!abi) return Fail(abi.error());
  a.abi = std::move(*abi);
  auto code = CodeMember(object, code_key, true);
  if (!code) return Fail(code.error());
  a.bytecode = std::move(*code);
  auto deployed = CodeMember(object, "deployedBytecode", false);
  // The runtime code is shown, never sent: an abstract contract's empty one is no error.
  if (deployed) a.deployed_bytecode = std::move(*deployed);
  return a;
}

std::string Names(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

Result<Artifact> FromCombined(const json& contracts, std::string_view contract) {
  std::vector<std::string> keys, matches;
  for (auto it = contracts.begin(); it != contracts.end(); ++it) {
    const std::string& key = it.key();
    keys.push_back(key);
    // The last colon splits "path:Name", so a path may hold colons itself; "src/a.sol:Token" has
    // the short name "Token". A key without a colon is its own short name.
    size_t colon = key.rfind(':');
    std::string_view short_name = colon == std::string::npos
                                      ? std::string_view(key)
                                      : std::string_view(key).substr(colon + 1);
    if (key == contract || short_name == contract) matches.push_back(key);
  }
  if (keys.empty()) return Fail(Error::New("the file has no contracts"));
  if (contract.empty()) {
    if (keys.size() > 1) {
      return Fail(
          Errorf("the file has {} contracts ({}): pick one by name", keys.size(), Names(keys)));
    }
    matches = keys;
  }
  if (matches.empty()) {
    return Fail(Errorf("no contract \"{}\" in the file (it has: {})", contract, Names(keys)));
  }
  // An exact "path:Name" wins over the short names of others.
  if (matches.size() > 1 && contracts.contains(std::string(contract))) {
    matches = {std::string(contract)};
  }
  if (matches.size() > 1) {
    return Fail(Errorf("contract \"{}\" is ambiguous: {}", contract, Names(matches)));
  }
  // The const operator[] needs a key that exists; matches holds just one here, taken from
  // contracts itself.
  const json& entry = contracts[matches.front()];
  if (!entry.is_object()) return Fail(Errorf("contract \"{}\": not an object", matches.front()));
  auto a = FromObject(entry, matches.front(), "bin");
  if (!a) return Fail(Wrapf(a.error(), "contract \"{}\"", matches.front()));
  return a;
}

}  // namespace

Result<Artifact> ParseArtifact(std::string_view text, std::string_view contract) {
  std::string_view trimmed = Trim(text);
  // An opening brace decides: anything else must be hex bytecode, giving an Artifact without a
  // name or ABI.
  if (!trimmed.starts_with('{')) {
    auto code = ParseCode(trimmed);
    if (!code) {
      return Fail(Wrap(code.error(), "not hex bytecode, an artifact or combined JSON"));
    }
    Artifact a;
    a.bytecode = std::move(*code);
    return a;
  }
  if (!JsonDepthWithin(trimmed)) return Fail(Error::New("artifact: JSON nested too deeply"));
  auto doc = json::parse(trimmed, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error::New("artifact: invalid JSON"));
  auto contracts = doc.find("contracts");
  // Tested before "bytecode", so a file with both is read as combined JSON. The contract argument
  // has a use in that form alone.
  if (contracts != doc.end() && contracts->is_object()) return FromCombined(*contracts, contract);
  if (doc.contains("bytecode")) return FromObject(doc, "", "bytecode");
  return Fail(Error::New(
      "artifact: want {\"abi\", \"bytecode\"} or the compiler's combined JSON {\"contracts\"}"));
}

Result<Artifact> LoadArtifact(const std::string& path, std::string_view contract) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Fail(Errorf("read {}: {}", path, ec ? ec.message() : "not a regular file"));
  }
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Errorf("read {}: {}", path, ec.message()));
  if (size > kMaxArtifactBytes) {
    return Fail(Errorf("read {}: larger than {} bytes", path, kMaxArtifactBytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file passes this test and fails in
  // ParseArtifact for lack of bytecode.
  if (!in) return Fail(Errorf("read {}: cannot read the file", path));
  auto a = ParseArtifact(text.str(), contract);
  if (!a) return Fail(Wrap(a.error(), path));
  return a;
}

// No ABI and an ABI without a constructor both give an empty list: the contract is then taken to
// have no arguments.
std::vector<Param> ConstructorInputs(const Artifact& a) {
  if (!a.abi || !a.abi->constructor) return {};
  return a.abi->constructor->inputs;
}

Result<std::vector<uint8_t>> DeployData(const Artifact& a, std::span<const Value> args) {
  if (!a.abi && !args.empty()) {
    return Fail(
        Error::New("constructor arguments need the contract's ABI; the file has bytecode alone"));
  }
  auto encoded = Encode(TypesOf(ConstructorInputs(a)), args);
  if (!encoded) return Fail(Wrap(encoded.error(), "constructor arguments"));
  // Works on a copy, leaving the artifact unchanged. The arguments follow the code directly, with
  // no separator, as the EVM's contract creation convention has it.
  std::vector<uint8_t> data = a.bytecode;
  data.insert(data.end(), encoded->begin(), encoded->end());
  return data;
}

}  // namespace orvane::abi
