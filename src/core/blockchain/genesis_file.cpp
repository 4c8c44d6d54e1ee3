/*
 * Reads and writes a chain's genesis as JSON and derives its starting validators. ReadGenesisFile
 * loads a text of bounded size, and FromJson checks it field by field and fills the record.
 * FromJson ends by calling GenesisValidators on the filled record, so a file that reads without
 * error has at least one validator and no stake below the minimum. WriteGenesisFile checks none of
 * this: it writes whatever the record holds, and reading that back can fail.
 */
#include "core/blockchain/genesis_file.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/bigint.hpp"

namespace orvane::blockchain {
namespace {

using json = nlohmann::json;

Result<uint64_t> ParseUint64(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the end is compared too: "12x"
  // parses as 12 but is refused. Signs, spaces and values of 2^64 or more fail as well.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Errorf("not a whole number below 2^64: {}", text));
  }
  return v;
}

// The field as T, or an error naming it.
template <class T>
Result<T> Field(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return Fail(Errorf("missing \"{}\"", name));
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(Errorf("\"{}\" must be a string", name));
  } else {
    // The JSON library marks only integers without a minus sign as unsigned: 5 passes, while -5,
    // 5.0 and "5" are refused instead of being converted.
    if (!it->is_number_unsigned()) return Fail(Errorf("\"{}\" must be a whole number", name));
  }
  return it->get<T>();
}

Result<Genesis> FromJson(const json& doc) {
  if (!doc.is_object()) return Fail(Error::New("want a JSON object"));
  Genesis gen;
  GenesisConfig& c = gen.Config;
  auto chainID = Field<uint64_t>(doc, "chainId");
  auto name = Field<std::string>(doc, "chainName");
  auto symbol = Field<std::string>(doc, "symbol");
  auto decimals = Field<uint64_t>(doc, "decimals");
  auto period = Field<uint64_t>(doc, "period");
  auto timestamp = Field<uint64_t>(doc, "timestamp");
  auto gasLimit = Field<uint64_t>(doc, "blockGasLimit");
  auto reward = Field<std::string>(doc, "blockReward");
  auto minStake = Field<std::string>(doc, "minStake");
  auto epoch = Field<uint64_t>(doc, "epochLength");
  auto faucet = Field<std::string>(doc, "faucet");
  // Checked in the order read, so with several bad fields the error names the first. No result may
  // be dereferenced before its check here.
  if (!chainID) return Fail(chainID.error());
  if (!name) return Fail(name.error());
  if (!symbol) return Fail(symbol.error());
  if (!decimals) return Fail(decimals.error());
  if (!period) return Fail(period.error());
  if (!timestamp) return Fail(timestamp.error());
  if (!gasLimit) return Fail(gasLimit.error());
  if (!reward) return Fail(reward.error());
  if (!minStake) return Fail(minStake.error());
  if (!epoch) return Fail(epoch.error());
  if (!faucet) return Fail(faucet.error());
  uint64_t sizeLimit = kDefaultBlockSizeLimit;
  if (doc.contains("blockSizeLimit")) {
    auto v = Field<uint64_t>(doc, "blockSizeLimit");
    if (!v) return Fail(v.error());
    sizeLimit = *v;
  }
  // Also covers the default. Zero is refused here, though in a GenesisConfig it stands for unset.
  if (sizeLimit == 0 || sizeLimit > kMaxBlockSizeLimit) {
    return Fail(Errorf("\"blockSizeLimit\" must be 1 to {} bytes, so that every block fits a "
                       "peer-to-peer frame: got {}",
                       kMaxBlockSizeLimit, sizeLimit));
  }
  if (*chainID == 0) return Fail(Error::New("\"chainId\" must not be 0"));
  // Keeps the later cast to uint8_t from cutting the number off.
  if (*decimals > 255) return Fail(Error::New("\"decimals\" must be below 256"));
  if (*period < 1 || *period > 3600) return Fail(Error::New("\"period\" must be 1 to 3600 seconds"));
  // The upper bound keeps the time within int64_t even after multiplying by 1000.
  if (*timestamp == 0 || *timestamp > INT64_MAX / 1000) {
    return Fail(Error::New("\"timestamp\" must be seconds since 1970"));
  }
  c.ChainID = *chainID;
  c.ChainName = *name;
  c.Symbol = *symbol;
  c.Decimals = static_cast<uint8_t>(*decimals);
  c.BlockTime = static_cast<int64_t>(*period);
  c.BlockGasLimit = *gasLimit;
  c.BlockSizeLimit = sizeLimit;
  c.BlockReward = *reward;
  c.MinStake = *minStake;
  c.EpochLength = *epoch;
  // A genesis from before chains had rules means rules 0.
  if (doc.contains("rules")) {
    auto rules = Field<uint64_t>(doc, "rules");
    if (!rules || *rules > 1) return Fail(Error::New("\"rules\" must be 0 or 1"));
    c.Rules = static_cast<types::Rules>(*rules);
  }
  gen.Timestamp = static_cast<int64_t>(*timestamp);
  gen.Faucet = *faucet;
  // Both amounts stay text in the record; they are parsed here only to refuse a bad one at load
  // time.
  if (auto r = ParseUint64(c.BlockReward); !r) return Fail(Wrap(r.error(), "\"blockReward\""));
  if (auto r = ParseUint64(c.MinStake); !r) return Fail(Wrap(r.error(), "\"minStake\""));
  if (!gen.Faucet.empty()) {
    if (auto a = types::HexToAddress(gen.Faucet); !a) return Fail(Wrap(a.error(), "\"faucet\""));
  }

  auto alloc = doc.find("alloc");
  if (alloc == doc.end() || !alloc->is_object()) return Fail(Error::New("\"alloc\" must be an object"));
  for (const auto& [address, entry] : alloc->items()) {
    if (auto a = types::HexToAddress(address); !a) return Fail(Wrapf(a.error(), "alloc {}", address));
    if (!entry.is_object()) return Fail(Errorf("alloc {}: want an object", address));
    auto balance = Field<std::string>(entry, "balance");
    if (!balance) return Fail(Wrapf(balance.error(), "alloc {}", address));
    auto amount = BigInt::FromDecimal(*balance);
    if (!amount) return Fail(Errorf("alloc {}: invalid balance {}", address, *balance));
    // The contract machine's balances are 256-bit words.
    if (c.Rules == types::Rules::k1 && (amount->Sign() < 0 || amount->BitLen() > 256)) {
      return Fail(Errorf("alloc {}: balance {} is not a whole number below 2^256", address, *balance));
    }
    GenesisAccount account{*balance, ""};
    if (entry.contains("stake")) {
      auto stake = Field<std::string>(entry, "stake");
      if (!stake) return Fail(Wrapf(stake.error(), "alloc {}", address));
      account.Stake = *stake;
    }
    gen.Alloc[address] = account;
  }
  // Must come after the loop, since it needs the complete Alloc as well as MinStake.
  auto validators = GenesisValidators(gen);
  if (!validators) return Fail(validators.error());
  if (validators->empty()) return Fail(Error::New("no account has a stake: no validator"));
  return gen;
}

}  // namespace

