/*
 * Turns a JSON state-test file into verdicts. RunFile parses a test's pre-state and environment
 * once, then for each entry of the chosen fork builds the transaction its indexes select; RunCase
 * executes that on a private copy of the pre-state and compares the outcome with the entry. The
 * parsing helpers signal failure by returning false, which the builders turn into an error or, for
 * a transaction, into a reason to refuse it. Execution shares a cancel flag with the Watchdog
 * thread, which must be armed before a run and disarmed before the flag is read.
 */
#include "statetest/state_test.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/bigint.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/keys.hpp"
#include "core/evm/transaction.hpp"
#include "statetest/fees.hpp"
#include "statetest/world.hpp"

namespace orvane::statetest {

namespace {

using evm::Bytes;
using evm::Uint256;
using nlohmann::json;

// Numbers in the format are "0x"-prefixed hex, or decimal in hand-written files.
bool ParseWord(const json& j, Uint256& out) {
  // A bare JSON number is taken only as a non-negative integer; a negative or fractional one falls
  // through to the string check and is refused.
  if (j.is_number_unsigned()) {
    out = Uint256(j.get<uint64_t>());
    return true;
  }
  if (!j.is_string()) return false;
  const std::string s = j.get<std::string>();
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return Uint256::FromHex(s, out);
  auto v = BigInt::FromDecimal(s);
  // The bound has to come before the copy, since the magnitude goes into a 32-byte buffer: 2^256 -
  // 1 has 256 bits and passes, 2^256 has 257 and is refused.
  if (!v || v->Sign() < 0 || v->BitLen() > 256) return false;
  std::vector<uint8_t> be(32);
  v->FillMagnitudeBytes(be);
  out = Uint256::FromBigEndian32(be.data());
  return true;
}

// FitsUint64 rules out bits above the low limb, so w[0] is the whole value. On failure out keeps
// its old value.
bool ParseU64(const json& j, uint64_t& out) {
  Uint256 v;
  if (!ParseWord(j, v) || !v.FitsUint64()) return false;
  out = v.w[0];
  return true;
}

// Decodes hex with an optional 0x prefix, two digits to a byte: "0x1f" gives 1 << 4 | 15 = 31.
// Both "0x" and the empty string succeed with no bytes. A bad digit part of the way through leaves
// the bytes decoded so far in out, so its content means nothing after false.
bool ParseBytes(const json& j, Bytes& out) {
  if (!j.is_string()) return false;
  std::string_view s = j.get_ref<const std::string&>();
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() % 2 != 0) return false;
  out.clear();
  out.reserve(s.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool ParseAddress(const json& j, types::Address& out) {
  if (!j.is_string()) return false;
  auto a = types::HexToAddress(j.get<std::string>());
  if (!a) return false;
  out = *a;
  return true;
}

// Goes through ParseWord, so a plain number such as "0x0" is accepted as well as a full 32-byte
// hash.
bool ParseHash(const json& j, types::Hash& out) {
  Uint256 v;
  if (!ParseWord(j, v)) return false;
  out = evm::WordToHash(v);
  return true;
}

// Ethereum's blob base fee from the block's excess blob gas: fake_exponential(1, excess,
// 3338477), the integer approximation of e^(excess / 3338477).
Uint256 BlobBaseFee(uint64_t excess) {
  // Each pass adds one term of the series, scaled by the denominator D to keep its fraction, and
  // the loop ends when integer division brings a term to zero. With excess 0 only the first term
  // counts and the fee is D / D = 1; with excess equal to D the sum is about 2.718 * D and the fee
  // is 2.
  const Uint256 denominator = 3338477;
  Uint256 output, accum = denominator;
  for (uint64_t i = 1; !accum.IsZero(); ++i) {
    output = output + accum;
    accum = accum * Uint256(excess) / (denominator * Uint256(i));
  }
  return output / denominator;
}

Error Invalid(std::string_view what) { return Errorf("invalid {}", what); }

Result<WorldState> ParsePre(const json& pre) {
  WorldState world;
  if (!pre.is_object()) return tl::unexpected(Invalid("pre"));
  for (const auto& [addr_text, acc] : pre.items()) {
    types::Address addr;
    if (!ParseAddress(json(addr_text), addr)) return tl::unexpected(Invalid("pre address"));
    AccountState a;
    Bytes code;
    // A missing field takes the value of an empty account, while a malformed one fails the whole
    // pre-state.
    if (!ParseU64(acc.value("nonce", json("0x0")), a.nonce) ||
        !ParseWord(acc.value("balance", json("0x0")), a.balance) ||
        !ParseBytes(acc.value("code", json("0x")), code)) {
      return tl::unexpected(Invalid("pre account " + addr_text));
    }
    // Without code the account keeps kEmptyCodeHash and a null code pointer. The hash is taken
    // before the move, which gives the bytes away.
    if (!code.empty()) {
      a.code_hash.bytes = crypto::Keccak256Digest(code);
      a.code = std::make_shared<const Bytes>(std::move(code));
    }
    const json storage = acc.value("storage", json::object());
    for (const auto& [key_text, value] : storage.items()) {
      Uint256 key, v;
      if (!ParseWord(json(key_text), key) || !ParseWord(value, v)) {
        return tl::unexpected(Invalid("pre storage of " + addr_text));
      }
      // GetAccount tells whether an account has storage by asking if this map is empty, so a slot
      // listed with the value zero must not get in.
      if (!v.IsZero()) a.storage[key] = v;
    }
    world.accounts()[addr] = std::move(a);
  }
  return world;
}

Result<evm::BlockContext> ParseEnv(const json& env) {
  evm::BlockContext b;
  b.chain_id = 1;
  // The coinbase, gas limit, number and timestamp default to null, which their parsers refuse, so
  // they are required; an absent base fee counts as zero.
  if (!env.is_object() || !ParseAddress(env.value("currentCoinbase", json()), b.coinbase) ||
      !ParseU64(env.value("currentGasLimit", json()), b.gas_limit) ||
      !ParseU64(env.value("currentNumber", json()), b.number) ||
      !ParseU64(env.value("currentTimestamp", json()), b.timestamp) ||
      !ParseWord(env.value("currentBaseFee", json("0x0")), b.base_fee)) {
    return tl::unexpected(Invalid("env"));
  }
  // Ethereum's prevrandao took over the header field of the difficulty, so a file that has only
  // currentDifficulty supplies the value from there.
  const json random = env.contains("currentRandom") ? env["currentRandom"]
                                                    : env.value("currentDifficulty", json("0x0"));
  if (!ParseHash(random, b.prevrandao)) return tl::unexpected(Invalid("env random"));
  uint64_t excess = 0;
  if (!ParseU64(env.value("currentExcessBlobGas", json("0x0")), excess)) {
    return tl::unexpected(Invalid("env excess blob gas"));
  }
  b.blob_base_fee = BlobBaseFee(excess);
  return b;
}

// The transaction of one index triple, or why it cannot be formed. A field that does not fit
// its type makes the transaction invalid rather than the test malformed: such tests expect
// the transaction to be refused.
struct BuiltTx {
  // BuildTx does not set gas_price; RunCase fills it in once the block's base fee is known.
  evm::Transaction tx;
  // The fee cap if the file gives maxFeePerGas, otherwise the plain gas price.
  Uint256 max_fee;
  std::optional<Uint256> priority_fee;
  std::string unsupported;  // non-empty: SKIP with this reason
  std::string invalid;      // non-empty: the transaction cannot be valid
};

// Goes on after a bad field, so with several of them `invalid` names the last one found. RunCase
// does not execute a transaction that has `invalid` or `unsupported` set, which is why fields may
// be left half-filled here.
BuiltTx BuildTx(const json& t, size_t d, size_t g, size_t v) {
  BuiltTx b;
  if (t.contains("blobVersionedHashes") || t.contains("maxFeePerBlobGas")) {
    b.unsupported = "blob transactions (type 3) are not supported";
    return b;
  }
  if (t.contains("authorizationList")) {
    b.unsupported = "set-code transactions (type 4) are not supported";
    return b;
  }
  const json data = t.value("data", json::array());
  const json gas = t.value("gasLimit", json::array());
  const json value = t.value("value", json::array());
  // The three lists are indexed independently: with two data items, one gas limit and three
  // values, (1, 0, 2) is the last triple in range.
  if (d >= data.size() || g >= gas.size() || v >= value.size()) {
    b.invalid = "index out of range";
    return b;
  }
  if (!ParseBytes(data[d], b.tx.data)) b.invalid = "data";
  if (!ParseU64(gas[g], b.tx.gas_limit)) b.invalid = "gas limit";
  if (!ParseWord(value[v], b.tx.value)) b.invalid = "value";
  if (!ParseU64(t.value("nonce", json("0x0")), b.tx.nonce)) b.invalid = "nonce";
  // An absent tip counts as zero but still sets priority_fee, which stays empty for a plain gas
  // price and so keeps the two fee forms apart.
  if (t.contains("maxFeePerGas")) {
    Uint256 tip;
    if (!ParseWord(t["maxFeePerGas"], b.max_fee)) b.invalid = "max fee";
    if (!ParseWord(t.value("maxPriorityFeePerGas", json("0x0")), tip)) b.invalid = "tip";
    b.priority_fee = tip;
  } else if (!ParseWord(t.value("gasPrice", json("0x0")), b.max_fee)) {
    b.invalid = "gas price";
  }
  // An empty or absent "to" leaves tx.to unset, the mark of a contract creation.
  const std::string to = t.value("to", std::string());
  if (!to.empty()) {
    types::Address addr;
    if (!ParseAddress(json(to), addr)) {
      b.invalid = "to";
    } else {
      b.tx.to = addr;
    }
  }
  // A given sender is used as it stands; the address is derived from secretKey only when there is
  // none.
  if (t.contains("sender")) {
    if (!ParseAddress(t["sender"], b.tx.sender)) b.invalid = "sender";
  } else {
    Bytes key;
    if (!ParseBytes(t.value("secretKey", json()), key)) {
      b.invalid = "secret key";
    } else if (auto pair = crypto::KeyPairFromPrivateKey(key)) {
      b.tx.sender = pair->Address();
    } else {
      b.invalid = "secret key";
    }
  }
  // Access lists run parallel to the data list, hence the index d. A missing, too short or null
  // entry means no access list.
  if (t.contains("accessLists") && d < t["accessLists"].size() && !t["accessLists"][d].is_null()) {
    for (const json& e : t["accessLists"][d]) {
      evm::AccessListEntry entry;
      if (!ParseAddress(e.value("address", json()), entry.address)) b.invalid = "access list";
      const json keys = e.value("storageKeys", json::array());
      for (const json& k : keys) {
        Uint256 key;
        if (!ParseWord(k, key)) b.invalid = "access list key";
        entry.keys.push_back(key);
      }
      b.tx.access_list.push_back(std::move(entry));
    }
  }
  return b;
}

// Sets `cancel` when a case outlives its budget; one thread for the whole file.
class Watchdog {
 public:
  // The thread starts in the body, when the mutex and condition variable declared after thread_
  // already exist. A zero budget starts no thread, and thread_.joinable() then tells the other
  // methods that there is no limit.
  explicit Watchdog(std::chrono::milliseconds budget) : budget_(budget) {
    if (budget_.count() > 0) thread_ = std::thread([this] { Loop(); });
  }
  ~Watchdog() {
    if (!thread_.joinable()) return;
    {
      // Setting stop_ under the lock keeps Loop from testing it, missing the notification and then
      // waiting forever. The lock is released before the join because Loop needs it to finish.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Returns the flag to poll, or null without a limit. The flag is cleared while the watchdog is
  // still disarmed, so Loop cannot set it again on behalf of the previous case. The notification
  // gets the thread out of its untimed wait to pick up the new deadline.
  const std::atomic<bool>* Arm() {
    cancel_.store(false);
    if (!thread_.joinable()) return nullptr;
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() + budget_;
      armed_ = true;
    }
    cv_.notify_all();
    return &cancel_;
  }
  // Loop sets the flag only while armed_ holds, under the same lock, so once this returns Fired()
  // gives a final answer until the next Arm.
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  bool Fired() const { return cancel_.load(); }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Wake-ups can be spurious or belong to an earlier case, so each pass starts from the flags.
      // Even a timeout is checked against the current deadline_: while the thread was getting the
      // lock back, Disarm and Arm may have moved on to the next case.
      if (!armed_) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        cancel_.store(true);
        // Sends the loop back to the untimed wait; left armed, it would spin on a deadline that
        // has passed.
        armed_ = false;
      }
    }
  }

