#include "commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/common/hex.hpp"
#include "core/crypto/secure.hpp"
#include "core/privacy/stealth.hpp"
#include "core/types/records.hpp"
#include "core/wallet/amount.hpp"
#include "core/wallet/files.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/json_text.hpp"
#include "core/wallet/keystore.hpp"
#include "core/wallet/mnemonic.hpp"

namespace orvane::wallet {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMinPasswordBytes = 8;
constexpr uint64_t kTransferGasLimit = 21000;
constexpr uint64_t kTransferGasPrice = 1;

// Every line, errors included, goes to standard output.
void Println(std::string_view text = {}) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
}

// A prompt stays on its line; it must be on the screen before the read starts.
void Prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool FileMissing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Wipes a secret text when the scope ends.
struct WipeText {
  std::string& text;
  ~WipeText() { crypto::Wipe(text); }
};

}  // namespace

std::string KeystorePath() {
  const char* home = std::getenv("HOME");
  fs::path folder = (home != nullptr && *home != '\0') ? fs::path(home) / ".orvane-wallet"
                                                       : fs::path(".orvane-wallet");
  return (folder / "keystore.json").string();
}

Wallet::Wallet(Console& console, RpcClient& rpc, std::string keystore_path)
    : console_(console), rpc_(rpc), keystore_path_(std::move(keystore_path)) {}

std::string Wallet::readPassword() { return console_.ReadPassword(); }

std::string Wallet::passwordPair() {
  Prompt("Set a password to encrypt your wallet: ");
  std::string password = readPassword();
  Println();
  Prompt("Confirm password: ");
  std::string confirm = readPassword();
  WipeText wipe_confirm{confirm};
  Println();
  if (password != confirm) {
    Println("Passwords don't match!");
    crypto::Wipe(password);
    return std::string();
  }
  if (password.size() < kMinPasswordBytes) {
    Println("Password must be at least 8 characters!");
    crypto::Wipe(password);
    return std::string();
  }
  return password;
}

bool Wallet::keepOldKeystore() {
  auto suffix = KeepCopies({keystore_path_}, UnixNow());
  if (!suffix) {
    Printf("Error saving keystore: keep old keystore: {}\n", suffix.error());
    return false;
  }
  if (!suffix->empty()) Printf("Previous keystore kept as {}{}\n", keystore_path_, *suffix);
  return true;
}

std::optional<HDWallet> Wallet::hdFromMnemonic(const std::string& mnemonic) {
  auto seed = MnemonicToSeed(mnemonic, "");
  if (!seed) {
    Printf("Error deriving seed: {}\n", seed.error());
    return std::nullopt;
  }
  auto hd = NewHDWallet(*seed);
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
  auto key = hd->DeriveKey(0);
  if (!key) {
    Printf("Error deriving key: {}\n", key.error());
    return std::nullopt;
  }
  return *key;
}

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

int Wallet::New() {
  auto mnemonic = GenerateMnemonic();
  if (!mnemonic) {
    Printf("Error: {}\n", mnemonic.error());
    return 1;
  }
  WipeText wipe_mnemonic{*mnemonic};
  Println("New ORVANE wallet created!");
  Println();
  Println("╔══════════════════════════════════════════════════════╗");
  Println("║  WRITE DOWN YOUR SEED PHRASE — THIS IS YOUR BACKUP ║");
  Println("╚══════════════════════════════════════════════════════╝");
  Println();
  int number = 1;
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

  std::string password = passwordPair();
  WipeText wipe_password{password};
  if (password.empty()) return 1;
  if (!keepOldKeystore()) return 1;
  if (auto err = CreateKeystore(keystore_path_, *mnemonic, password)) {
    Printf("Error saving keystore: {}\n", err);
    return 1;
  }
  auto key = keyFromMnemonic(*mnemonic);
  if (!key) return 1;
  Printf("Address: {}\n", key->Address().Hex());
  Printf("Keystore saved to: {}\n", keystore_path_);
  return 0;
}

int Wallet::Recover() {
  Println("Enter your 12-word seed phrase:");
  std::fflush(stdout);
  std::string phrase = TrimSpace(console_.ReadLine());
  WipeText wipe_phrase{phrase};
  if (!ValidateMnemonic(phrase)) {
    Println("Invalid seed phrase!");
    return 1;
  }
  Prompt("Set a password for the wallet: ");
  std::string password = readPassword();
  WipeText wipe_password{password};
  Println();
  if (password.size() < kMinPasswordBytes) {
    Println("Password must be at least 8 characters!");
    return 1;
  }
  if (!keepOldKeystore()) return 1;
  if (auto err = CreateKeystore(keystore_path_, phrase, password)) {
    Printf("Error saving keystore: {}\n", err);
    return 1;
  }
  auto key = keyFromMnemonic(phrase);
  if (!key) return 1;
  Println("Wallet recovered!");
  Printf("Address: {}\n", key->Address().Hex());
  Printf("Keystore saved to: {}\n", keystore_path_);
  return 0;
}

int Wallet::Balance(std::optional<std::string> given) {
  std::string address;
  if (given) {
    address = *given;
  } else {
    auto derived = deriveWalletAddress();
    if (!derived) return 1;
    if (derived->empty()) {
      Println("Usage: orvane-wallet balance <address>");
      Println("       (or create a wallet first with 'orvane-wallet new')");
      return 1;
    }
    address = *derived;
  }
  auto result = rpc_.Call("orvane_getBalance", nlohmann::json::array({address}));
  if (!result) {
    Printf("Error: {}\n", result.error());
    return 1;
  }
  if (!result->is_string()) {
    Println("Invalid response");
    return 1;
  }
  const std::string& text = result->get_ref<const std::string&>();
  BigInt wei;
  if (text.size() > 2) {
    // A balance that is not hex is refused rather than shown as some other figure.
    auto parsed = BigInt::FromHex(std::string_view(text).substr(2));
    if (!parsed) {
      Println("Invalid response");
      return 1;
    }
    wei = *std::move(parsed);
  }
  Printf("Address: {}\n", address);
  Printf("Balance: {} TAVIK\n", FormatTavik(wei));
  Printf("         {} wei\n", wei.ToDecimal());
  return 0;
}

