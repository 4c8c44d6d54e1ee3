/*
 * Carries out the wallet's commands and prints their results: each command method returns a
 * process exit code, 0 for success and 1 otherwise. Commands that spend share one path: find the
 * sender's address, check its balance through the node, ask for the password, open the keystore,
 * derive the key, then sign and send, with an optional wait for the receipt. The keystore and the
 * address file beside it form a pair that is written together and compared before a spend. Helpers
 * print their own errors and hand back an empty optional, false or an empty string, so callers
 * return without a second message.
 */
#include "commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/abi/event.hpp"
#include "core/abi/revert.hpp"
#include "core/abi/value.hpp"
#include "core/common/hex.hpp"
#include "core/crypto/secure.hpp"
#include "core/privacy/stealth.hpp"
#include "core/types/records.hpp"
#include "core/wallet/address_file.hpp"
#include "core/wallet/amount.hpp"
#include "core/wallet/files.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/json_text.hpp"
#include "core/wallet/keystore.hpp"
#include "core/wallet/mnemonic.hpp"
#include "core/wallet/printable.hpp"
#include "core/wallet/receipt_wait.hpp"

namespace orvane::wallet {

namespace {

namespace fs = std::filesystem;

// The refusal message in passwordPair spells this number out, so the two must change together. The
// minimum also makes an empty string usable there as the sign of failure.
constexpr size_t kMinPasswordBytes = 8;
// A mistyped confirmation must not cost the seed phrase already on the screen.
constexpr int kPasswordTries = 3;
// With the price below, a plain transfer's fee is fixed at 21000 * 1 = 21000 wei, which Send adds
// to the amount before it compares the total with the balance.
constexpr uint64_t kTransferGasLimit = 21000;
// Used for contract transactions as well as transfers: sendContractTx puts it in the transaction
// and in its check of the funds.
constexpr uint64_t kTransferGasPrice = 1;
// Transactions the history command asks for.
constexpr uint64_t kHistoryLimit = 25;
// What a contract transaction's gas limit adds to the node's estimate, in percent: the state
// may change between the estimate and the block that runs it.
constexpr uint64_t kGasMarginPercent = 20;
// The pool refuses transactions below a transfer's gas.
constexpr uint64_t kMinGasLimit = 21000;
// The widest span of blocks one log query may cover.
constexpr uint64_t kMaxLogRange = 10000;

// Every line, errors included, goes to standard output.
void Println(std::string_view text = {}) {
  // Written by length, because a string_view need not end in a null character.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  // Adds no newline, unlike Println: callers put it in the format, and the progress line of
  // waitForReceipt relies on its absence.
  fmt::print(stdout, format, std::forward<Args>(args)...);
}

// A prompt stays on its line; it must be on the screen before the read starts.
void Prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Supplies the time stamp that saveWallet and StealthNew hand to KeepCopies when old files are set
// aside.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True only when the path does not exist. Any other failure of stat, such as a folder that may not
// be searched, counts as a file that is there, so New asks before replacing it and unlockWallet
// goes on to OpenKeystore, which reports its own error.
bool FileMissing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Unix seconds as "2025-06-01 10:00:00 UTC".
std::string UtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit its field, and the raw number is shown instead.
  // For years that fit, 32 bytes are enough: the usual text takes 23 characters and even a
  // ten-digit year takes 29.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// A member of a node's view as printable text: text as it is, numbers in decimal; empty when
// absent or of another type.
std::string ViewText(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end()) return std::string();
  if (it->is_string()) return PrintableText(it->get_ref<const std::string&>());
  // JSON integers without a sign are parsed as unsigned, so a negative or fractional number falls
  // through to the empty text.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return std::string();
}

// A boolean member of a view; fallback when absent or of another type.
bool ViewFlag(const nlohmann::json& view, const char* key, bool fallback) {
  auto it = view.find(key);
  return it != view.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// An unsigned number member, or nullopt when it is absent, negative or of another type. Callers
// choose what that means: Tx leaves the block line out without a height but counts missing gas
// figures as 0.
std::optional<uint64_t> ViewCount(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A decimal wei text of a view as exact TAVIK; the text itself when it is not a number.
std::string TavikText(const std::string& wei) {
  auto v = BigInt::FromDecimal(wei);
  return v ? FormatTavikExact(*v) + " TAVIK" : wei;
}

// Wipes a secret text when the scope ends.
struct WipeText {
  // A reference, so the text must outlive the guard: declare the guard after the string it wipes.
  // Destruction in reverse order then wipes the characters before the string frees them, on early
  // returns too.
  std::string& text;
  ~WipeText() { crypto::Wipe(text); }
};

}  // namespace

// Builds the absolute path of the keystore, for example /home/u/.orvane-wallet/keystore.json when
// HOME is /home/u. With HOME unset or empty the folder is taken under the current directory, so
// the result then depends on where the wallet is started.
std::string KeystorePath() {
  const char* home = std::getenv("HOME");
  fs::path folder = (home != nullptr && *home != '\0') ? fs::path(home) / ".orvane-wallet"
                                                       : fs::path(".orvane-wallet");
  // Printed in messages: a relative path would leave the reader to guess its folder.
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  // If the current directory cannot be determined, fs::absolute fails and the folder is used as it
  // was built, rather than stopping the wallet.
  return ((ec ? folder : absolute) / "keystore.json").string();
}

Wallet::Wallet(Console& console, RpcClient& rpc, std::string keystore_path)
    : console_(console), rpc_(rpc), keystore_path_(std::move(keystore_path)) {}

std::string Wallet::readPassword() { return console_.ReadPassword(); }

// Asks for a new password twice and returns it, or an empty string after giving up; a valid
// password has at least 8 bytes, so empty cannot be mistaken for one. Too short and not matching
// both use up one of the three attempts. The returned text is the caller's to wipe, which New,
// Recover and StealthNew do with a WipeText guard.
std::string Wallet::passwordPair(std::string_view prompt) {
  for (int attempt = 1;; ++attempt) {
    Prompt(prompt);
    std::string password = readPassword();
    Println();
    // A password too short is refused before it is typed a second time.
    if (password.size() < kMinPasswordBytes) {
      Println("Password must be at least 8 characters!");
    } else {
      Prompt("Confirm password: ");
      std::string confirm = readPassword();
      WipeText wipe_confirm{confirm};
      Println();
      if (password == confirm) return password;
      Println("Passwords don't match!");
    }
    // Reached only by a refused attempt, as a match has already returned. Without the check for
    // ended input below, a closed input would be prompted again until the attempts ran out.
    crypto::Wipe(password);
    if (attempt == kPasswordTries || console_.Ended()) return std::string();
  }
}

// Has three outcomes that callers must keep apart: nullopt after an error already printed, an
// empty string when there is no wallet at all, and otherwise the address in hex. The address file
// is tried first because it needs no password.
std::optional<std::string> Wallet::ownAddress() {
  auto saved = ReadAddressFile(AddressFilePath(keystore_path_));
  if (!saved) {
    Printf("Error: {}\n", saved.error());
    return std::nullopt;
  }
  if (*saved) return (*saved)->Hex();
  // A wallet made before the address file existed: its address needs the password.
  return deriveWalletAddress();
}

// Replaces the keystore and address file as a pair, in an order that matters: copies of the old
// files first, then the old address removed, the new keystore written, and the new address last. A
// failure at any step returns false with the reason printed. If it comes after the keystore is
// written, the wallet is usable without an address file, and ownAddress falls back to asking for
// the password.
bool Wallet::saveWallet(const std::string& mnemonic, const std::string& password,
                        const types::Address& address) {
  const std::string address_path = AddressFilePath(keystore_path_);
  auto suffix = KeepCopies({keystore_path_, address_path}, UnixNow());
  if (!suffix) {
    Printf("Error saving keystore: keep old keystore: {}\n", suffix.error());
    return false;
  }
  // The suffix covers both files, so a copy of the keystore itself is looked for before the
  // message claims one was kept.
  if (!suffix->empty() && !FileMissing(keystore_path_ + *suffix)) {
    Printf("Previous keystore kept as {}{}\n", keystore_path_, *suffix);
  }
  // The old wallet's address must not outlive its keystore, even if a step below fails.
  if (auto err = RemoveFile(address_path)) {
    Printf("Error saving keystore: {}\n", err);
    return false;
  }
  if (auto err = CreateKeystore(keystore_path_, mnemonic, password)) {
    Printf("Error saving keystore: {}\n", err);
    return false;
  }
  if (auto err = WriteAddressFile(address_path, address)) {
    Printf("Error saving address file: {}\n", err);
    return false;
  }
  return true;
}

// Turns a seed phrase into the wallet from which both keys and addresses are derived, by way of
// the binary seed. Used by keyFromMnemonic and deriveWalletAddress, so both start from the same
// seed.
std::optional<HDWallet> Wallet::hdFromMnemonic(const std::string& mnemonic) {
  auto seed = MnemonicToSeed(mnemonic, "");
  if (!seed) {
    Printf("Error deriving seed: {}\n", seed.error());
    return std::nullopt;
  }
  auto hd = NewHDWallet(*seed);
  // Wiped before the result is looked at, so the seed is cleared from this buffer on the failure
  // path as well.
  crypto::Wipe(*seed);
  if (!hd) {
    Printf("Error creating HD wallet: {}\n", hd.error());
    return std::nullopt;
  }
  return std::move(*hd);
}

std::optional<crypto::KeyPair> Wallet::keyFromMnemonic(const std::string& mnemonic) {
  auto hd = hdFromMnemonic(mnemonic);
  if (!hd) return std::nullopt;
  // Index 0 is the wallet's single account. deriveWalletAddress uses the same index; if the two
  // differed, the address shown would not be the one that signs.
  auto key = hd->DeriveKey(0);
  if (!key) {
    Printf("Error deriving key: {}\n", key.error());
    return std::nullopt;
  }
  return *key;
}

// Prompts once for the password, with no second try, and opens the keystore with it. It does not
// check that the keystore exists, so both callers do that first and no password is asked for a
// wallet that is not there. The caller wipes the phrase it gets.
std::optional<std::string> Wallet::unlockMnemonic() {
  Prompt("Enter wallet password: ");
  std::string password = readPassword();
  WipeText wipe_password{password};
  Println();
  auto mnemonic = OpenKeystore(keystore_path_, password);
  if (!mnemonic) {
    Printf("Error: {}\n", mnemonic.error());
    return std::nullopt;
  }
  return *mnemonic;
}

// The full way from password to signing key: keystore present, phrase decrypted, key derived. Used
// by Send, sendContractTx and Export; the phrase is wiped when this returns and only the key
// leaves.
std::optional<crypto::KeyPair> Wallet::unlockWallet() {
  if (FileMissing(keystore_path_)) {
    Println("No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.");
    return std::nullopt;
  }
  auto mnemonic = unlockMnemonic();
  if (!mnemonic) return std::nullopt;
  WipeText wipe_mnemonic{*mnemonic};
  return keyFromMnemonic(*mnemonic);
}

// Follows the same path as unlockWallet but stops at the address. A missing keystore gives an
// empty string instead of an error, which addressFor turns into a usage hint.
std::optional<std::string> Wallet::deriveWalletAddress() {
  if (FileMissing(keystore_path_)) return std::string();
  auto mnemonic = unlockMnemonic();
  if (!mnemonic) return std::nullopt;
  WipeText wipe_mnemonic{*mnemonic};
  auto hd = hdFromMnemonic(*mnemonic);
  if (!hd) return std::nullopt;
  auto address = hd->DeriveAddress(0);
  if (!address) {
    Printf("Error deriving address: {}\n", address.error());
    return std::nullopt;
  }
  return address->Hex();
}

// Creates a wallet from a fresh seed phrase. The phrase is shown before the password is asked for,
// but nothing on disk changes until saveWallet, after the password is confirmed and the key
// derived; giving up earlier leaves an existing wallet as it was. With force the question is
// skipped, though saveWallet still goes through KeepCopies.
int Wallet::New(bool force) {
  if (!force && !FileMissing(keystore_path_)) {
    Printf("A wallet already exists in {}.\n", keystore_path_);
    Prompt("Replace it with a new one? The old keystore is kept beside it as a .bak file. [y/N]: ");
    std::string answer = TrimSpace(console_.ReadLine());
    Println();
    // Only these three answers go ahead. An empty line, which is also what a bare Enter gives,
    // counts as no.
    if (answer != "y" && answer != "Y" && answer != "yes") {
      Println("Nothing changed.");
      return 1;
    }
  }
  auto mnemonic = GenerateMnemonic();
  if (!mnemonic) {
    Printf("Error: {}\n", mnemonic.error());
    return 1;
  }
  WipeText wipe_mnemonic{*mnemonic};
  Println("New ORVANE wallet created!");
  Println();
  Println("╔══════════════════════════════════════════════════════╗");
  Println("║  WRITE DOWN YOUR SEED PHRASE — THIS IS YOUR BACKUP   ║");
  Println("╚══════════════════════════════════════════════════════╝");
  Println();
  int number = 1;
  // Walks the words without splitting them into strings of their own. For "able ace" (size 8) the
  // first space is at 4, so "able" is printed and start becomes 5; no further space sets end to 8,
  // "ace" is printed, and start becomes 9, past the size, which ends the loop.
  for (size_t start = 0; start <= mnemonic->size();) {
    size_t end = mnemonic->find(' ', start);
    if (end == std::string::npos) end = mnemonic->size();
    Printf("  {:2d}. {}\n", number++, std::string_view(*mnemonic).substr(start, end - start));
    start = end + 1;
  }
  Println();
  Println("WARNING: Never share your seed phrase with anyone!");
  Println("WARNING: Anyone with these words can access your funds!");
  Println();

  std::string password = passwordPair("Set a password to encrypt your wallet: ");
  WipeText wipe_password{password};
  if (password.empty()) return 1;
  auto key = keyFromMnemonic(*mnemonic);
  if (!key) return 1;
  if (!saveWallet(*mnemonic, password, key->Address())) return 1;
  Printf("Address: {}\n", key->Address().Hex());
  Printf("Keystore saved to: {}\n", keystore_path_);
  return 0;
}

// Rebuilds a wallet from a typed phrase. The normalized phrase, not the typed one, is what derives
// the key and goes into the keystore, so later unlocks derive from the same text. An existing
// keystore is replaced without a question, after saveWallet has passed it to KeepCopies.
int Wallet::Recover() {
  Println("Enter your 12-word seed phrase:");
  std::fflush(stdout);
  std::string typed = console_.ReadLine();
  WipeText wipe_typed{typed};
  // Read as BIP-39 means it, so that spacing, capitals and look-alike forms of the letters
  // (full-width, for one) give the wallet the phrase was written down from.
  auto phrase = NormalizeMnemonic(typed);
  if (!phrase) {
    Printf("Invalid seed phrase: {}\n", phrase.error());
    return 1;
  }
  WipeText wipe_phrase{*phrase};
  // A mistyped password must not cost typing the phrase again.
  std::string password = passwordPair("Set a password for the wallet: ");
  WipeText wipe_password{password};
  if (password.empty()) return 1;
  auto key = keyFromMnemonic(*phrase);
  if (!key) return 1;
  if (!saveWallet(*phrase, password, key->Address())) return 1;
  Println("Wallet recovered!");
  Printf("Address: {}\n", key->Address().Hex());
  Printf("Keystore saved to: {}\n", keystore_path_);
  return 0;
}

// Chooses the address a read-only command works on: the one given, or the wallet's own. A given
// address is checked but returned as typed. The command name serves only the usage hint shown when
// there is neither an argument nor a wallet.
std::optional<std::string> Wallet::addressFor(const std::optional<std::string>& given,
                                              std::string_view command) {
  if (given) {
    if (auto parsed = types::HexToAddress(*given); !parsed) {
      Printf("Invalid address: {}\n", parsed.error());
      return std::nullopt;
    }
    return *given;
  }
  auto own = ownAddress();
  if (own && own->empty()) {
    Printf("Usage: orvane-wallet {} <address>\n", command);
    Println("       (or create a wallet first with 'orvane-wallet new')");
    return std::nullopt;
  }
  // May be nullopt here, when ownAddress failed and has already printed why.
  return own;
}

int Wallet::Balance(std::optional<std::string> given) {
  auto address = addressFor(given, "balance");
  if (!address) return 1;
  auto wei = balanceOf(*address);
  if (!wei) {
    Printf("Error: {}\n", wei.error());
    return 1;
  }
  // The address appears as typed, then the balance twice: a TAVIK figure for reading and the exact
  // count in wei.
  Printf("Address: {}\n", *address);
  Printf("Balance: {} TAVIK\n", FormatTavik(*wei));
  Printf("         {} wei\n", wei->ToDecimal());
  return 0;
}

// Asks the node for a balance in wei. Prints nothing: a failed call passes its error on, while an
// answer that is not a quantity is wrapped as an invalid response, and Balance and fundsCover each
// word the message for their own use.
Result<BigInt> Wallet::balanceOf(const std::string& address) {
  auto result = rpc_.Call("orvane_getBalance", nlohmann::json::array({address}));
  if (!result) return Fail(result.error());
  auto wei = ParseQuantity(*result);
  if (!wei) return Fail(Wrap(wei.error(), "invalid response"));
  return wei;
}

// Sends a plain transfer. With an address file the balance is checked before the password; without
// one the key must be unlocked first to learn whose balance to ask for, so the check comes after.
// Exit code 0 without a wait means the node accepted the transaction, not that a block includes
// it.
int Wallet::Send(const std::string& to, const std::string& amount,
                 std::optional<std::chrono::seconds> wait) {
  // Everything typed is checked before the password is asked for or the node is called.
  auto recipient = types::HexToAddress(to);
  if (!recipient) {
    Printf("Invalid address: {}\n", recipient.error());
    return 1;
  }
  auto wei = ParseAmount(amount);
  if (!wei) {
    Printf("Invalid amount: {} ({})\n", amount, wei.error());
    return 1;
  }
  if (FileMissing(keystore_path_)) {
    Println("No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.");
    return 1;
  }
  // The amount plus the whole fee, as the node needs both: sending 1000 wei takes 1000 + 21000 =
  // 22000 wei.
  const BigInt need = *wei + BigInt(kTransferGasLimit * kTransferGasPrice);
  // The funds, then the password: a transfer that cannot be paid asks for nothing.
  auto saved = ReadAddressFile(AddressFilePath(keystore_path_));
  if (!saved) {
    Printf("Error: {}\n", saved.error());
    return 1;
  }
  if (*saved && !fundsCover((*saved)->Hex(), need)) return 1;

  auto key = unlockWallet();
  if (!key) return 1;
  std::string from = key->Address().Hex();
  // The balance was checked for the address in the file, while the key signs for the one in the
  // keystore. If they differ, going on would spend from an account that was neither checked nor
  // shown to the user.
  if (*saved && **saved != key->Address()) {
    Printf("Error: the address file names {} but the keystore holds {}\n", (*saved)->Hex(), from);
    return 1;
  }
  // A wallet made before the address file existed learns its address from the password.
  if (!*saved && !fundsCover(from, need)) return 1;

  types::Transaction tx;
  tx.To = *recipient;
  tx.Value = *std::move(wei);
  tx.GasLimit = kTransferGasLimit;
  tx.GasPrice = kTransferGasPrice;
  auto hash = signAndSend(*key, std::move(tx));
  if (!hash) return 1;
  Println("Transaction sent!");
  Printf("From:    {}\n", from);
  Printf("To:      {}\n", to);
  Printf("Amount:  {} TAVIK\n", amount);
  Printf("Tx Hash: {}\n", *hash);
  if (!wait) return 0;
  // The wait can be long, so the transaction hash is pushed out first; it would otherwise sit in
  // the buffer when output goes to a file or pipe.
  std::fflush(stdout);
  return waitForReceipt(*hash, *wait);
}

// The common end of Send and sendContractTx: adds the sender, nonce and signature to a transaction
// whose other fields are set, encodes it and hands it to the node. Returns the hash as the node's
// answer gives it, made printable, or nullopt with the error printed.
std::optional<std::string> Wallet::signAndSend(const crypto::KeyPair& key, types::Transaction tx) {
  // "pending" asks the node to count the sender's waiting transactions as well, so two
  // sends in quick succession get different nonces; a node that ignores it answers as before.
  const std::string from = key.Address().Hex();
  auto count = rpc_.Call("orvane_getTransactionCount", nlohmann::json::array({from, "pending"}));
  if (!count) {
    Printf("Error getting nonce: {}\n", count.error());
    return std::nullopt;
  }
  auto nonce = ParseQuantity(*count);
  // A count too large for the nonce field is turned into an error here, so that it shares the
  // message below instead of being cut to its low 64 bits.
  if (nonce && !nonce->FitsUint64()) nonce = Fail(Error::New("nonce past 64 bits"));
  if (!nonce) {
    Printf("Error getting nonce: invalid response: {}\n", nonce.error());
    return std::nullopt;
  }
  // Sender and nonce are filled in before TxHash is taken, and the signature is stored before
  // Encode: a field changed after signing would no longer match the signed hash.
  tx.From = key.Address();
  tx.Nonce = nonce->LowUint64();
  // Hashed and encoded under the wallet's numbering of the types (chosen at start-up), which
  // is what the node expects of a wallet's transaction.
  tx.Signature = crypto::Sign(key, types::TxHash(tx));
  auto encoded = types::Encode(tx);
  if (!encoded) {
    Printf("Error encoding transaction: {}\n", encoded.error());
    return std::nullopt;
  }
  auto sent =
      rpc_.Call("orvane_sendRawTransaction", nlohmann::json::array({"0x" + HexEncode(*encoded)}));
  if (!sent) {
    Printf("Error sending: {}\n", sent.error());
    return std::nullopt;
  }
  return PrintableText(JsonValueText(*sent));
}

// Waits for the receipt and prints the outcome. It tells three cases apart: an error while asking,
// a time-out with no receipt yet, and a receipt. Only a successful receipt gives 0; a time-out
// gives 1 although the transaction was sent, so scripts must not take 1 as leave to send again.
// The ABI, which may be null, helps to decode revert data.
int Wallet::waitForReceipt(const std::string& hash, std::chrono::seconds timeout,
                           const abi::Abi* abi) {
  ReceiptWait wait;
  wait.timeout = timeout;
  // One line that counts the seconds, on a terminal only: a file or pipe gets the result.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) {
    // Called with the time waited so far, cut to whole seconds: 2500 ms shows as 2. The carriage
    // return rewrites the same line, and without the flush the unfinished line might not appear.
    wait.progress = [](std::chrono::milliseconds waited) {
      Printf("\rWaiting for the receipt... {} s", waited.count() / 1000);
      std::fflush(stdout);
    };
  }
  auto receipt = WaitForReceipt(rpc_, hash, wait);
  // Covers the progress line with 40 blanks and returns to its start. Even at 3600 s that line is
  // 33 characters, so none of it remains beside the result.
  if (terminal) Printf("\r{:40}\r", "");
  if (receipt && !*receipt) {
    // Sent is sent: the transfer may still be mined, and sending it again could pay twice.
    Printf("Still pending: no receipt within {} s.\n", timeout.count());
    Println("The transfer was sent and may still be included in a later block.");
    Printf("Tx Hash: {}\n", hash);
    Printf("Check it with: orvane-wallet tx {}\n", hash);
    return 1;
  }
  if (!receipt) {
    Printf("Error waiting for receipt: {}\n", receipt.error());
    return 1;
  }
  const ReceiptView& r = **receipt;
  if (r.Success) {
    Println("Status:   success");
  } else {
    Printf("Status:   failed{}{}\n", r.Error.empty() ? "" : ": ", r.Error);
  }
  Printf("Block:    {}\n", r.Height);
  Printf("Gas used: {}\n", r.GasUsed);
  // Shown only on success, since a failed creation leaves no contract at the address.
  if (!r.ContractAddress.empty() && r.Success) Printf("Contract address: {}\n", r.ContractAddress);
  if (!r.Success && !r.ReturnData.empty()) {
    Printf("Revert:   {}\n", abi::DecodeRevert(r.ReturnData, abi).text);
  }
  return r.Success ? 0 : 1;
}

// Shows one transaction. The view from the node decides the rest: a pending one has no receipt, so
// just the fields of the view and a fee limit are printed; for a mined one the receipt is fetched
// as well. The hash is parsed first, and its normal form is used in the calls and the output.
int Wallet::Tx(const std::string& hash) {
  auto parsed = types::HexToHash(hash);
  if (!parsed) {
    Printf("Invalid hash: {}\n", parsed.error());
    return 1;
  }
  const std::string shown = parsed->Hex();
  auto view = rpc_.Call("orvane_getTransactionByHash", nlohmann::json::array({shown}));
  if (!view && IsNotFound(view.error())) {
    Printf("Transaction {} not found\n", shown);
    return 1;
  }
  if (!view) {
    Printf("Error: {}\n", view.error());
    return 1;
  }
  if (!view->is_object()) {
    Println("Error: invalid response: the transaction is not a JSON object");
    return 1;
  }
  // A missing flag counts as not pending, which makes the receipt required below.
  const bool pending = ViewFlag(*view, "pending", false);
  std::optional<nlohmann::json> receipt;
  if (!pending) {
    auto r = rpc_.Call("orvane_getReceipt", nlohmann::json::array({shown}));
    if (!r) {
      Printf("Error: {}\n", r.error());
      return 1;
    }
    receipt = std::move(*r);
  }

  Printf("Transaction {}\n", shown);
  if (pending) {
    Println("Status:        pending (in the node's pool)");
  } else {
    if (!receipt->is_object()) {
      Println("Error: invalid response: the receipt is not a JSON object");
      return 1;
    }
    const bool success = ViewFlag(*receipt, "success", false);
    Printf("Status:        {}\n", success ? "success" : "failed");
    auto height = ViewCount(*receipt, "height");
    if (height) {
      Printf("Block:         {}\n", *height);
      auto head = rpc_.Call("orvane_blockNumber", nlohmann::json::array());
      auto headHeight = head ? ParseQuantity(*head) : Result<BigInt>(Fail(head.error()));
      // The block itself counts as the first confirmation: height 100 with the head at 105 gives
      // 105 - 100 + 1 = 6. A head below the height would wrap around in unsigned arithmetic, so
      // the line is left out then, as it is when the head cannot be read; neither case fails the
      // command.
      if (headHeight && headHeight->FitsUint64() && headHeight->LowUint64() >= *height) {
        Printf("Confirmations: {}\n", headHeight->LowUint64() - *height + 1);
      }
    }
    if (auto it = view->find("timestamp"); it != view->end() && it->is_number_integer()) {
      Printf("Time:          {}\n", UtcTime(it->get<int64_t>()));
    }
  }
  Printf("From:          {}\n", ViewText(*view, "from"));
  const std::string to = ViewText(*view, "to");
  // The zero address stands for contract creation, matching what sendContractTx puts in the To
  // field of a deployment.
  Printf("To:            {}\n", to == types::Address().Hex() ? "(contract creation)" : to);
  Printf("Amount:        {}\n", TavikText(ViewText(*view, "value")));
  const uint64_t price = ViewCount(*view, "gasPrice").value_or(0);
  // Gas used is not known before the transaction runs, so the limit times the price is given as
  // the upper bound. The product is taken in BigInt, as two 64-bit factors can exceed 64 bits.
  // Everything after this block reads the receipt, which is empty for a pending transaction.
  if (pending) {
    const uint64_t limit = ViewCount(*view, "gasLimit").value_or(0);
    Printf("Fee:           at most {} TAVIK ({} gas at {} wei)\n",
           FormatTavikExact(BigInt(limit) * BigInt(price)), limit, price);
    return 0;
  }
  const uint64_t used = ViewCount(*receipt, "gasUsed").value_or(0);
  Printf("Fee:           {} TAVIK ({} gas at {} wei)\n",
         FormatTavikExact(BigInt(used) * BigInt(price)), used, price);
  if (const std::string contract = ViewText(*receipt, "contractAddress"); !contract.empty()) {
    Printf("Contract:      {}\n", contract);
  }
  if (auto logs = receipt->find("logs");
      logs != receipt->end() && logs->is_array() && !logs->empty()) {
    Printf("Logs:          {}\n", logs->size());
  }
  if (const std::string error = ViewText(*receipt, "error"); !error.empty()) {
    Printf("Error:         {}\n", error);
  }
  return 0;
}

// Lists the newest transactions of an address, each described from that address's point of view.
// Entries that are not JSON objects are skipped.
int Wallet::History(std::optional<std::string> given) {
  auto address = addressFor(given, "history");
  if (!address) return 1;
  // Dereferenced without a check because addressFor returns either a text that already parsed or
  // the Hex() of an address. The normal form is needed since the direction of each entry below is
  // found by comparing texts, and a differently typed address would match nothing.
  const std::string lower = types::HexToAddress(*address)->Hex();
  auto list = rpc_.Call("orvane_getTransactionsByAddress",
                        nlohmann::json::array({lower, {{"limit", kHistoryLimit}}}));
  if (!list) {
    Printf("Error: {}\n", list.error());
    return 1;
  }
  if (!list->is_array()) {
    Println("Error: invalid response: the history is not a JSON list");
    return 1;
  }
  Printf("Address: {}\n", *address);
  if (list->empty()) {
    Println("No transactions.");
    return 0;
  }
  for (const auto& tx : *list) {
    if (!tx.is_object()) continue;
    const std::string from = ViewText(tx, "from");
    const std::string to = ViewText(tx, "to");
    std::string what;
    // The order of these tests matters: a creation has no real recipient and is named first, and a
    // transfer to oneself would otherwise be taken for a sent one.
    if (to == types::Address().Hex()) {
      what = "created " + ViewText(tx, "contractAddress");
    } else if (from == lower && to == lower) {
      what = "to itself";
    } else if (from == lower) {
      what = "sent to " + to;
    } else {
      what = "received from " + from;
    }
    std::string when;
    if (auto it = tx.find("timestamp"); it != tx.end() && it->is_number_integer()) {
      when = UtcTime(it->get<int64_t>());
    }
    // Here a missing success flag counts as success, the opposite of Tx, so an entry is marked
    // failed only when the node says so.
    Printf("#{:<7} {}  {} {}{}\n", ViewText(tx, "height"), when, TavikText(ViewText(tx, "value")),
           what, ViewFlag(tx, "success", true) ? "" : " (failed)");
    Printf("         {}\n", ViewText(tx, "hash"));
  }
  // Also appears when there are exactly 25 transactions, because a full list does not reveal
  // whether older ones exist.
  if (list->size() >= kHistoryLimit) Printf("(the newest {} shown)\n", kHistoryLimit);
  return 0;
}

// Prints the private key as plain hex on standard output, once the password has opened the
// keystore. Nothing is written to disk.
int Wallet::Export() {
  auto key = unlockWallet();
  if (!key) return 1;
  Printf("Address:     {}\n", key->Address().Hex());
  Printf("Private key: {}\n", HexEncode(key->PrivateKeyBytes()));
  return 0;
}

// Makes a stealth key pair, shows it and saves it in four files in the keystore's folder. The keys
// are printed before they are saved, so a disk error still leaves them on the screen. They are
// newly generated, not derived from the seed phrase, so Recover does not bring them back.
int Wallet::StealthNew() {
  // The password first: keys shown before a failed prompt would be lost.
  std::string password = passwordPair("Set a password to encrypt your stealth keys: ");
  WipeText wipe_password{password};
  if (password.empty()) return 1;

  auto keys = privacy::GenerateStealthKeyPair();
  if (!keys) {
    Printf("Error: {}\n", keys.error());
    return 1;
  }
  std::string view_priv = privacy::PrivateKeyText(keys->ViewPrivateKey);
  std::string spend_priv = privacy::PrivateKeyText(keys->SpendPrivateKey);
  WipeText wipe_view{view_priv};
  WipeText wipe_spend{spend_priv};
  std::string view_pub = privacy::PublicKeyText(keys->ViewPublicKey);
  std::string spend_pub = privacy::PublicKeyText(keys->SpendPublicKey);
  Println("Stealth wallet created!");
  Println();
  Printf("View Public Key:   {}\n", view_pub);
  Printf("Spend Public Key:  {}\n", spend_pub);
  Println();
  Printf("View Private Key:  {}\n", view_priv);
  Printf("Spend Private Key: {}\n", spend_priv);
  Println();
  Println("Share ONLY the public keys to receive private TAVIK.");
  Println("NEVER share the private keys!");

  fs::path folder = fs::path(keystore_path_).parent_path();
  auto file = [&](const char* name) { return (folder / name).string(); };
  // The order is relied on below: 0 and 1 hold the private keys and go through CreateKeystore with
  // the password, 2 and 3 hold the public keys and are written as plain text.
  const std::string paths[] = {file("stealth_view_priv"), file("stealth_spend_priv"),
                               file("stealth_view_pub"), file("stealth_spend_pub")};
  auto fail = [](const Error& err) {
    Printf("Error saving stealth keys: {}\n", err);
    return 1;
  };
  // The folder must exist before anything is kept or written in it; on a first run there may be
  // none yet. A failure in one of the later writes leaves the earlier files in place.
  if (auto err = MakePrivateFolders(folder.string())) return fail(err);
  auto suffix = KeepCopies({std::begin(paths), std::end(paths)}, UnixNow());
  if (!suffix) return fail(Wrap(suffix.error(), "keep old key files"));
  if (!suffix->empty()) Printf("Previous stealth key files kept with the suffix {}\n", *suffix);
  if (auto err = CreateKeystore(paths[0], view_priv, password)) return fail(err);
  if (auto err = CreateKeystore(paths[1], spend_priv, password)) return fail(err);
  if (auto err = WritePrivateFile(paths[2], view_pub)) return fail(err);
  if (auto err = WritePrivateFile(paths[3], spend_pub)) return fail(err);
  Println();
  Printf("Keys saved to {}\n", file("stealth_*"));
  return 0;
}

// Fixed text that needs no node, keystore or password. It states what the wallet and node do with
// stealth keys and private transactions, so it has to be revised when that behaviour changes.
int Wallet::PrivacyInfo() {
  Println("ORVANE Privacy Features");
  Println("=======================");
  Println();
  Println("  Public Transfers     — Sender, recipient and amount of every transfer are public");
  Println("  Stealth Key Pairs    — The wallet makes them (stealth-new); no transfer uses them");
  Println("  Private Transactions — The node's JSON-RPC accepts them but does not execute them");
  Println();
  Println("Transactions on ORVANE are public: anyone can see who paid whom and how much.");
  Println("The wallet offers no privacy beyond that of an address nobody links to you.");
  return 0;
}

}  // namespace orvane::wallet

