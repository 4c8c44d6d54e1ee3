// A network of real orvane-node programs on loopback, made with "orvane-node testnet": three
// validators taking turns in one-second slots and followers that execute what they receive.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/abi/artifact.hpp"
#include "core/abi/revert.hpp"
#include "core/abi/signature.hpp"
#include "core/common/hex.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/keys.hpp"
#include "core/evm/executor.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "testutil/process.hpp"
#include "testutil/testnet.hpp"
#include "testutil/testutil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::Process;

// Bounds each single wait, not a whole test: the polling loops below take a fresh deadline from it
// for every node or receipt they wait on.
constexpr auto kTimeout = 60s;

// Runs the testnet command to its end.
testutil::ExitStatus RunTestnet(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The testutil:: qualifier is needed: an unqualified call would find this two-parameter wrapper
  // instead of the helper. A null out means the caller wants only the exit status.
  return testutil::RunTestnet(ORVANE_NODE_BIN, args, out, kTimeout);
}

// Lists folders as well as files, as paths relative to dir. Directory iteration has no fixed
// order, so the names are sorted to let two listings be compared with ==. File contents play no
// part.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each run of the command gets its own folder name under dir, except where runs are expected to be
// refused: those share a name, and the test then checks that the folder was never made.
TEST(TestnetTest, WritesGenesisAndOneFolderPerValidatorAndRefusesAFolderInUse) {
  testutil::TempDir dir;
  const auto net = dir.path() / "net";
  std::string out;
  auto status = RunTestnet({"-validators", "3", "-out", net.string(), "-period", "2"}, &out);
  ASSERT_TRUE(status.Success()) << status.String() << out;
  // The list is exact, so a file too many fails as well as one missing. Only node1 gets
  // faucet.key, which is why FaucetKey further down reads it from that folder.
  EXPECT_EQ(Entries(net), (std::vector<std::string>{
                              "genesis.json", "node1", "node1/keys", "node1/keys/faucet.key",
                              "node1/keys/validator.key", "node2", "node2/keys",
                              "node2/keys/validator.key", "node3", "node3/keys",
                              "node3/keys/validator.key"}));
  std::ifstream in(net / "genesis.json");
  const json gen = json::parse(in);
  EXPECT_EQ(gen["period"], 2);
  // Rules 1 by default, under a chain ID of its own.
  EXPECT_EQ(gen["rules"], 1);
  // The value is above 4294967295, so it also shows that the chain ID reaches the file without
  // being narrowed to 32 bits.
  EXPECT_EQ(gen["chainId"], 7734919262u);
  // Validators are recognised by their stake entry, not by the size of alloc, because alloc also
  // holds the faucet account.
  size_t staked = 0;
  for (const auto& [address, account] : gen["alloc"].items()) {
    if (account.contains("stake")) {
      ++staked;
      EXPECT_NE(out.find(address), std::string::npos) << "each validator is printed: " << out;
    }
  }
  EXPECT_EQ(staked, 3u);
  EXPECT_TRUE(gen["alloc"].contains(gen["faucet"].get<std::string>()));
  // Masking with perms::all leaves the nine read, write and execute bits. Equality with owner_all
  // (0700) means that group and others have no access to the folder that holds the validator's
  // key.
  EXPECT_EQ(std::filesystem::status(net / "node2").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A folder in use is left as it is.
  const auto before = Entries(net);
  status = RunTestnet({"-validators", "2", "-out", net.string()}, &out);
  // Code 1 is for a run refused because of what is on disk; the bad options below end with code 2.
  EXPECT_TRUE(status.exited && status.code == 1) << status.String();
  EXPECT_NE(out.find("exists and is not empty"), std::string::npos) << out;
  EXPECT_EQ(Entries(net), before);

  // Bad options are usage errors; the default period is 5 s.
  EXPECT_EQ(RunTestnet({"-validators", "0", "-out", (dir.path() / "x").string()}).code, 2);
  EXPECT_EQ(RunTestnet({"-out", (dir.path() / "x").string()}).code, 2);
  // Both refused runs above were given the path x, so its absence shows that neither got as far as
  // creating its output folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_EQ(RunTestnet({"-validators", "1", "-rules", "2", "-out", (dir.path() / "x").string()}).code, 2);
  ASSERT_TRUE(RunTestnet({"-validators", "1", "-out", (dir.path() / "y").string()}).Success());
  std::ifstream in2(dir.path() / "y" / "genesis.json");
  const json defaults = json::parse(in2);
  EXPECT_EQ(defaults["period"], 5);
  // Blocks that hold at least 20,000 transfers by default, by gas and by bytes.
  EXPECT_GE(defaults["blockGasLimit"].get<uint64_t>(), 20'000u * 21'000u);
  // At 200 bytes a transfer the floor is 4,000,000 bytes, next to 420,000,000 gas at 21,000 each.
  // Both products fit in 32-bit unsigned arithmetic.
  EXPECT_GE(defaults["blockSizeLimit"].get<uint64_t>(), 20'000u * 200u);

  // 2100000 gas is room for 100 plain transfers and lies far below the default's floor, as 65536
  // bytes does, so the values read back can only come from the options.
  ASSERT_TRUE(RunTestnet({"-validators", "1", "-out", (dir.path() / "z").string(), "-block-gas",
                          "2100000", "-block-size", "65536"})
                  .Success());
  std::ifstream in3(dir.path() / "z" / "genesis.json");
  const json chosen = json::parse(in3);
  EXPECT_EQ(chosen["blockGasLimit"], 2100000);
  EXPECT_EQ(chosen["blockSizeLimit"], 65536);
  // A block size past what a peer frame carries, or gas below one transfer's, is a usage error.
  EXPECT_EQ(RunTestnet({"-validators", "1", "-out", (dir.path() / "w").string(), "-block-size", "7798779"}).code, 2);
  // One less than the 21000 gas of a plain transfer, so this tests the edge of the accepted range.
  EXPECT_EQ(RunTestnet({"-validators", "1", "-out", (dir.path() / "w").string(), "-block-gas", "20999"}).code, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w"));
  // Rules 0 keep the default chain ID.
  ASSERT_TRUE(RunTestnet({"-validators", "1", "-rules", "0", "-out", (dir.path() / "v").string()}).Success());
  std::ifstream in4(dir.path() / "v" / "genesis.json");
  const json gen0 = json::parse(in4);
  EXPECT_EQ(gen0["rules"], 0);
  EXPECT_EQ(gen0["chainId"], 1);
}

using Member = testutil::TestnetMember;

// Gives each test a new three-validator testnet on disk. SetUp only writes the folders and
// registers the members; a test starts the nodes it needs and adds followers itself, whose data
// folders lie outside net().
class NetworkTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may rely on node1 to node3 being
  // registered. Member names equal the folder names, which ValidatorOf depends on when it searches
  // the command's output.
  void SetUp() override {
    std::string out;
    auto status = RunTestnet({"-validators", "3", "-out", net().string(), "-period", "1"}, &out);
    ASSERT_TRUE(status.Success()) << out;
    testnetOut_ = out;
    for (int i = 1; i <= 3; ++i) AddMember("node" + std::to_string(i), (net() / ("node" + std::to_string(i))).string());
  }

  std::filesystem::path net() const { return dir_.path() / "net"; }

  // Only registers the member; its process begins with Start. The tests look members up again by
  // name through M rather than hold on to the returned reference.
  Member& AddMember(const std::string& name, const std::string& dataDir) { return network_.Add(name, dataDir); }
  // An unknown name is recorded as a failure, and the first member stands in so that the calling
  // expression can still be evaluated. This needs a non-empty network, which SetUp provides.
  Member& M(const std::string& name) {
    if (Member* m = network_.Find(name)) return *m;
    ADD_FAILURE() << "no member " << name;
    return network_.members().front();
  }
  // ASSERT_OK returns from this helper only, so after a failed start the failure is recorded but
  // the calling test goes on to its next statement.
  void Start(Member& m) { ASSERT_OK(network_.Start(m, kTimeout)); }
  // Returns the whole reply, not just its result, so that tests can also look at the text of an
  // error.
  json Call(const Member& m, const std::string& method, const json& params = json::array()) {
    return network_.Call(m, method, params);
  }
  uint64_t Height(const Member& m) { return network_.Height(m); }
  // A reply without a result yields null here, because operator[] on a non-const object adds the
  // missing key as null. Callers therefore check is_object() before they compare fields.
  json Block(const Member& m, uint64_t height) {
    return Call(m, "orvane_getBlockByNumber", json::array({height}))["result"];
  }
  // Gives the balance as the hex string the node sent, or an empty string when there is no result,
  // so a polling loop can simply compare and try again.
  std::string Balance(const Member& m, const std::string& address) {
    json r = Call(m, "orvane_getBalance", json::array({address}));
    return r.contains("result") && r["result"].is_string() ? r["result"].get<std::string>() : "";
  }
  bool WaitHeight(const std::vector<std::string>& names, uint64_t height, std::chrono::seconds timeout = kTimeout) {
    return network_.WaitHeight(names, height, timeout);
  }
  // Every listed member holds the same block (hash and state root) at height.
  void ExpectSameBlock(const std::vector<std::string>& names, uint64_t height) {
    // The first name is the reference for the others, so names must not be empty. Callers wait for
    // the height on all members first; a node still behind would be reported as lacking the block.
    const json first = Block(M(names[0]), height);
    ASSERT_TRUE(first.is_object()) << names[0] << " has no block #" << height;
    for (const auto& n : names) {
      const json b = Block(M(n), height);
      ASSERT_TRUE(b.is_object()) << n << " has no block #" << height;
      EXPECT_EQ(b["hash"], first["hash"]) << n << " at #" << height;
      EXPECT_EQ(b["stateRoot"], first["stateRoot"]) << n << " at #" << height;
    }
  }
  std::string Logs() const { return network_.Logs(); }

  // The validator address the testnet command printed for a node.
  std::string ValidatorOf(const std::string& name) const {
    // The marker matches the end of the printed folder path, such as "/node2 validator ", and the
    // 42 characters after it are "0x" and 40 hex digits. The result is empty when the marker is
    // not found.
    const std::string marker = "/" + name + " validator ";
    const size_t at = testnetOut_.find(marker);
    return at == std::string::npos ? "" : testnetOut_.substr(at + marker.size(), 42);
  }

  testutil::TempDir dir_;
  testutil::TempDir followerDir_, lateDir_;
  std::string testnetOut_;
  // Must stay declared after dir_: its initializer calls net(), which reads dir_. Members are
  // destroyed in reverse order, so the network also goes before the temporary folders do.
  testutil::Testnet network_{ORVANE_NODE_BIN, net()};
};

// The network's faucet key, which the first validator's folder holds.
crypto::KeyPair FaucetKey(const std::filesystem::path& node1) {
  // Extraction with >> stops at white space, so a newline at the end of the key file does not get
  // into the digits.
  std::ifstream in(node1 / "keys" / "faucet.key");
  std::string hex;
  in >> hex;
  auto priv = HexDecode(hex);
  EXPECT_TRUE(priv.has_value());
  auto key = crypto::KeyPairFromPrivateKey(*priv);
  EXPECT_TRUE(key.has_value());
  return *key;
}

// A signed transfer from the network's faucet.
std::string FaucetTransfer(const std::filesystem::path& node1, const types::Address& to, uint64_t value) {
  const crypto::KeyPair key = FaucetKey(node1);
  types::Transaction tx;
  tx.From = key.Address();
  tx.To = to;
  tx.Value = BigInt(value);
  // Nonce 0 makes this the faucet account's first transaction, so the helper serves for one
  // transfer on a chain where that account has sent nothing.
  tx.Nonce = 0;
  tx.GasLimit = 21000;
  tx.GasPrice = 1;
  // Signing comes last because the signature covers the hash of the transaction; a field changed
  // afterwards would no longer match it.
  tx.Signature = crypto::Sign(key, types::TxHash(tx));
  return "0x" + HexEncode(*types::Encode(tx));
}

TEST_F(NetworkTest, ValidatorsTakeTurnsAndFollowersExecuteEveryBlock) {
  for (const char* n : {"node1", "node2", "node3"}) Start(M(n));
  AddMember("follower", followerDir_.str());
  Start(M("follower"));
  const std::vector<std::string> all = {"node1", "node2", "node3", "follower"};
  // Six blocks amount to two turns for each of the three validators when no slot is missed.
  ASSERT_TRUE(WaitHeight(all, 6)) << Logs();

  // Each validator proposes in its turn; the follower makes nothing and runs no faucet.
  for (const char* n : {"node1", "node2", "node3"}) {
    EXPECT_TRUE(M(n).proc->WaitForStderr(" mined", kTimeout)) << n << "\n" << Logs();
  }
  EXPECT_EQ(M("follower").proc->Stderr().find(" mined"), std::string::npos);
  EXPECT_NE(M("follower").proc->Stderr().find("this node is a follower"), std::string::npos);
  // A follower says it follows; only validators say they mine.
  EXPECT_NE(M("follower").proc->Stderr().find("ORVANE node running. Following the chain..."),
            std::string::npos);
  EXPECT_EQ(M("follower").proc->Stderr().find("Mining blocks"), std::string::npos);
  EXPECT_NE(M("node1").proc->Stderr().find("ORVANE node running. Mining blocks every 1s..."),
            std::string::npos);
  EXPECT_NE(Call(M("follower"), "orvane_faucet", json::array({"0x" + std::string(40, '1')})).dump().find("faucet not configured"),
            std::string::npos);

  // A transfer sent to the follower reaches the proposers and runs everywhere.
  // Not 0x…07: under the testnet's rules 1 the low addresses are precompiles, and 0x07 is one
  // that is absent, so a transfer to it fails.
  const types::Address to = *types::HexToAddress("0x" + std::string(37, '0') + "777");
  json sent = Call(M("follower"), "orvane_sendRawTransaction", json::array({FaucetTransfer(net() / "node1", to, 12345)}));
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  for (const auto& n : all) {
    // 12345 is 0x3039 (3 * 4096 + 57). Nodes execute the block at different moments, so each is
    // polled on its own, and the exact match also shows that the address started with nothing.
    std::string balance;
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
         std::chrono::steady_clock::now() < deadline && balance != "0x3039"; std::this_thread::sleep_for(200ms)) {
      balance = Balance(M(n), to.Hex());
    }
    EXPECT_EQ(balance, "0x3039") << n << "\n" << Logs();
  }
  // The follower already shows the new balance, so its height takes in the block with the
  // transfer. The others must reach that height before every block up to it is compared.
  const uint64_t h = Height(M("follower"));
  ASSERT_TRUE(WaitHeight(all, h));
  for (uint64_t i = 1; i <= h; ++i) ExpectSameBlock(all, i);
  // Every node, the follower too, finds the transfer by its hash and in the recipient's history.
  for (const auto& n : all) {
    json tx = Call(M(n), "orvane_getTransactionByHash", json::array({sent["result"]}));
    EXPECT_EQ(tx["result"]["pending"], false) << n << ": " << tx.dump();
    json history = Call(M(n), "orvane_getTransactionsByAddress", json::array({to.Hex()}));
    // The recipient is an address used for nothing else, so exactly one entry is expected; two
    // would mean that the transfer was indexed twice.
    ASSERT_EQ(history["result"].size(), 1u) << n << ": " << history.dump();
    EXPECT_EQ(history["result"][0]["hash"], sent["result"]) << n;
  }

  // A killed validator's slots stay empty while the chain goes on.
  ASSERT_OK(M("node2").proc->Signal(SIGKILL));
  (void)M("node2").proc->Wait(kTimeout);
  // SIGKILL cannot be caught, so node2 had no chance to shut down in order, and its restart below
  // works from whatever had reached the disk.
  M("node2").proc.reset();
  const uint64_t killedAt = Height(M("node1"));
  ASSERT_TRUE(WaitHeight({"node1", "node3", "follower"}, killedAt + 4)) << Logs();
  // Without this check an address that was not found would come back empty, differ from every
  // block's validator, and let the loop below pass without testing anything.
  ASSERT_EQ(ValidatorOf("node2").size(), 42u) << testnetOut_;
  for (uint64_t i = killedAt + 1; i <= killedAt + 4; ++i) {
    EXPECT_NE(Block(M("node1"), i)["validator"], ValidatorOf("node2")) << "#" << i;
  }
  // Three of its slots later it is shown offline, the others online; stakes are exact.
  std::map<std::string, bool> online;
  // Each round overwrites the flags, so the checks after the loop see the latest reply, either the
  // one that showed node2 offline or the last before the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
    json validators = Call(M("follower"), "orvane_getValidators");
    ASSERT_TRUE(validators["result"].is_array()) << validators.dump();
    for (const auto& v : validators["result"]) {
      online[v["address"].get<std::string>()] = v["online"].get<bool>();
      EXPECT_TRUE(v["stake"].is_number_unsigned()) << validators.dump();
      // 10^19 is above the largest signed 64-bit integer (about 9.22 * 10^18) but fits in an
      // unsigned one. Comparing the dumped digits shows that the number was not rounded through a
      // floating-point value on the way.
      EXPECT_EQ(v["stake"].dump(), "10000000000000000000") << validators.dump();
    }
    if (!online[ValidatorOf("node2")]) break;
  }
  EXPECT_FALSE(online[ValidatorOf("node2")]);
  EXPECT_TRUE(online[ValidatorOf("node1")]);
  EXPECT_TRUE(online[ValidatorOf("node3")]);

  // Restarted, it catches up from its peers and proposes again.
  Start(M("node2"));
  // The chain keeps growing while node2 catches up, so the target is fixed once, at node1's height
  // after the restart.
  const uint64_t back = Height(M("node1"));
  ASSERT_TRUE(WaitHeight({"node2"}, back)) << Logs();
  // The earlier process object was dropped after the kill, so this output belongs to the restarted
  // node and shows a block made since then.
  EXPECT_TRUE(M("node2").proc->WaitForStderr(" mined", kTimeout)) << Logs();

  // A follower started late catches up and holds the same state.
  AddMember("late", lateDir_.str());
  // Its data folder starts empty, so it has to obtain and execute the whole chain, including the
  // transfer made long before it joined.
  Start(M("late"));
  const uint64_t now = Height(M("node1"));
  ASSERT_TRUE(WaitHeight({"node1", "node2", "node3", "follower", "late"}, now)) << Logs();
  ExpectSameBlock({"node1", "node2", "node3", "follower", "late"}, now);
  EXPECT_EQ(Balance(M("late"), to.Hex()), "0x3039");
}

