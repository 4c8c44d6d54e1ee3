// Cases:
//   wallet_mnemonic_to_seed      BIP-39 seed of a 12-word phrase (PBKDF2-HMAC-SHA512, 2048 rounds)
//   wallet_scrypt_bare           the bare scrypt call the keystore makes (N 32768, r 8, p 1)
//   wallet_create_keystore       CreateKeystore: salt, scrypt, AES-256-GCM, the file written
//   wallet_open_keystore         OpenKeystore: the file read and parsed, scrypt, decryption
//   wallet_derive_key            NewHDWallet and DeriveKey(0) from a seed
//   wallet_parse_amount          "0.25" to wei, read exactly
//   wallet_format_balance        wei to "1.500000"
//   wallet_normalize_mnemonic    a 12-word phrase typed with capitals and double spaces to
//                                its BIP-39 form (NFKD, lower case, single spaces) and checked
//   wallet_cmd_balance           the whole orvane-wallet process for `balance <address>`
//                                against a loopback stand-in node (start to exit)
//   wallet_cmd_balance_own       the whole process for `balance` without an address: the
//                                address file read, no password, one call to the node
//   wallet_cmd_export            the whole process for `export`, which unlocks the keystore
//                                (compare with wallet_scrypt_bare)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/wallet/address_file.hpp"
#include "core/wallet/amount.hpp"
#include "core/wallet/files.hpp"
#include "core/wallet/hd_wallet.hpp"
#include "core/wallet/keystore.hpp"
#include "core/wallet/mnemonic.hpp"
#include "testutil/fake_rpc_node.hpp"

extern char** environ;

namespace orvane::wallet {
namespace {

namespace fs = std::filesystem;

const char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
const char kPassword[] = "benchmark password";

fs::path TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void wallet_mnemonic_to_seed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MnemonicToSeed(kPhrase, ""));
}
BENCHMARK(wallet_mnemonic_to_seed)->Unit(benchmark::kMillisecond);

void wallet_scrypt_bare(benchmark::State& state) {
  std::vector<uint8_t> salt(32, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::Scrypt(crypto::AsBytes(kPassword), salt, kScryptN, kScryptR, kScryptP, 32));
  }
}
BENCHMARK(wallet_scrypt_bare)->Unit(benchmark::kMillisecond);

void wallet_create_keystore(benchmark::State& state) {
  fs::path dir = TempFolder();
  std::string path = (dir / "keystore.json").string();
  for (auto _ : state) {
    if (auto err = CreateKeystore(path, kPhrase, kPassword)) state.SkipWithError(err.message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(wallet_create_keystore)->Unit(benchmark::kMillisecond);

void wallet_open_keystore(benchmark::State& state) {
  fs::path dir = TempFolder();
  std::string path = (dir / "keystore.json").string();
  if (auto err = CreateKeystore(path, kPhrase, kPassword)) state.SkipWithError(err.message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(OpenKeystore(path, kPassword));
  fs::remove_all(dir);
}
BENCHMARK(wallet_open_keystore)->Unit(benchmark::kMillisecond);

void wallet_derive_key(benchmark::State& state) {
  auto seed = MnemonicToSeed(kPhrase, "").value();
  for (auto _ : state) benchmark::DoNotOptimize(NewHDWallet(seed)->DeriveKey(0));
}
BENCHMARK(wallet_derive_key)->Unit(benchmark::kMicrosecond);

void wallet_parse_amount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseAmount("0.25"));
}
BENCHMARK(wallet_parse_amount);

void wallet_format_balance(benchmark::State& state) {
  BigInt wei = *BigInt::FromDecimal("1500000000000000000");
  for (auto _ : state) benchmark::DoNotOptimize(FormatTavik(wei));
}
BENCHMARK(wallet_format_balance);

void wallet_normalize_mnemonic(benchmark::State& state) {
  const std::string typed =
      "  Legal  WINNER thank year wave sausage worth useful legal winner thank\tyellow ";
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeMnemonic(typed));
}
BENCHMARK(wallet_normalize_mnemonic);

// A stand-in node answering every JSON-RPC POST with a fixed balance (1.5 TAVIK).
testutil::FakeRpcNode::Handler FixedBalance() {
  return [](const nlohmann::json&) { return testutil::FakeRpcNode::Result("0x14d1120d7b160000"); };
}

// The orvane-wallet program of this build (bin/ beside bench/), or ORVANE_WALLET_BIN.
std::string WalletProgram() {
  if (const char* bin = std::getenv("ORVANE_WALLET_BIN")) return bin;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "orvane-wallet").string();
}