namespace orvane::wallet {

namespace {

std::string HexText(std::span<const uint8_t> bytes) { return "0x" + HexEncode(bytes); }

// Reads a member holding bytes as hex text, with or without the 0x prefix. Absent, not text and
// not hex are all errors that name the member, so a malformed answer is not taken for empty data.
Result<std::vector<uint8_t>> HexMember(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_string()) {
    return Fail(Errorf("invalid response: \"{}\" is not hex text", key));
  }
  std::string_view digits = StripHexPrefix(it->get_ref<const std::string&>());
  auto bytes = HexDecode(digits);
  if (!bytes) return Fail(Wrapf(bytes.error(), "invalid response: \"{}\"", key));
  return bytes;
}

// The values a function returned, one a line, each with its name when it has one.
void PrintOutputs(const abi::Function& f, const std::vector<abi::Value>& values) {
  // Bounded by both lists, so a difference in length cannot read past the end of either.
  for (size_t i = 0; i < values.size() && i < f.outputs.size(); ++i) {
    const std::string text = abi::FormatValue(values[i]);
    if (f.outputs[i].name.empty()) {
      Printf("{}\n", text);
    } else {
      Printf("{}: {}\n", PrintableText(f.outputs[i].name), text);
    }
  }
}

}  // namespace

// Builds the call description shared by gas estimates and read-only calls. A creation has a null
// "to", and "from" is left out when the caller is unknown, which leaves the choice to the node.
nlohmann::json Wallet::callObject(const std::optional<std::string>& from, const ContractTx& ctx) {
  nlohmann::json call = {{"to", ctx.creation ? nlohmann::json() : nlohmann::json(ctx.to.Hex())},
                         {"data", HexText(ctx.data)},
                         {"value", "0x" + ctx.value.ToHex()}};
  if (from) call["from"] = *from;
  return call;
}