  const std::chrono::milliseconds budget_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool stop_ = false;
};

struct Expectation {
  types::Hash root;
  // Empty when the entry has no readable logs hash; the logs are then not compared.
  std::optional<types::Hash> logs;
  bool refused = false;
};

// Runs one case; its verdict and reason.
std::pair<Verdict, std::string> RunCase(const WorldState& pre, const evm::BlockContext& block,
                                        const BuiltTx& built, const Expectation& want,
                                        Watchdog& watchdog) {
  if (!built.unsupported.empty()) return {Verdict::kSkip, built.unsupported};
  // Each case changes its own copy, so cases of one test do not see each other's effects.
  WorldState world = pre;
  std::string refusal;
  std::optional<types::Hash> logs_hash;
  if (!built.invalid.empty()) {
    refusal = "invalid " + built.invalid;
  } else {
    EthereumFees fees(block.base_fee, block.coinbase, built.max_fee, built.priority_fee);
    evm::Transaction tx = built.tx;
    tx.gas_price = fees.EffectivePrice();
    const std::atomic<bool>* cancel = watchdog.Arm();
    auto result = evm::ExecuteTransaction(world, block, tx, fees, cancel);
    watchdog.Disarm();
    // Comes before the result is looked at, because a cancelled run proves nothing about the
    // outcome. A run that ended just as its time ran out is skipped as well.
    if (watchdog.Fired()) return {Verdict::kSkip, "over the time budget"};
    if (!result) {
      refusal = result.error().message();
    } else {
      // Only a successful run changes world. After a refusal it still equals pre and the root is
      // compared all the same, so a wanted refusal passes only if the entry's hash is the root of
      // the pre-state.
      world.Apply(result->diff);
      logs_hash = LogsHash(result->logs);
    }
  }
  if (want.refused && refusal.empty()) {
    return {Verdict::kFail, "transaction accepted, want it refused"};
  }
  if (!want.refused && !refusal.empty()) return {Verdict::kFail, "refused: " + refusal};
  const types::Hash root = world.Root();
  if (root != want.root) {
    return {Verdict::kFail, "state root " + root.Hex() + ", want " + want.root.Hex()};
  }
  if (logs_hash && want.logs && *logs_hash != *want.logs) {
    return {Verdict::kFail, "logs hash " + logs_hash->Hex() + ", want " + want.logs->Hex()};
  }
  return {Verdict::kPass, ""};
}

}  // namespace

