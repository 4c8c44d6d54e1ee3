// The wallet's address in plain text in a file beside its keystore ("address", permission
// 0600), so that showing the wallet's balance needs no password. Written by the commands
// that write the keystore, and removed before the keystore changes, so that it never names
// another wallet's address. Functions only; nothing locks the file.
#pragma once

#include <optional>
#include <string>

#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::wallet {

// The address file that belongs to the keystore at keystore_path.
std::string AddressFilePath(const std::string& keystore_path);

// Writes the address text and a newline (see WritePrivateFile).
Error WriteAddressFile(const std::string& path, const types::Address& address);

// The address in the file, nullopt when there is no file. Errors: those of ReadWholeFile,
// and "%s: invalid address: %w" for text that is not one address.
Result<std::optional<types::Address>> ReadAddressFile(const std::string& path);

}  // namespace orvane::wallet