// Reports whether the balance covers the given wei, equality included. False also means that the
// balance could not be read; either way the reason has been printed, so callers simply stop.
bool Wallet::fundsCover(const std::string& address, const BigInt& need) {
  auto balance = balanceOf(address);
  if (!balance) {
    Printf("Error getting balance: {}\n", balance.error());
    return false;
  }
  if (need <= *balance) return true;
  // Exact figures: six decimals could show the two as equal (a whole balance sent leaves the
  // gas unpaid).
  Printf("Error: insufficient funds: have {} TAVIK, need {} TAVIK\n", FormatTavikExact(*balance),
         FormatTavikExact(need));
  Printf("                           have {} wei, need {} wei\n", balance->ToDecimal(),
         need.ToDecimal());
  return false;
}

// Sends a deployment or a contract transaction. The order is sender address, gas limit, funds,
// password, signature: a transaction that would revert or cannot be paid is refused before the
// password is asked for. The exception is a wallet without an address file, which must be unlocked
// first to learn the sender.
int Wallet::sendContractTx(const ContractTx& ctx) {
  if (FileMissing(keystore_path_)) {
    Println("No wallet found. Run 'orvane-wallet new' or 'orvane-wallet recover' first.");
    return 1;
  }
  auto saved = ReadAddressFile(AddressFilePath(keystore_path_));
  if (!saved) {
    Printf("Error: {}\n", saved.error());
    return 1;
  }
  std::optional<crypto::KeyPair> key;
  std::optional<std::string> from;
  if (*saved) {
    from = (*saved)->Hex();
  } else {
    // A wallet made before the address file existed learns its address from the password.
    key = unlockWallet();
    if (!key) return 1;
    from = key->Address().Hex();
  }

  uint64_t gas = 0;
  // A limit given by the user is taken as it is: no estimate is asked for, and neither the margin
  // nor the minimum below is applied.
  if (ctx.gas) {
    gas = *ctx.gas;
  } else {
    auto estimate = rpc_.Call("orvane_estimateGas", nlohmann::json::array({callObject(from, ctx)}));
    if (!estimate) {
      // A run that reverts: the node sends its revert data along, which says why.
      const std::string& text = estimate.error().message();
      // Looks for revert data at the end of the error text. The marker has 8 characters and the
      // closing bracket 1, hence the offsets: in "x (data 0x08c3)" the marker is at 2 and the size
      // is 15, so 15 - 2 - 9 = 4 digits are taken from position 10. The test for the bracket keeps
      // that length from going below zero. Text that is not valid hex falls through to the general
      // message.
      const size_t at = text.find("(data 0x");
      if (at != std::string::npos && text.back() == ')') {
        std::string_view hex = std::string_view(text).substr(at + 8, text.size() - at - 9);
        if (auto data = HexDecode(hex)) {
          Printf("Error: the transaction would fail: reverted: {}\n",
                 abi::DecodeRevert(*data, ctx.abi).text);
          return 1;
        }
      }
      Printf("Error estimating gas: {}\n", estimate.error());
      return 1;
    }
    auto used = ParseQuantity(*estimate);
    if (!used || !used->FitsUint64()) {
      Printf("Error estimating gas: invalid response: {}\n",
             used ? Error::New("past 64 bits") : used.error());
      return 1;
    }
    const uint64_t base = used->LowUint64();
    // Adds 20 percent, rounded down, without forming base * 20, which could pass 64 bits. For
    // 123456: 1234 * 20 = 24680 and 56 * 20 / 100 = 11, giving 148147.
    gas = base + base / 100 * kGasMarginPercent + (base % 100) * kGasMarginPercent / 100;
    // Applied after the margin: an estimate of 15000 grows to 18000 and is then raised to 21000.
    gas = std::max(gas, kMinGasLimit);
  }
  // Uses the gas limit, not the estimate, so the balance covers the most the transaction can cost.
  const BigInt need = ctx.value + BigInt(gas) * BigInt(kTransferGasPrice);
  if (!fundsCover(*from, need)) return 1;

  // The key is already there when the address had to be learned from it, which avoids a second
  // password prompt. Otherwise the unlocked key must belong to the address whose gas and funds
  // were checked above.
  if (!key) {
    key = unlockWallet();
    if (!key) return 1;
    if (key->Address().Hex() != *from) {
      Printf("Error: the address file names {} but the keystore holds {}\n", *from,
             key->Address().Hex());
      return 1;
    }
  }
  types::Transaction tx;
  tx.To = ctx.creation ? types::Address() : ctx.to;
  tx.Value = ctx.value;
  tx.GasLimit = gas;
  tx.GasPrice = kTransferGasPrice;
  tx.Data = ctx.data;
  auto hash = signAndSend(*key, std::move(tx));
  if (!hash) return 1;
  Println("Transaction sent!");
  Printf("From:      {}\n", *from);
  if (ctx.creation) {
    Println("To:        (contract creation)");
  } else {
    Printf("To:        {}\n", ctx.to.Hex());
  }
  if (ctx.value.Sign() > 0) Printf("Amount:    {} TAVIK\n", FormatTavikExact(ctx.value));
  Printf("Gas limit: {}\n", gas);
  Printf("Tx Hash:   {}\n", *hash);
  // As in Send, 0 without a wait means accepted by the node. With a wait the exit code follows the
  // receipt.
  if (!ctx.wait) return 0;
  std::fflush(stdout);
  return waitForReceipt(*hash, *ctx.wait, ctx.abi);
}