// Runs the wallet program once with input on standard input; false when it did not exit 0.
bool RunWallet(const std::vector<std::string>& args, const fs::path& input,
               const std::vector<std::string>& env) {
  std::vector<std::string> argv_strings = {WalletProgram()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU seconds (user + system) used so far by the children that ended.
double ChildCpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reports the wallet processes' own CPU time per run, which a busy machine does not inflate.
void ReportChildCpu(benchmark::State& state, double before) {
  if (state.iterations() == 0) return;
  state.counters["child_cpu_ms"] =
      (ChildCpuSeconds() - before) * 1e3 / static_cast<double>(state.iterations());
}

// The process benchmarks need the program built beside them.
bool HaveWalletProgram(benchmark::State& state) {
  if (access(WalletProgram().c_str(), X_OK) == 0) return true;
  state.SkipWithError(("build orvane-wallet first: " + WalletProgram() + " not found").c_str());
  return false;
}

// Runs `balance` with args against a stand-in node, in a home folder that has_address_file
// or not.
void RunBalance(benchmark::State& state, const std::vector<std::string>& args,
                bool has_address_file) {
  if (!HaveWalletProgram(state)) return;
  testutil::FakeRpcNode node(FixedBalance());
  fs::path home = TempFolder();
  if (has_address_file) {
    auto address = types::HexToAddress("0x0000000000000000000000000000000000000001");
    Error err = MakePrivateFolders((home / ".orvane-wallet").string());
    if (!err) err = WriteAddressFile((home / ".orvane-wallet" / "address").string(), *address);
    if (err) state.SkipWithError(err.message().c_str());
  }
  fs::path input = home / "stdin";
  std::ofstream(input) << "";
  std::vector<std::string> env = {"HOME=" + home.string(), "ORVANE_RPC_URL=" + node.url()};
  double before = ChildCpuSeconds();
  for (auto _ : state) {
    if (!RunWallet(args, input, env)) {
      state.SkipWithError("balance failed");
      break;
    }
  }
  ReportChildCpu(state, before);
  fs::remove_all(home);
}

void wallet_cmd_balance(benchmark::State& state) {
  RunBalance(state, {"balance", "0x0000000000000000000000000000000000000001"}, false);
}
BENCHMARK(wallet_cmd_balance)->Unit(benchmark::kMillisecond)->UseRealTime();

void wallet_cmd_balance_own(benchmark::State& state) { RunBalance(state, {"balance"}, true); }
BENCHMARK(wallet_cmd_balance_own)->Unit(benchmark::kMillisecond)->UseRealTime();

void wallet_cmd_export(benchmark::State& state) {
  if (!HaveWalletProgram(state)) return;
  fs::path home = TempFolder();
  if (auto err = CreateKeystore((home / ".orvane-wallet" / "keystore.json").string(), kPhrase, kPassword)) {
    state.SkipWithError(err.message().c_str());
  }
  fs::path input = home / "stdin";
  std::ofstream(input) << kPassword << "\n";
  std::vector<std::string> env = {"HOME=" + home.string()};
  double before = ChildCpuSeconds();
  for (auto _ : state) {
    if (!RunWallet({"export"}, input, env)) {
      state.SkipWithError("export failed");
      break;
    }
  }
  ReportChildCpu(state, before);
  fs::remove_all(home);
}
BENCHMARK(wallet_cmd_export)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::wallet
