/*
 * Answers the node's JSON-RPC methods from the chain, the state, the pool, the transaction index
 * and the consensus engine. RegisterAll enters the handlers in the dispatcher's table; a handler
 * that takes params parses their raw text itself and returns JSON or an error. New transactions
 * reach the pool from sendRawTransaction and faucet. The sources are read one after another with
 * no lock here spanning them, so pendingNonce and getTransactionByHash read one of them twice to
 * notice a block that came in between.
 */
#include "rpc/api.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/common/hex.hpp"
#include "core/common/json_text.hpp"
#include "core/storage/kv_store.hpp"
#include "rpc/plain_request.hpp"

namespace orvane::rpc {

namespace {

const Error ErrInvalidParams = Error::New("invalid params");

// One TAVIK in the smallest unit.
const BigInt kFaucetAmount = BigInt::Pow(BigInt(10), 18);
constexpr uint64_t kFaucetGasLimit = 21000;
constexpr uint64_t kFaucetGasPrice = 1;

// Params as a list of text values with at least one element; nullopt for anything else
// (absent or null params, another JSON type, a non-text element, an empty list).
std::optional<std::vector<std::string>> textParams(std::string_view params) {
  // Callers use front() unchecked, so either path has to deliver at least one element. Text that
  // ReadPlainTexts does not take goes through the full parser.
  if (auto plain = ReadPlainTexts(params)) return plain;
  json doc = json::parse(params, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (auto& e : doc) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return out;
}

Result<std::string> firstTextParam(std::string_view params) {
  auto list = textParams(params);
  if (!list) return Fail(ErrInvalidParams);
  return std::move(list->front());
}

// Hex text to bytes: an optional "0x", an implied leading "0" for an odd count, two digits
// per byte. Unlike a lenient reader, a pair that is not two hex digits is refused.
Result<std::vector<uint8_t>> hexToBytes(std::string_view text) {
  std::string_view digits = StripHexPrefix(text);
  if (digits.size() % 2 == 0) return HexDecode(digits);
  // "0xabc" has the digits "abc" and is padded to "0abc", the bytes 0a and bc.
  std::string padded;
  padded.reserve(digits.size() + 1);
  padded += '0';
  padded += digits;
  return HexDecode(padded);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and hex digits as far as they go; 0 for text of another shape or a value above 64 bits.
uint64_t heightFromHexText(std::string_view text) {
  if (!text.starts_with("0x")) return 0;
  text.remove_prefix(2);
  uint64_t v = 0;
  size_t n = 0;
  for (char c : text) {
    int d = hexDigit(c);
    if (d < 0) break;
    // Tested before the shift: a v above UINT64_MAX >> 4 would lose its top bits. Leading zeros do
    // not count against the limit.
    if (v > (UINT64_MAX >> 4)) return 0;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++n;
  }
  return n == 0 ? 0 : v;
}

// A lookup that found nothing says so in plain words; other failures keep their own text.
Error notFound(const Error& err, const std::string& what) {
  // Clients depend on the words "not found": the wallet's WaitForReceipt takes them to mean "not
  // yet" and ends its wait on any other error.
  if (Is(err, storage::ErrKeyNotFound)) return Errorf("{} not found", what);
  return err;
}

// A count or height in params: a JSON integer or a quantity ("0x1a"). nullopt for anything else.
std::optional<uint64_t> uintParam(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // "0x" plus 1 to 16 digits: 16 digits of 4 bits fill 64 bits exactly, so the loop needs no
  // overflow test. A stray character refuses the whole text, unlike in heightFromHexText.
  if (s.size() < 3 || s.size() > 18 || !s.starts_with("0x")) return std::nullopt;
  uint64_t out = 0;
  for (char c : std::string_view(s).substr(2)) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    out = (out << 4) | static_cast<uint64_t>(d);
  }
  return out;
}

// A block without a header is read as one with default fields, so callers need no null test. The
// reference may point into block and must not outlive it.
const types::BlockHeader& headerOf(const types::Block& block) {
  static const types::BlockHeader kZeroHeader;
  return block.Header ? *block.Header : kZeroHeader;
}

}  // namespace

// 0 gives "0x0", 26 gives "0x1a".
std::string Quantity(uint64_t v) { return fmt::format("0x{:x}", v); }

std::string Quantity(const BigInt& v) {
  // The sign goes before the prefix: -26 gives "-0x1a".
  if (v.Sign() < 0) return "-0x" + v.Abs().ToHex();
  return "0x" + v.ToHex();
}

json BlockToJSON(const types::Block& block) {
  const types::BlockHeader& h = headerOf(block);
  json txs = json::array();
  for (const auto& tx : block.Transactions) {
    // A null transaction is hashed as a default one, not skipped, which keeps the length of
    // "transactions" equal to txCount.
    txs.push_back(types::TxHash(tx ? *tx : types::Transaction{}).Hex());
  }
  return json{
      {"hash", types::BlockHash(block).Hex()},
      {"height", h.Height},
      {"timestamp", h.Timestamp},
      {"prevBlockHash", h.PrevBlockHash.Hex()},
      {"stateRoot", h.StateRoot.Hex()},
      {"validator", h.ValidatorAddr.Hex()},
      {"transactions", std::move(txs)},
      {"txCount", block.Transactions.size()},
  };
}

// The value is decimal text, which keeps its digits even with a reader that holds numbers as
// doubles, exact only up to 2^53; 10^18 is already beyond that. The signature is left out.
json TxToJSON(const types::Transaction& tx) {
  return json{
      {"hash", types::TxHash(tx).Hex()},
      {"from", tx.From.Hex()},
      {"to", tx.To.Hex()},
      {"value", tx.Value ? tx.Value->ToDecimal() : std::string("<nil>")},
      {"nonce", tx.Nonce},
      {"gasLimit", tx.GasLimit},
      {"gasPrice", tx.GasPrice},
      {"data", "0x" + HexEncode(tx.Data)},
  };
}

// The wallet fills its ReceiptView from members named here, so renaming one of those breaks
// ParseReceipt. A zero contract address becomes null, and logIndex is the position within this
// receipt, not within the block.
json ReceiptToJSON(const types::Receipt& r) {
  json logs = json::array();
  for (size_t i = 0; i < r.Logs.size(); ++i) {
    const types::Log& log = r.Logs[i];
    json topics = json::array();
    for (const auto& t : log.Topics) topics.push_back(t.Hex());
    logs.push_back({{"address", log.Address.Hex()},
                    {"topics", std::move(topics)},
                    {"data", "0x" + HexEncode(log.Data)},
                    {"logIndex", i}});
  }
  return json{
      {"txHash", r.TxHash.Hex()},
      {"height", r.Height},
      {"gasUsed", r.GasUsed},
      {"success", r.Success},
      {"error", r.Error},
      {"contractAddress", r.ContractAddress.IsZero() ? json() : json(r.ContractAddress.Hex())},
      {"logs", std::move(logs)},
      {"returnData", "0x" + HexEncode(r.ReturnData)},
  };
}

// txIndex and faucetKey may be null: the methods that need them then answer with an error.
API::API(blockchain::Blockchain& chain, state::StateDB& sdb, mempool::Mempool& mp,
         const storage::TxIndex* txIndex, consensus::PoSEngine& engine,
         const crypto::KeyPair* faucetKey)
    : chain_(chain),
      stateDB_(sdb),
      mempool_(mp),
      txIndex_(txIndex),
      consensus_(engine),
      faucetKey_(faucetKey) {}

void API::RegisterAll(Dispatcher& table) {
  using Method = Result<json> (API::*)(std::string_view);
  const std::pair<const char*, Method> methods[] = {
      {"orvane_blockNumber", &API::blockNumber},
      {"orvane_getBlockByNumber", &API::getBlockByNumber},
      {"orvane_getBlockByHash", &API::getBlockByHash},
      {"orvane_getBalance", &API::getBalance},
      {"orvane_getTransactionCount", &API::getTransactionCount},
      {"orvane_getTransactionByHash", &API::getTransactionByHash},
      {"orvane_getReceipt", &API::getReceipt},
      {"orvane_gasPrice", &API::gasPrice},
      {"orvane_getCode", &API::getCode},
      {"orvane_sendRawTransaction", &API::sendRawTransaction},
      {"orvane_getValidators", &API::getValidators},
      {"orvane_faucet", &API::faucet},
      {"orvane_sendPrivateTransaction", &API::sendPrivateTransaction},
      {"orvane_getPrivacyInfo", &API::getPrivacyInfo},
      {"orvane_getTransactionsByAddress", &API::getTransactionsByAddress},
  };
  for (const auto& entry : methods) {
    auto method = entry.second;
    // The lambda holds this, so the API must outlive the table's last call; the member pointer is
    // captured by value because methods is local.
    table.Register(entry.first,
                   [this, method](std::string_view params) { return (this->*method)(params); });
  }
}

uint64_t API::pendingNonce(const types::Address& sender) const {
  // A block may be executed between the two reads: its transactions leave the pool only after
  // the state moved on, so a pool read that already misses them is caught by a changed nonce.
  for (;;) {
    uint64_t before = stateDB_.GetNonce(sender);
    uint64_t next = mempool_.PendingNonce(sender, before);
    // Say the nonce is 5 and a block then runs transactions 5 and 6: the emptied pool would still
    // give 5, but the second read gives 7 and the loop starts over.
    if (stateDB_.GetNonce(sender) == before) return next;
  }
}

Result<json> API::blockNumber(std::string_view) { return json(Quantity(chain_.Height())); }

Result<json> API::getBlockByNumber(std::string_view params) {
  json doc = json::parse(params, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty()) return Fail(ErrInvalidParams);
  const json& arg = doc.front();
  uint64_t height = 0;
  if (arg.is_number()) {
    // Numbers are read as doubles, as any JSON client holds them; the integer part counts.
    double d = std::trunc(arg.get<double>());
    // d is whole by now, so 7.9 asks for block 7 and -0.5 for block 0. The upper bound is 2^64,
    // the first double that no longer fits; casting it to uint64_t would be undefined.
    if (d <= -1 || d >= 18446744073709551616.0) {
      std::string text;
      AppendJsonDouble(text, d);
      return Fail(Errorf("block {} not found", text));
    }
    height = static_cast<uint64_t>(d);
  } else if (arg.is_string()) {
    const auto& s = arg.get_ref<const std::string&>();
    height = s == "latest" ? chain_.Height() : heightFromHexText(s);
  }
  auto block = chain_.GetBlockByHeight(height);
  if (!block) return Fail(notFound(block.error(), fmt::format("block {}", height)));
  return BlockToJSON(*block);
}

Result<json> API::getBlockByHash(std::string_view params) {
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto hash = types::HexToHash(*text);
  if (!hash) return Fail(hash.error());
  auto block = chain_.GetBlockByHash(*hash);
  if (!block) return Fail(notFound(block.error(), "block " + hash->Hex()));
  return BlockToJSON(*block);
}

Result<json> API::getBalance(std::string_view params) {
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto addr = types::HexToAddress(*text);
  if (!addr) return Fail(addr.error());
  return json(Quantity(stateDB_.GetBalance(*addr)));
}

Result<json> API::getTransactionCount(std::string_view params) {
  auto list = textParams(params);
  if (!list) return Fail(ErrInvalidParams);
  auto addr = types::HexToAddress(list->front());
  if (!addr) return Fail(addr.error());
  // "pending" asks for the next nonce a sender should use, past its waiting transactions.
  bool pending = list->size() > 1 && (*list)[1] == "pending";
  return json(Quantity(pending ? pendingNonce(*addr) : stateDB_.GetNonce(*addr)));
}

Result<json> API::getTransactionByHash(std::string_view params) {
  if (txIndex_ == nullptr) return Fail(Error::New("tx index not available"));
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto hash = types::HexToHash(*text);
  if (!hash) return Fail(hash.error());
  auto found = txIndex_->Find(*hash);
  if (!found) {
    // Only a missing key leads on to the pool; another storage failure is reported, since it does
    // not show that the transaction is unmined.
    if (!Is(found.error(), storage::ErrKeyNotFound)) return Fail(found.error());
    // Not in a block yet: the pool may still hold it.
    for (const auto& pending : mempool_.Peek(mempool_.Len())) {
      // The pool is searched by hashing its transactions one by one, so a miss costs a pass over
      // all that Peek returned.
      if (types::TxHash(*pending) != *hash) continue;
      json view = TxToJSON(*pending);
      view["pending"] = true;
      return view;
    }
    // A block may have taken it from the pool between the two reads.
    found = txIndex_->Find(*hash);
    if (!found) return Fail(notFound(found.error(), "transaction " + hash->Hex()));
  }
  json view = TxToJSON(*found->Tx);
  view["pending"] = false;
  // Without a receipt the reply carries no block position, though pending is false.
  if (found->Receipt) {
    view["blockHash"] = found->BlockHash.Hex();
    view["height"] = found->Height;
    view["timestamp"] = found->Timestamp;
  }
  return view;
}

Result<json> API::getReceipt(std::string_view params) {
  if (txIndex_ == nullptr) return Fail(Error::New("tx index not available"));
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto hash = types::HexToHash(*text);
  if (!hash) return Fail(hash.error());
  // Asks the index alone: a transaction still in the pool has no receipt there and gives "receipt
  // ... not found".
  auto receipt = txIndex_->GetReceipt(*hash);
  if (!receipt) return Fail(notFound(receipt.error(), "receipt " + hash->Hex()));
  return ReceiptToJSON(*receipt);
}

Result<json> API::getTransactionsByAddress(std::string_view params) {
  if (txIndex_ == nullptr) return Fail(Error::New("tx index not available"));
  json doc = json::parse(params, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.empty() || doc.size() > 2 ||
      !doc[0].is_string()) {
    return Fail(Error::New("invalid params: provide [address] or [address, {limit, before}]"));
  }
  auto addr = types::HexToAddress(doc[0].get_ref<const std::string&>());
  if (!addr) return Fail(addr.error());
  uint64_t limit = kDefaultHistory;
  uint64_t before = UINT64_MAX;
  if (doc.size() == 2) {
    const json& opts = doc[1];
    if (!opts.is_object()) return Fail(Error::New("invalid params: options must be an object"));
    for (const auto& [key, value] : opts.items()) {
      auto n = uintParam(value);
      // A bad value for a known key fails the first two tests and gets its own message further
      // down, so only other keys reach the "unknown option" branch. A limit of 0 ends up at the
      // third test.
      if (key == "limit" && n && *n >= 1 && *n <= kMaxHistory) {
        limit = *n;
      } else if (key == "before" && n) {
        before = *n;
      } else if (key == "limit") {
        return Fail(Errorf("invalid params: limit must be 1 to {}", kMaxHistory));
      } else if (key == "before") {
        return Fail(Error::New("invalid params: before must be a block height"));
      } else {
        return Fail(Errorf("invalid params: unknown option \"{}\"", key));
      }
    }
  }
  auto entries = txIndex_->GetAddressTxs(*addr, before, limit);
  if (!entries) return Fail(entries.error());
  json list = json::array();
  for (const auto& e : *entries) {
    // Entries and transactions are read separately, so an entry can be gone by now. It is left
    // out, so a list shorter than limit does not prove that the history ends there.
    auto found = txIndex_->Find(e.TxHash);
    if (!found || !found->Receipt) continue;  // its block is being replaced right now
    const types::Receipt& receipt = *found->Receipt;
    json view = TxToJSON(*found->Tx);
    view["pending"] = false;
    view["blockHash"] = receipt.BlockHash.Hex();
    view["height"] = e.Height;
    view["success"] = receipt.Success;
    if (!receipt.ContractAddress.IsZero()) view["contractAddress"] = receipt.ContractAddress.Hex();
    view["timestamp"] = found->Timestamp;
    list.push_back(std::move(view));
  }
  return list;
}

Result<json> API::gasPrice(std::string_view) { return json("0x1"); }

Result<json> API::getCode(std::string_view params) {
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto addr = types::HexToAddress(*text);
  if (!addr) return Fail(addr.error());
  return json("0x" + HexEncode(stateDB_.GetCode(*addr)));
}

Result<json> API::sendRawTransaction(std::string_view params) {
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto data = hexToBytes(*text);
  if (!data) return Fail(Wrap(data.error(), "invalid tx data"));
  auto tx = types::DecodeTx(*data);
  if (!tx) return Fail(Wrap(tx.error(), "decode tx"));
  auto ref = std::make_shared<types::Transaction>(std::move(*tx));
  types::Hash hash = types::TxHash(*ref);
  // Success means the pool took the transaction, not that a block ran it; the hash is what the
  // sender then passes to orvane_getReceipt.
  if (auto err = mempool_.Add(ref)) return Fail(err);
  return json(hash.Hex());
}

Result<json> API::getValidators(std::string_view) {
  const auto validators = consensus_.Validators().ActiveValidators(0);
  const std::set<types::Address> offline = offlineValidators();
  json list = json::array();
  for (const auto& v : validators) {
    // The stake as an exact integer: its digits, whatever a reader does with large numbers.
    list.push_back({{"address", v->Address.Hex()},
                    {"stake", v->Stake},
                    {"online", !offline.contains(v->Address)}});
  }
  return list;
}

// A proposer is offline when it owned at least one slot looked at and made a block in none of
// them. Slots go round the list: with proposers A and B, slots 2 and now 10, the window is 4,
// slots 10 to 7. A owns 10 and 8, B owns 9 and 7, and made holding only (8, A) leaves B offline.
// With first 10, slot 10 alone is looked at and B is not judged.
std::set<types::Address> OfflineProposers(const std::vector<types::Address>& proposers,
                                          uint64_t first, uint64_t now,
                                          const std::set<std::pair<uint64_t, types::Address>>& made,
                                          uint64_t slots) {
  std::set<types::Address> offline;
  // An empty list would make s % proposers.size() divide by zero.
  if (proposers.empty()) return offline;
  std::map<types::Address, uint64_t> seen;  // slots looked at, per proposer
  const uint64_t window = slots * proposers.size();
  std::set<types::Address> produced;
  // s never exceeds now, so now - s cannot wrap. The break at 0 is needed because --s would wrap
  // to the largest uint64_t.
  for (uint64_t s = now; s >= first && now - s < window; --s) {
    const types::Address& owner = proposers[s % proposers.size()];
    ++seen[owner];
    if (made.contains({s, owner})) produced.insert(owner);
    if (s == 0) break;
  }
  for (const auto& [owner, count] : seen) {
    if (!produced.contains(owner)) offline.insert(owner);
  }
  return offline;
}

// Collects the inputs for OfflineProposers. When there are no proposers or the genesis block
// cannot be read, it returns an empty set, which getValidators shows as everyone online.
std::set<types::Address> API::offlineValidators() const {
  // A chain of one validator without slots: its only validator is this node.
  if (!consensus_.HasSlots()) return {};
  // The order matters: OfflineProposers gives slot s to the entry at s % size, so the list has to
  // be in the engine's own turn order.
  std::vector<types::Address> proposers;
  for (const auto& v : consensus_.Validators().ActiveValidators(consensus_.MinStake())) {
    proposers.push_back(v->Address);
  }
  if (proposers.empty()) return {};
  auto genesis = chain_.GetBlockByHeight(0);
  if (!genesis) return {};
  // No block can share the genesis block's slot.
  const uint64_t first = consensus_.SlotOf(headerOf(*genesis).Timestamp) + 1;
  const uint64_t now = consensus_.CurrentSlot();
  const uint64_t window = kOnlineSlots * proposers.size();
  // The oldest slot in the window, itself included: now 10 and window 4 give 7. While now is below
  // window the subtraction would wrap, so 0 is used.
  const uint64_t oldest = now >= window ? now - window + 1 : 0;
  // The blocks made in the window, walking back from the head.
  std::set<std::pair<uint64_t, types::Address>> made;
  types::Block block = chain_.CurrentBlock();
  // Stops before the genesis block. The break at an older slot relies on slots falling towards the
  // genesis; it keeps the walk from reading the whole chain. A parent that cannot be read ends the
  // walk with the blocks found so far.
  while (block.Header && block.Header->Height > 0) {
    const uint64_t slot = consensus_.SlotOf(block.Header->Timestamp);
    if (slot < oldest) break;
    made.emplace(slot, block.Header->ValidatorAddr);
    auto parent = chain_.GetBlockByHeight(block.Header->Height - 1);
    if (!parent) break;
    block = std::move(*parent);
  }
  return OfflineProposers(proposers, first, now, made, kOnlineSlots);
}

Result<json> API::faucet(std::string_view params) {
  if (faucetKey_ == nullptr) return Fail(Error::New("faucet not configured"));
  auto list = textParams(params);
  if (!list) return Fail(Error::New("invalid params: provide [address]"));
  auto to = types::HexToAddress(list->front());
  if (!to) return Fail(Wrap(to.error(), "invalid address"));

  const types::Address& from = faucetKey_->Address();
  auto tx = std::make_shared<types::Transaction>();
  tx->From = from;
  tx->To = *to;
  tx->Value = kFaucetAmount;
  tx->GasLimit = kFaucetGasLimit;
  tx->GasPrice = kFaucetGasPrice;

  types::Hash hash;
  {
    // The nonce counts the faucet's payments still pending, so every payment can run.
    std::lock_guard lock(faucetMu_);
    // The lock covers reading the nonce, signing and adding; released in between, two requests
    // could take the same nonce.
    tx->Nonce = pendingNonce(from);
    // Taken after the nonce is set and before the signature, which is made over this hash.
    hash = types::TxHash(*tx);
    tx->Signature = crypto::Sign(*faucetKey_, hash);
    if (auto err = mempool_.Add(tx)) return Fail(Wrap(err, "mempool"));
  }
  // "1 TAVIK" is fixed text and has to change together with kFaucetAmount.
  return json{{"txHash", hash.Hex()}, {"amount", "1 TAVIK"}, {"to", to->Hex()}};
}

Result<json> API::sendPrivateTransaction(std::string_view params) {
  auto text = firstTextParam(params);
  if (!text) return Fail(text.error());
  auto data = hexToBytes(*text);
  if (!data) return Fail(Wrap(data.error(), "invalid tx data"));
  auto ptx = types::DecodePrivateTx(*data);
  if (!ptx) return Fail(Wrap(ptx.error(), "decode private tx"));
  // Only proves that the data decodes: the transaction is not kept, pooled or forwarded.
  return json{{"txHash", types::PrivateTxHash(*ptx).Hex()}, {"type", "private"}};
}

// Fixed text, read from no setting: a change to how private transactions are handled has to be
// carried over here by hand.
Result<json> API::getPrivacyInfo(std::string_view) {
  // What the chain does, not what it was meant to: every transfer's sender, recipient and
  // value are public; the wallet can make stealth key pairs; private transactions are decoded
  // by orvane_sendPrivateTransaction and never executed.
  return json{
      {"privacyEnabled", false},
      {"features", json::array({"stealth_key_pairs"})},
      {"ringSize", 0},
      {"defaultMixin", 0},
      {"transfers", "public: sender, recipient and value are visible to everyone"},
      {"privateTransactions", "accepted by orvane_sendPrivateTransaction, not executed"},
  };
}

}  // namespace orvane::rpc