int Wallet::Deploy(const DeployArgs& args) {
  ContractTx ctx;
  ctx.creation = true;
  ctx.value = args.value;
  ctx.data = args.data;
  ctx.gas = args.gas;
  ctx.wait = args.wait;
  // Points into args without copying, so args must live until sendContractTx returns, which
  // includes the wait for the receipt. Null when the artifact has no ABI.
  ctx.abi = args.artifact.abi ? &*args.artifact.abi : nullptr;
  return sendContractTx(ctx);
}

// Unlike Deploy it sets no ABI in the context. Without data the transaction carries an empty byte
// list and is a plain transfer, but it still goes through the gas estimate unless a limit is
// given.
int Wallet::SendContract(const SendArgs& args) {
  ContractTx ctx;
  ctx.to = args.to;
  ctx.value = args.value;
  ctx.data = args.data.value_or(std::vector<uint8_t>{});
  ctx.gas = args.gas;
  ctx.wait = args.wait;
  return sendContractTx(ctx);
}

// Runs a function on the node without sending a transaction, so no password, key or fee is
// involved, and prints the decoded result. An address file that is missing or cannot be read is
// not an error here: the call then goes out without a caller.
int Wallet::Call(const CallArgs& args) {
  ContractTx ctx;
  ctx.to = args.to;
  ctx.data = args.data;
  std::optional<std::string> from;
  if (args.from) {
    from = args.from->Hex();
  } else if (auto saved = ReadAddressFile(AddressFilePath(keystore_path_)); saved && *saved) {
    // The wallet's own address as the caller, when known without a password.
    from = (*saved)->Hex();
  }
  auto result = rpc_.Call("orvane_call", nlohmann::json::array({callObject(from, ctx)}));
  if (!result) {
    Printf("Error: {}\n", result.error());
    return 1;
  }
  if (!result->is_object()) {
    Println("Error: invalid response: the call result is not a JSON object");
    return 1;
  }
  // Read before the success flag is looked at, because a failed call carries its revert reason in
  // the same member.
  auto data = HexMember(*result, "returnData");
  if (!data) {
    Printf("Error: {}\n", data.error());
    return 1;
  }
  if (!ViewFlag(*result, "success", false)) {
    const std::string error = ViewText(*result, "error");
    // Separates reverts from other failures. Return data, the plain revert message or no message
    // at all is shown as a revert; a different message without data, say "out of gas", is printed
    // as the error itself.
    if (!data->empty() || error == "execution reverted" || error.empty()) {
      Printf("Reverted: {}\n", abi::DecodeRevert(*data).text);
    } else {
      Printf("Error: {}\n", error);
    }
    return 1;
  }
  // When the signature typed did not state its outputs, there is nothing to decode by, so the raw
  // bytes are printed and the call still succeeds.
  if (!args.function.outputs_known) {
    Println(HexText(*data));
    return 0;
  }
  auto values = abi::DecodeOutputs(args.function, *data);
  if (!values) {
    Printf("Error: the return data does not decode as {}: {}\n",
           abi::ListText(args.function.outputs), values.error());
    Printf("Return data: {}\n", HexText(*data));
    return 1;
  }
  PrintOutputs(args.function, *values);
  return 0;
}