int Wallet::Send(const std::string& to, const std::string& amount) {
  auto key = unlockWallet();
  if (!key) return 1;
  std::string from = key->Address().Hex();

  auto wei = ParseAmount(amount);
  if (!wei) {
    // Zero is allowed; below zero would only make a transaction the node must refuse.
    if (Is(wei.error(), ErrNegativeAmount) || Is(wei.error(), ErrAmountTooLarge)) {
      Printf("Invalid amount: {} ({})\n", amount, wei.error());
    } else {
      Printf("Invalid amount: {}\n", amount);
    }
    return 1;
  }

  // "pending" asks the node to count the sender's waiting transactions as well, so two
  // sends in quick succession get different nonces; a node that ignores it answers as before.
  auto count = rpc_.Call("orvane_getTransactionCount", nlohmann::json::array({from, "pending"}));
  if (!count) {
    Printf("Error getting nonce: {}\n", count.error());
    return 1;
  }
  uint64_t nonce = 0;
  if (count->is_string() && count->get_ref<const std::string&>().size() > 2) {
    auto parsed = BigInt::FromHex(std::string_view(count->get_ref<const std::string&>()).substr(2));
    if (parsed && parsed->FitsUint64()) nonce = parsed->LowUint64();
  }

  auto recipient = types::HexToAddress(to);
  if (!recipient) {
    Printf("Invalid address: {}\n", recipient.error());
    return 1;
  }

  types::Transaction tx;
  tx.From = key->Address();
  tx.To = *recipient;
  tx.Value = *std::move(wei);
  tx.Nonce = nonce;
  tx.GasLimit = kTransferGasLimit;
  tx.GasPrice = kTransferGasPrice;
  // The hash comes first: it is this process's first use of the encoding, which numbers
  // the types the way the node expects of the wallet.
  tx.Signature = crypto::Sign(*key, types::TxHash(tx));
  auto encoded = types::Encode(tx);
  if (!encoded) {
    Printf("Error encoding transaction: {}\n", encoded.error());
    return 1;
  }

  auto sent = rpc_.Call("orvane_sendRawTransaction",
                        nlohmann::json::array({"0x" + HexEncode(*encoded)}));
  if (!sent) {
    Printf("Error sending: {}\n", sent.error());
    return 1;
  }
  Println("Transaction sent!");
  Printf("From:    {}\n", from);
  Printf("To:      {}\n", to);
  Printf("Amount:  {} TAVIK\n", amount);
  Printf("Tx Hash: {}\n", JsonValueText(*sent));
  return 0;
}

int Wallet::Tx(const std::string& hash) {
  auto result = rpc_.Call("orvane_getReceipt", nlohmann::json::array({hash}));
  if (!result) {
    Printf("Error: {}\n", result.error());
    return 1;
  }
  Println(JsonIndent(*result));
  return 0;
}

int Wallet::Export() {
  auto key = unlockWallet();
  if (!key) return 1;
  Printf("Address:     {}\n", key->Address().Hex());
  Printf("Private key: {}\n", HexEncode(key->PrivateKeyBytes()));
  return 0;
}

int Wallet::StealthNew() {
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

  std::string password = passwordPair();
  WipeText wipe_password{password};
  if (password.empty()) return 1;

  fs::path folder = fs::path(keystore_path_).parent_path();
  auto file = [&](const char* name) { return (folder / name).string(); };
  const std::string paths[] = {file("stealth_view_priv"), file("stealth_spend_priv"),
                               file("stealth_view_pub"), file("stealth_spend_pub")};
  auto fail = [](const Error& err) {
    Printf("Error saving stealth keys: {}\n", err);
    return 1;
  };
  if (auto err = MakePrivateFolders(folder.string())) return fail(err);
  auto suffix = KeepCopies({std::begin(paths), std::end(paths)}, UnixNow());
  if (!suffix) return fail(Wrap(suffix.error(), "keep old key files"));
  if (!suffix->empty()) Printf("Previous stealth key files kept with the suffix {}\n", *suffix);
  if (auto err = CreateKeystore(paths[0], view_priv, password)) return fail(err);
  if (auto err = CreateKeystore(paths[1], spend_priv, password)) return fail(err);
  if (auto err = WritePrivateFile(paths[2], view_pub)) return fail(err);
  if (auto err = WritePrivateFile(paths[3], spend_pub)) return fail(err);
  Println();
  Println("Keys saved to ~/.orvane-wallet/stealth_*");
  return 0;
}

int Wallet::PrivacyInfo() {
  Println("ORVANE Privacy Features");
  Println("=======================");
  Println();
  Println("  Stealth Addresses    — One-time addresses hide the receiver");
  Println("  Ring Signatures      — Sender hidden among decoys (ring size: 5)");
  Println("  Pedersen Commitments — Transaction amounts are hidden");
  Println("  Key Images           — Double-spend protection without revealing address");
  Println("  Encrypted Amounts    — Only recipient can decrypt the amount (AES-GCM)");
  Println();
  Println("All transactions on ORVANE are private by default.");
  Println("No transparent pool. No opt-in privacy. Always anonymous.");
  return 0;
}

}  // namespace orvane::wallet