// --- Contracts on a network of rules 1 ---


std::vector<uint8_t> ContractData(const std::string& file, std::vector<abi::Value> args = {}) {
  // Builds the data of a deployment from a contract artifact and its constructor arguments. The
  // same bytes serve as a transaction's data and as the init code from which a CREATE2 address is
  // derived.
  auto a = abi::LoadArtifact((testutil::TestDataDir() / "contracts" / file).string());
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  auto data = abi::DeployData(*a, args);
  EXPECT_TRUE(data.has_value());
  return data.value_or(std::vector<uint8_t>{});
}

// Encodes a call from the text of a signature, so no artifact is needed; args must match the
// parameter types in number and order.
std::vector<uint8_t> CallData(std::string_view signature, std::vector<abi::Value> args = {}) {
  auto f = abi::ParseFunctionSignature(signature);
  EXPECT_TRUE(f.has_value());
  auto data = abi::EncodeCall(*f, args);
  EXPECT_TRUE(data.has_value());
  return data.value_or(std::vector<uint8_t>{});
}

// "0x" and the 64 hex digits of a 32-byte word holding v or an address.
std::string WordHex(uint64_t v) {
  std::vector<uint8_t> w(32, 0);
  // Writes v big-endian at the end of the word, lowest byte in w[31]. For 250 that byte is fa and
  // the other 31 stay zero, giving 62 zeros and then "fa".
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return "0x" + HexEncode(w);
}
// An address is 40 hex digits, so 24 zeros in front make up the 64 digits of a word; substr(2)
// drops the address's own "0x".
std::string WordHex(const types::Address& a) { return "0x" + std::string(24, '0') + a.Hex().substr(2); }