// Prints a contract's logs over an inclusive range of blocks, decoded when an event is given.
// Absent bounds are filled in from the chain's head.
int Wallet::Logs(const LogsArgs& args) {
  uint64_t head = 0;
  // The head is needed when either bound is absent or "latest"; with two plain heights the node is
  // not asked for it.
  const bool needHead = !args.from || args.from->latest || !args.to || args.to->latest;
  if (needHead) {
    auto number = rpc_.Call("orvane_blockNumber", nlohmann::json::array());
    auto height = number ? ParseQuantity(*number) : Result<BigInt>(Fail(number.error()));
    if (!height || !height->FitsUint64()) {
      Printf("Error getting the height: {}\n",
             height ? Error::New("past 64 bits") : height.error());
      return 1;
    }
    head = height->LowUint64();
  }
  const uint64_t to = args.to && !args.to->latest ? args.to->height : head;
  // Without --from, the newest blocks one query may cover.
  const uint64_t from = args.from ? (args.from->latest ? head : args.from->height)
                                  : (to >= kMaxLogRange ? to - kMaxLogRange + 1 : 0);
  if (from > to) {
    Printf("Error: --from {} is above --to {}\n", from, to);
    return 1;
  }
  nlohmann::json filter = {{"fromBlock", "0x" + BigInt(from).ToHex()},
                           {"toBlock", "0x" + BigInt(to).ToHex()},
                           {"address", args.contract.Hex()}};
  // The first topic of an ordinary event is its signature hash, so the node can filter by it. An
  // anonymous event has no such topic; all logs of the contract are then fetched and decoding is
  // tried on each.
  if (args.event && !args.event->anonymous) {
    filter["topics"] = nlohmann::json::array({args.event->Topic().Hex()});
  }
  auto logs = rpc_.Call("orvane_getLogs", nlohmann::json::array({filter}));
  if (!logs) {
    Printf("Error: {}\n", logs.error());
    return 1;
  }
  if (!logs->is_array()) {
    Println("Error: invalid response: the logs are not a JSON list");
    return 1;
  }
  Printf("Logs of {} in blocks {} to {}\n", args.contract.Hex(), from, to);
  size_t shown = 0;
  for (const auto& log : *logs) {
    if (!log.is_object()) continue;
    std::vector<types::Hash> topics;
    if (auto it = log.find("topics"); it != log.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (!t.is_string()) continue;
        if (auto h = types::HexToHash(t.get_ref<const std::string&>())) topics.push_back(*h);
      }
    }
    auto data = HexMember(log, "data");
    if (!data) {
      Printf("Error: {}\n", data.error());
      return 1;
    }
    auto block = log.find("blockNumber");
    std::string height = block != log.end() && block->is_string()
                             ? PrintableText(block->get_ref<const std::string&>())
                             : std::string("?");
    // Replaces the node's text with a decimal number when it reads as a quantity. Otherwise the
    // text stays as it came, or "?" when there was none, so an odd block number does not hide the
    // log.
    if (auto n = ParseQuantity(block != log.end() ? *block : nlohmann::json()); n) {
      height = n->ToDecimal();
    }
    std::string index = ViewText(log, "logIndex");
    if (auto n = ParseQuantity(log.value("logIndex", nlohmann::json())); n) index = n->ToDecimal();
    Printf("#{} log {} tx {}\n", height, index, ViewText(log, "transactionHash"));
    ++shown;
    if (args.event) {
      auto decoded = abi::DecodeLog(*args.event, topics, *data);
      // A log that decodes is finished here. One that does not, which is to be expected with an
      // anonymous event, gets the reason and then its raw topics and data, as when no event was
      // given.
      if (decoded) {
        Printf("  {}\n", abi::FormatLog(*decoded));
        continue;
      }
      Printf("  (does not decode as {}: {})\n", args.event->Signature(), decoded.error());
    }
    for (size_t i = 0; i < topics.size(); ++i) Printf("  topic {}: {}\n", i, topics[i].Hex());
    Printf("  data: {}\n", HexText(*data));
  }
  // Counts the logs printed, which can be fewer than the list holds, since entries that are not
  // objects are skipped.
  Printf("{} log{}\n", shown, shown == 1 ? "" : "s");
  return 0;
}

}  // namespace orvane::wallet