// Lists the accounts that have a stake, ordered by address. One bad or too small stake fails the
// whole list rather than being left out. An empty minimum counts as 0.
Result<std::vector<GenesisValidator>> GenesisValidators(const Genesis& gen) {
  auto minStake = gen.Config.MinStake.empty() ? Result<uint64_t>(0) : ParseUint64(gen.Config.MinStake);
  if (!minStake) return Fail(Wrap(minStake.error(), "\"minStake\""));
  std::vector<GenesisValidator> out;
  for (const auto& [address, account] : gen.Alloc) {
    // Only an empty stake means no validator; a stake of "0" is listed when the minimum is 0.
    if (account.Stake.empty()) continue;
    auto addr = types::HexToAddress(address);
    if (!addr) return Fail(Wrapf(addr.error(), "alloc {}", address));
    auto stake = ParseUint64(account.Stake);
    if (!stake) return Fail(Wrapf(stake.error(), "alloc {}: stake", address));
    if (*stake < *minStake) {
      return Fail(Errorf("alloc {}: stake {} is below the minimum {}", address, *stake, *minStake));
    }
    out.push_back({*addr, *stake});
  }
  // Alloc is ordered by the text of its keys; sorting by the parsed address makes the order
  // independent of how the addresses are spelled.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
  return out;
}

Result<Genesis> ReadGenesisFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: cannot open", path));
  // One byte more than allowed is asked for: a file of exactly the limit comes up short and
  // passes, while a longer one fills the buffer and is refused without being read to its end.
  std::string text(kMaxGenesisFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxGenesisFileBytes) return Fail(Errorf("read {}: larger than {} bytes", path, kMaxGenesisFileBytes));
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
  // use.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Errorf("{}: not a genesis file: invalid JSON", path));
  auto gen = FromJson(doc);
  if (!gen) return Fail(Wrapf(gen.error(), "{}: not a genesis file", path));
  return gen;
}

// Replaces an existing file in place, so a failure part way can leave it incomplete. Keys must
// match those FromJson looks up; BlockTime goes under "period".
Error WriteGenesisFile(const std::string& path, const Genesis& gen) {
  const GenesisConfig& c = gen.Config;
  json alloc = json::object();
  for (const auto& [address, account] : gen.Alloc) {
    json entry = {{"balance", account.Balance}};
    if (!account.Stake.empty()) entry["stake"] = account.Stake;
    alloc[address] = entry;
  }
  json doc = {{"chainId", c.ChainID},       {"chainName", c.ChainName},
              {"symbol", c.Symbol},         {"decimals", c.Decimals},
              {"period", c.BlockTime},      {"timestamp", gen.Timestamp},
              {"blockGasLimit", c.BlockGasLimit}, {"blockReward", c.BlockReward},
              {"minStake", c.MinStake},     {"epochLength", c.EpochLength},
              {"faucet", gen.Faucet},       {"rules", static_cast<int>(c.Rules)},
              {"alloc", alloc}};
  // Left out when unset, so the file reads back with the default.
  if (c.BlockSizeLimit != 0) doc["blockSizeLimit"] = c.BlockSizeLimit;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << doc.dump(2) << '\n';
  // Closed before the check because buffered bytes may reach the disk only now, and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out) return Errorf("write {}: failed", path);
  return {};
}

}  // namespace orvane::blockchain
