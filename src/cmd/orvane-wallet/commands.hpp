// The wallet's commands, one per process run: each prints to standard output and returns
// the process's exit status (0 when the command completed, 1 after any error message).
// Not safe for concurrent use; the program makes one Wallet and runs one command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/orvane-wallet/command_line.hpp"
#include "core/common/bigint.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"
#include "core/wallet/console.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/rpc_client.hpp"

namespace orvane::wallet {

class Wallet {
 public:
  // keystore_path: the keystore file; its folder also holds the stealth key files.
  Wallet(Console& console, RpcClient& rpc, std::string keystore_path);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // Asks before replacing an existing wallet, unless force.
  int New(bool force = false);
  int Recover();
  // Without an address: the wallet's own, read from its address file without a password
  // (unlocked from the keystore for a wallet made before the file existed), or the usage
  // lines when there is no wallet. A given address is checked before the node is called.
  int Balance(std::optional<std::string> address);
  // Checks the funds before the password is asked for (from the address file; after it for
  // a wallet without one); with a wait, also waits up to that long for the receipt and
  // returns 1 unless it says the transfer succeeded.
  int Send(const std::string& to, const std::string& amount,
           std::optional<std::chrono::seconds> wait);
  // The transaction as the node knows it: mined (status, block, confirmations, time, from,
  // to, amount, fee, error), pending in the node's pool, or not found (status 1).
  int Tx(const std::string& hash);
  // The newest transactions of an address (the wallet's own if omitted), newest first.
  int History(std::optional<std::string> address);
  int Export();
  int StealthNew();
  // The contract commands, their arguments already checked. Deploy and SendContract ask the
  // node for a gas estimate (unless given) and check the funds before the password.
  int Deploy(const DeployArgs& args);
  int Call(const CallArgs& args);
  int SendContract(const SendArgs& args);
  int Logs(const LogsArgs& args);
  int PrivacyInfo();

 private:
  std::string readPassword();
  // A new password: prompt, then (once it is long enough) "Confirm password: ", asked again
  // after a refusal (three tries in all); empty text after printing why the last was refused.
  std::string passwordPair(std::string_view prompt);
  // The address a command without one uses: the wallet's address file, or the keystore
  // unlocked for a wallet made before that file; empty text without a wallet, nullopt after
  // printing an error.
  std::optional<std::string> ownAddress();
  // The address a command reads: the one given (checked), else the wallet's own; nullopt
  // after printing why there is none ("Usage: orvane-wallet <command> <address>" without a
  // wallet).
  std::optional<std::string> addressFor(const std::optional<std::string>& given,
                                        std::string_view command);
  // Writes the keystore and the address file, keeping copies of the old ones; false after
  // printing the error.
  bool saveWallet(const std::string& mnemonic, const std::string& password,
                  const types::Address& address);
  // The node's balance of address.
  Result<BigInt> balanceOf(const std::string& address);
  // Waits for a sent transaction's receipt and prints it; the exit status. A failed run's
  // revert reason is decoded, with the custom errors of abi when given.
  int waitForReceipt(const std::string& hash, std::chrono::seconds timeout,
                     const abi::Abi* abi = nullptr);
  // A transaction that runs code: a creation when creation is set (to is then ignored).
  struct ContractTx {
    bool creation = false;
    types::Address to;
    BigInt value;
    std::vector<uint8_t> data;
    std::optional<uint64_t> gas;
    std::optional<std::chrono::seconds> wait;
    const abi::Abi* abi = nullptr;
  };
  // Estimates (unless the gas is given), checks the funds, asks for the password, signs and
  // sends; the exit status.
  int sendContractTx(const ContractTx& ctx);
  // Takes the sender's next nonce from the node, signs tx with key and sends it: its hash, or
  // nothing once the failure is printed.
  std::optional<std::string> signAndSend(const crypto::KeyPair& key, types::Transaction tx);
  // The call object of orvane_call and orvane_estimateGas.
  static nlohmann::json callObject(const std::optional<std::string>& from, const ContractTx& ctx);
  // Whether the balance of address covers need; prints why not.
  bool fundsCover(const std::string& address, const BigInt& need);
  // The HD wallet of the mnemonic (empty passphrase); prints the failure and gives nullopt.
  std::optional<HDWallet> hdFromMnemonic(const std::string& mnemonic);
  // The key pair at index 0 of a phrase; nullopt after printing the error.
  std::optional<crypto::KeyPair> keyFromMnemonic(const std::string& mnemonic);
  // Opens the keystore after the password prompt; nullopt after printing the error.
  std::optional<std::string> unlockMnemonic();
  std::optional<crypto::KeyPair> unlockWallet();
  // The wallet's address text; empty text when there is no keystore, nullopt after an error.
  std::optional<std::string> deriveWalletAddress();

  Console& console_;
  RpcClient& rpc_;
  const std::string keystore_path_;
};

// How long send --wait waits for a receipt unless told otherwise.
inline constexpr std::chrono::seconds kDefaultWait{60};

// $HOME/.orvane-wallet/keystore.json, or .orvane-wallet/keystore.json under the current
// folder when the home folder is unknown; always an absolute path.
std::string KeystorePath();

}  // namespace orvane::wallet