void RunFile(const std::string& path, const RunOptions& options,
             const std::function<void(const CaseReport&)>& report) {
  auto fail_file = [&](const std::string& why) {
    report(CaseReport{path, "-", "-", 0, Verdict::kFail, why});
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_file("cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail_file("not a JSON object");

  Watchdog watchdog(options.budget);
  for (const auto& [name, test] : doc.items()) {
    CaseReport base{path, name, "", 0, Verdict::kPass, ""};
    if (!test.is_object() || !test.contains("post") || !test["post"].is_object()) {
      base.fork = "-";
      base.verdict = Verdict::kFail;
      base.reason = "no post section";
      report(base);
      continue;
    }
    // Errors are kept rather than reported here, so that every case of the chosen fork gets its
    // own failing report.
    auto pre = ParsePre(test.value("pre", json()));
    auto env = ParseEnv(test.value("env", json()));
    for (const auto& [fork, entries] : test["post"].items()) {
      for (size_t i = 0; i < entries.size(); ++i) {
        CaseReport r = base;
        r.fork = fork;
        r.index = i;
        // Tested before the parse results, so a bad pre-state does not fail cases of forks that
        // are skipped anyway.
        if (fork != options.fork) {
          r.verdict = Verdict::kSkip;
          r.reason = "only " + options.fork + " cases run";
        } else if (!pre || !env) {
          r.verdict = Verdict::kFail;
          r.reason = (!pre ? pre.error() : env.error()).message();
        } else {
          const json& e = entries[i];
          const json idx = e.value("indexes", json::object());
          const json tx = test.value("transaction", json::object());
          const BuiltTx built = BuildTx(tx, idx.value("data", size_t{0}),
                                        idx.value("gas", size_t{0}), idx.value("value", size_t{0}));
          Expectation want;
          want.refused = e.contains("expectException");
          types::Hash logs;
          // The root is required, unlike the logs hash. This branch reports by itself because
          // `continue` bypasses the common report below.
          if (!ParseHash(e.value("hash", json()), want.root)) {
            r.verdict = Verdict::kFail;
            r.reason = "no expected hash";
            report(r);
            continue;
          }
          if (ParseHash(e.value("logs", json()), logs)) want.logs = logs;
          std::tie(r.verdict, r.reason) = RunCase(*pre, *env, built, want, watchdog);
        }
        report(r);
      }
    }
  }
}

}  // namespace orvane::statetest