// An event's first topic is the Keccak-256 hash of its signature, so the text must be in canonical
// form: types only, without spaces or parameter names.
std::string TopicOf(std::string_view event) {
  const auto d = crypto::Keccak256Digest({reinterpret_cast<const uint8_t*>(event.data()), event.size()});
  return "0x" + HexEncode(d);
}

TEST_F(NetworkTest, ContractsRunAlikeOnEveryNodeAndAfterARestart) {
  for (const char* n : {"node1", "node2", "node3"}) Start(M(n));
  AddMember("follower", followerDir_.str());
  Start(M("follower"));
  const std::vector<std::string> all = {"node1", "node2", "node3", "follower"};
  ASSERT_TRUE(WaitHeight(all, 1)) << Logs();

  const crypto::KeyPair key = FaucetKey(net() / "node1");
  const types::Address me = key.Address();
  const types::Address bob = *types::HexToAddress("0x" + std::string(38, '0') + "b0");
  uint64_t nonce = 0;
  // Signs and sends through the follower; the hash.
  auto send = [&](const types::Address& to, std::vector<uint8_t> data) {
    types::Transaction tx;
    tx.From = me;
    tx.To = to;
    tx.Value = BigInt(0);
    // Every call uses up a nonce, and the contract addresses below are computed from fixed nonces,
    // so adding or moving a send before the deployments changes them.
    tx.Nonce = nonce++;
    tx.GasLimit = 3'000'000;
    tx.GasPrice = 1;
    tx.Data = std::move(data);
    tx.Signature = crypto::Sign(key, types::TxHash(tx));
    json sent = Call(M("follower"), "orvane_sendRawTransaction",
                     json::array({"0x" + HexEncode(*types::Encode(tx))}));
    EXPECT_TRUE(sent.contains("result")) << sent.dump();
    return sent.value("result", std::string());
  };
  // The receipt of hash on node m, once it has one.
  auto receipt = [&](const std::string& node, const std::string& hash) {
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      // There is no receipt until the node has executed the block, so anything but an object means
      // try again. After the deadline the failure is recorded and the caller gets null.
      json r = Call(M(node), "orvane_getReceipt", json::array({hash}));
      if (r.contains("result") && r["result"].is_object()) return r["result"];
    }
    ADD_FAILURE() << node << " has no receipt " << hash << "\n" << Logs();
    return json();
  };

  // A created contract's address follows from the sender and its nonce. The numbers 0 to 3 must
  // therefore match the order of the four deployments below, which are the first transactions of
  // this account.
  const types::Address counter = evm::CreateAddress(me, 0);
  const types::Address token = evm::CreateAddress(me, 1);
  const types::Address factory = evm::CreateAddress(me, 2);
  const types::Address reverter = evm::CreateAddress(me, 3);
  std::vector<uint8_t> salt(32, 0);
  // The last byte of the big-endian word, so the salt equals the Uint256(7) used for the address
  // below.
  salt[31] = 7;
  // A CREATE2 address depends on the deployer, the salt and the init code, constructor argument
  // included. The salt 7 and the argument 9 must be the same in the deploy call below, or child
  // names an address without code.
  const types::Address child = evm::Create2Address(
      factory, evm::Uint256(7), ContractData("Child.json", {abi::Value::Uint(BigInt(9))}));

  // An empty recipient makes the transaction a deployment.
  const std::string deployCounter = send({}, ContractData("Counter.json"));
  const std::string deployToken = send({}, ContractData("Token.json", {abi::Value::String("Test"), abi::Value::String("TT"),
                                                                      abi::Value::Uint(BigInt(1000))}));
  const std::string deployFactory = send({}, ContractData("Factory.json"));
  const std::string deployReverter = send({}, ContractData("Reverter.json"));
  send(counter, CallData("increment()"));
  send(counter, CallData("increment()"));
  // Reading through a transaction puts the return value into a receipt, where every node can be
  // compared. Nonce order makes it run after both increments, hence the expected 2.
  const std::string readCounter = send(counter, CallData("number()"));
  const std::string transfer =
      send(token, CallData("transfer(address,uint256)", {abi::Value::Addr(bob), abi::Value::Uint(BigInt(250))}));
  const std::string readBob = send(token, CallData("balanceOf(address)", {abi::Value::Addr(bob)}));
  const std::string makeChild = send(
      factory, CallData("deploy(bytes32,uint256)", {abi::Value::FixedBytes(salt), abi::Value::Uint(BigInt(9))}));
  const std::string addToChild =
      send(factory, CallData("addToChild(address,uint256)", {abi::Value::Addr(child), abi::Value::Uint(BigInt(5))}));
  const std::string revert = send(reverter, CallData("failWithReason()"));

  // Every node holds the same receipts: addresses, return data, logs, revert data.
  for (const auto& n : all) {
    SCOPED_TRACE(n);
    // This transaction has the highest nonce so far, so once a node holds its receipt all the
    // earlier ones have been executed there as well.
    const json last = receipt(n, revert);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["success"], false);
    EXPECT_EQ(last["error"], "execution reverted");
    auto data = HexDecode(last["returnData"].get<std::string>().substr(2));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(abi::DecodeRevert(*data).reason, "something went wrong");

    EXPECT_EQ(receipt(n, deployCounter)["contractAddress"], counter.Hex());
    EXPECT_EQ(receipt(n, deployToken)["contractAddress"], token.Hex());
    EXPECT_EQ(receipt(n, deployFactory)["contractAddress"], factory.Hex());
    EXPECT_EQ(receipt(n, deployReverter)["contractAddress"], reverter.Hex());
    EXPECT_EQ(receipt(n, readCounter)["returnData"], WordHex(2));
    const json moved = receipt(n, transfer);
    EXPECT_EQ(moved["success"], true) << moved.dump();
    ASSERT_EQ(moved["logs"].size(), 1u) << moved.dump();
    EXPECT_EQ(moved["logs"][0]["address"], token.Hex());
    // The two indexed addresses follow the signature hash as topics, each padded to a word; the
    // amount is not indexed and is found in the log's data.
    EXPECT_EQ(moved["logs"][0]["topics"], json::array({TopicOf("Transfer(address,address,uint256)"),
                                                       WordHex(me), WordHex(bob)}));
    EXPECT_EQ(moved["logs"][0]["data"], WordHex(250));
    EXPECT_EQ(receipt(n, readBob)["returnData"], WordHex(250));
    EXPECT_EQ(receipt(n, makeChild)["returnData"], WordHex(child));
    // The child was built with 9 and had 5 added, so the call returns 14.
    EXPECT_EQ(receipt(n, addToChild)["returnData"], WordHex(14));
    json code = Call(M(n), "orvane_getCode", json::array({child.Hex()}));
    // An address without code would give just "0x", two characters.
    EXPECT_GT(code.value("result", std::string()).size(), 2u) << code.dump();
  }
  uint64_t h = Height(M("node1"));
  ASSERT_TRUE(WaitHeight(all, h)) << Logs();
  for (uint64_t i = 1; i <= h; ++i) ExpectSameBlock(all, i);

  // A validator stopped and started again resumes with the contracts' storage.
  ASSERT_OK(M("node3").proc->Signal(SIGINT));
  ASSERT_TRUE(M("node3").proc->Wait(kTimeout).has_value());
  M("node3").proc.reset();
  Start(M("node3"));
  // The counter stood at 2, so node3 can answer 3 only if its stored state came through the
  // restart; a lost slot would also give it a different state root in the comparison below.
  send(counter, CallData("increment()"));
  const std::string again = send(counter, CallData("number()"));
  for (const auto& n : all) EXPECT_EQ(receipt(n, again)["returnData"], WordHex(3)) << n;
  h = Height(M("node1"));
  ASSERT_TRUE(WaitHeight(all, h)) << Logs();
  for (uint64_t i = 1; i <= h; ++i) ExpectSameBlock(all, i);
}

