// The node's keys, kept in its data folder so that a restart resumes as the same validator
// with the same faucet: DIR/keys/validator.key and DIR/keys/faucet.key, each the private key
// as 64 hex digits and a newline (folder 0700, files 0600). A key is made on the first
// start and never logged or shown. Functions only; nothing locks the files.
#pragma once

#include <optional>
#include <string>

#include "core/common/error.hpp"
#include "core/crypto/keys.hpp"

namespace orvane::node {

struct NodeKeys {
  crypto::KeyPair validator;
  std::optional<crypto::KeyPair> faucet;  // absent: this node runs no faucet
};

// The key stored at path; when the file does not exist and create is set, a fresh key
// written there first. nullopt when it does not exist and create is not set. Errors name the
// file: "read %s: …", "write %s: …", "%s: not a key (…)".
Result<std::optional<crypto::KeyPair>> LoadKey(const std::string& path, bool create);

// The validator key (made when missing) and the faucet key (made when missing only if
// makeFaucet) of the data folder dataDir.
Result<NodeKeys> LoadOrCreateKeys(const std::string& dataDir, bool makeFaucet);

}  // namespace orvane::node
