/*
 * Derives the address file's path from the keystore's folder, and writes and reads the single
 * address kept there as hex text.
 */
#include "core/wallet/address_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/wallet/console.hpp"
#include "core/wallet/files.hpp"

namespace orvane::wallet {

namespace {

constexpr char kFileName[] = "address";

}  // namespace

std::string AddressFilePath(const std::string& keystore_path) {
  return (std::filesystem::path(keystore_path).parent_path() / kFileName).string();
}

Error WriteAddressFile(const std::string& path, const types::Address& address) {
  return WritePrivateFile(path, address.Hex() + "\n");
}

Result<std::optional<types::Address>> ReadAddressFile(const std::string& path) {
  struct stat st {};
  // Only ENOENT means there is no file. Since lstat does not follow links, a dangling symbolic
  // link counts as present, and ReadWholeFile then reports it as an error.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto address = types::HexToAddress(TrimSpace(*text));
  if (!address) return Fail(Wrapf(address.error(), "{}: invalid address", path));
  return std::optional<types::Address>(*address);
}

}  // namespace orvane::wallet