TEST_F(NetworkTest, AFolderOfAnotherChainIsRefused) {
  // node1's folder holds the chain of this genesis; another testnet's genesis is not it.
  testutil::TempDir other;
  ASSERT_TRUE(RunTestnet({"-validators", "1", "-out", (other.path() / "net").string(), "-period", "1"}).Success());
  Start(M("node1"));
  // The first run only has to write this genesis into the folder. It must have ended before
  // another process is started on the same data.
  ASSERT_OK(M("node1").proc->Signal(SIGINT));
  ASSERT_TRUE(M("node1").proc->Wait(kTimeout).has_value());
  // Started directly instead of through the fixture's Start, because this process gets a different
  // genesis and is expected to exit rather than come up.
  auto p = Process::Start(ORVANE_NODE_BIN, {"-genesis", (other.path() / "net" / "genesis.json").string(), "-datadir",
                                            M("node1").dataDir, "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0", "-web", ""});
  ASSERT_TRUE(p.has_value());
  auto status = (*p)->Wait(kTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 1) << status->String();
  EXPECT_NE((*p)->Stderr().find("the data folder holds the chain of genesis"), std::string::npos) << (*p)->Stderr();
  // A genesis of other rules is refused for its rules.
  ASSERT_TRUE(RunTestnet({"-validators", "1", "-out", (other.path() / "net0").string(), "-rules", "0"}).Success());
  p = Process::Start(ORVANE_NODE_BIN, {"-genesis", (other.path() / "net0" / "genesis.json").string(), "-datadir",
                                       M("node1").dataDir, "-listen", "127.0.0.1:0", "-rpc", "127.0.0.1:0", "-web", ""});
  ASSERT_TRUE(p.has_value());
  status = (*p)->Wait(kTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 1) << status->String();
  // net0 is a different testnet as well as one of other rules, so this also shows that the
  // difference in rules is what gets reported.
  EXPECT_NE((*p)->Stderr().find("Failed to create blockchain: the data folder holds a chain of rules 1, not rules 0"),
            std::string::npos)
      << (*p)->Stderr();
  M("node1").proc.reset();
}

}  // namespace
}  // namespace orvane
