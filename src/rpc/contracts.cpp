/*
 * Turns JSON-RPC parameters into typed requests, runs them and shapes the results as JSON. Each
 * parser returns its first failure as an error, and the handler passes that back before any work
 * starts. Calls and gas estimates go through the pool and block until their job has run, while log
 * queries and storage reads run on the requesting thread. The handlers registered at the end keep
 * references to the objects they use and read the head height anew for each request.
 */
#include "rpc/contracts.hpp"

#include <fmt/format.h>

#include "core/common/hex.hpp"
#include "rpc/api.hpp"

namespace orvane::rpc {
namespace {

Error Invalid(std::string_view why) { return Errorf("invalid params: {}", why); }

// A quantity: "0x" and 1 to 16 hex digits.
std::optional<uint64_t> QuantityValue(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  // 18 characters are the prefix and 16 digits, exactly 64 bits, so the shifts below lose nothing.
  // A bare "0x" is refused, leading zeros are not.
  if (s.size() < 3 || s.size() > 18 || !s.starts_with("0x")) return std::nullopt;
  uint64_t out = 0;
  for (char c : s.substr(2)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "0x1f" gives 1, then 1 * 16 + 15 = 31.
    out = (out << 4) | static_cast<uint64_t>(d);
  }
  return out;
}

// A block: a hex height, "latest", "pending" (the head: calls run on it) or "earliest".
Result<uint64_t> BlockParam(const json& v, uint64_t head, std::string_view name) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "latest" || s == "pending") return head;
    if (s == "earliest") return uint64_t{0};
  }
  // Any other string must be a quantity. The height is not compared with the head here: callers
  // clamp or refuse it themselves.
  auto n = QuantityValue(v);
  if (!n) return Fail(Invalid(fmt::format("{} must be a hex height or \"latest\"", name)));
  return *n;
}

Result<types::Address> AddressParam(const json& v, std::string_view name) {
  if (!v.is_string()) return Fail(Invalid(fmt::format("{} must be an address", name)));
  auto a = types::HexToAddress(v.get_ref<const std::string&>());
  if (!a) return Fail(Wrap(a.error(), fmt::format("invalid params: {}", name)));
  return a;
}

Result<types::Hash> HashParam(const json& v, std::string_view name) {
  if (!v.is_string()) return Fail(Invalid(fmt::format("{} must be a 32-byte hex value", name)));
  auto h = types::HexToHash(v.get_ref<const std::string&>());
  if (!h) return Fail(Wrap(h.error(), fmt::format("invalid params: {}", name)));
  return h;
}

// A storage slot: 32 bytes of hex, or a quantity ("0x0") as Ethereum's clients take it.
Result<types::Hash> SlotParam(const json& v) {
  if (!v.is_string() || !v.get_ref<const std::string&>().starts_with("0x")) {
    return Fail(Invalid("slot must be hex"));
  }
  auto n = BigInt::FromHex(v.get_ref<const std::string&>().substr(2));
  // The prefix test does not exclude a minus sign after "0x", hence the sign check. The size has
  // to be checked before the fill below, as the hash has room for 32 bytes only.
  if (!n || n->Sign() < 0 || n->MagnitudeBytes().size() > 32) {
    return Fail(Invalid("slot must be at most 32 bytes of hex"));
  }
  types::Hash h;
  n->FillMagnitudeBytes(h.bytes);
  return h;
}

// The call object of orvane_call and orvane_estimateGas.
Result<blockchain::CallRequest> CallParam(const json& v) {
  if (!v.is_object()) return Fail(Invalid("the first parameter must be a call object"));
  blockchain::CallRequest req;
  // Walking the members, instead of looking up the known ones, lets a misspelt name be refused
  // rather than silently ignored. A member that is absent, or a null "from" or "to", leaves the
  // request's default in place.
  for (const auto& [key, value] : v.items()) {
    if (key == "from") {
      if (value.is_null()) continue;
      auto a = AddressParam(value, "from");
      if (!a) return Fail(a.error());
      req.From = *a;
    } else if (key == "to") {
      if (value.is_null()) continue;
      auto a = AddressParam(value, "to");
      if (!a) return Fail(a.error());
      req.To = *a;
    } else if (key == "data" || key == "input") {
      if (!value.is_string()) return Fail(Invalid("data must be hex"));
      std::string_view digits = StripHexPrefix(value.get_ref<const std::string&>());
      auto bytes = HexDecode(digits);
      if (!bytes) return Fail(Wrap(bytes.error(), "invalid params: data"));
      req.Data = std::move(*bytes);
    } else if (key == "value") {
      if (!value.is_string() || !value.get_ref<const std::string&>().starts_with("0x")) {
        return Fail(Invalid("value must be a hex quantity"));
      }
      auto v256 = BigInt::FromHex(value.get_ref<const std::string&>().substr(2));
      if (!v256 || v256->Sign() < 0) return Fail(Invalid("value must be a hex quantity"));
      req.Value = std::move(*v256);
    } else if (key == "gas") {
      auto g = QuantityValue(value);
      if (!g) return Fail(Invalid("gas must be a hex quantity"));
      req.Gas = *g;
    } else if (key == "gasPrice") {
      continue;  // calls pay nothing
    } else {
      return Fail(Invalid(fmt::format("unknown call member \"{}\"", key)));
    }
  }
  return req;
}

// Calls run on the head; an older state is not kept.
Error HeadOnly(const json& doc, size_t index, uint64_t head) {
  // An omitted block means the head: for index 1, the parameters [call] have size 1 and pass,
  // while [call, "0x5"] passes only when the head is 5.
  if (doc.size() <= index) return {};
  auto height = BlockParam(doc[index], head, "block");
  if (!height) return height.error();
  if (*height != head) {
    return Errorf("the state of block {} is not available: calls run on the head (#{})", *height,
                  head);
  }
  return {};
}

json CallResultToJSON(const blockchain::CallResult& r) {
  // All four members are present in either case; "error" is null when the run succeeded.
  return json{{"returnData", "0x" + HexEncode(r.ReturnData)},
              {"gasUsed", Quantity(r.GasUsed)},
              {"success", r.Success},
              {"error", r.Success ? json() : json(r.Error)}};
}

// The address and topics members shared by queries and subscriptions.
Error ReadAddressAndTopics(const json& filter, storage::LogFilter& out) {
  // A null member counts as absent, and a single address is read like a list of one.
  if (auto it = filter.find("address"); it != filter.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& a : *it) {
        auto addr = AddressParam(a, "address");
        if (!addr) return addr.error();
        out.Addresses.push_back(*addr);
      }
    } else {
      auto addr = AddressParam(*it, "address");
      if (!addr) return addr.error();
      out.Addresses.push_back(*addr);
    }
  }
  if (auto it = filter.find("topics"); it != filter.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > 4) return Invalid("topics must be a list of at most 4");
    for (const auto& position : *it) {
      // Null and an empty list both leave this empty, yet it is still appended, because the index
      // in Topics is the topic's position: [null, T] must give two entries, the first empty and
      // the second holding T.
      std::vector<types::Hash> allowed;
      if (position.is_array()) {
        for (const auto& t : position) {
          auto h = HashParam(t, "topic");
          if (!h) return h.error();
          allowed.push_back(*h);
        }
      } else if (!position.is_null()) {
        auto h = HashParam(position, "topic");
        if (!h) return h.error();
        allowed.push_back(*h);
      }
      out.Topics.push_back(std::move(allowed));
    }
  }
  // The block range members are let through because ParseLogFilter reads them itself;
  // ParseLogSubscription has refused them before it gets here.
  for (const auto& [key, value] : filter.items()) {
    if (key != "address" && key != "topics" && key != "fromBlock" && key != "toBlock") {
      return Invalid(fmt::format("unknown filter member \"{}\"", key));
    }
  }
  return {};
}

}  // namespace

json LogToJSON(const storage::IndexedLog& log) {
  // Made an array explicitly so that a log without topics shows [] and not null.
  json topics = json::array();
  for (const auto& t : log.Log.Topics) topics.push_back(t.Hex());
  return json{{"address", log.Log.Address.Hex()},
              {"topics", std::move(topics)},
              {"data", "0x" + HexEncode(log.Log.Data)},
              {"blockNumber", Quantity(log.Height)},
              {"transactionHash", log.TxHash.Hex()},
              {"transactionIndex", Quantity(log.TxIndex)},
              {"logIndex", Quantity(log.LogIndex)}};
}

Result<storage::LogFilter> ParseLogFilter(const json& filter, uint64_t head) {
  if (!filter.is_object()) return Fail(Invalid("the filter must be an object"));
  storage::LogFilter out;
  if (auto err = ReadAddressAndTopics(filter, out)) return Fail(err);
  // Without a range the query covers the head block alone. A toBlock given by itself does not move
  // the start: with head 100, only "toBlock": "0x32" (50) fails below, as 100 is above 50.
  out.From = head;
  out.To = head;
  if (auto it = filter.find("fromBlock"); it != filter.end() && !it->is_null()) {
    auto h = BlockParam(*it, head, "fromBlock");
    if (!h) return Fail(h.error());
    out.From = *h;
  }
  if (auto it = filter.find("toBlock"); it != filter.end() && !it->is_null()) {
    auto h = BlockParam(*it, head, "toBlock");
    if (!h) return Fail(h.error());
    out.To = *h;
  }
  // Compared as the client gave them, before the clamp to the head, so a start past the head is
  // not reported as a reversed range.
  if (out.From > out.To) {
    return Fail(Errorf("invalid params: fromBlock {} is above toBlock {}", out.From, out.To));
  }
  // Blocks past the head hold nothing yet; the cap counts what the query may have to read.
  const uint64_t to = std::min(out.To, head);
  // The first test keeps the unsigned subtraction from wrapping when the start lies past the head:
  // with head 100, blocks 200 to 300 clamp to 200 to 100 and skip the cap. Both ends count, so 1
  // to 10000 is 10000 blocks and allowed, while 0 to 10000 is 10001 and refused.
  if (out.From <= to && to - out.From + 1 > kMaxLogBlockRange) {
    return Fail(Errorf("block range too large: {} blocks, at most {}; narrow fromBlock and toBlock",
                       to - out.From + 1, kMaxLogBlockRange));
  }
  // After the clamp To may be below From, which stands for a span with no blocks yet.
  out.To = to;
  return out;
}

Result<storage::LogFilter> ParseLogSubscription(const json& filter) {
  storage::LogFilter out;
  if (filter.is_null()) return out;
  if (!filter.is_object()) return Fail(Invalid("the filter must be an object"));
  // Their presence is enough to refuse, even with a null value, unlike in ParseLogFilter.
  if (filter.contains("fromBlock") || filter.contains("toBlock")) {
    return Fail(Invalid("a subscription takes no block range: it follows new blocks"));
  }
  if (auto err = ReadAddressAndTopics(filter, out)) return Fail(err);
  return out;
}

void RegisterContracts(Dispatcher& table, const blockchain::Blockchain& chain,
                       const storage::LogIndex& logs, const blockchain::Calls& calls,
                       CallPool& pool) {
  table.Register("orvane_getLogs", [&chain, &logs](std::string_view params) -> Result<json> {
    // With exceptions turned off, malformed text yields a discarded value, which has to be tested
    // for before anything else is read from it.
    json doc = json::parse(params, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.size() != 1) {
      return Fail(Invalid("provide [{\"fromBlock\",\"toBlock\",\"address\",\"topics\"}]"));
    }
    auto filter = ParseLogFilter(doc[0], chain.Height());
    if (!filter) return Fail(filter.error());
    auto found = logs.Query(*filter, kMaxLogResults);
    if (!found) {
      // Too many matches fail the whole query instead of returning a cut list that would look
      // complete.
      if (Is(found.error(), storage::ErrTooManyLogs)) {
        return Fail(Errorf("more than {} logs match; narrow the block range or the filter",
                           kMaxLogResults));
      }
      return Fail(found.error());
    }
    json out = json::array();
    for (const auto& log : *found) out.push_back(LogToJSON(log));
    return out;
  });

  // Shared by the two methods below. Each handler captures its own copy, because this local is
  // gone by the time requests arrive.
  auto callParams = [&chain](std::string_view params) -> Result<blockchain::CallRequest> {
    json doc = json::parse(params, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.empty() || doc.size() > 2) {
      return Fail(Invalid("provide [{\"from\",\"to\",\"data\",\"value\",\"gas\"}, block]"));
    }
    if (auto err = HeadOnly(doc, 1, chain.Height())) return Fail(err);
    return CallParam(doc[0]);
  };

  table.Register("orvane_call", [&calls, &pool, callParams](std::string_view params) -> Result<json> {
    auto req = callParams(params);
    if (!req) return Fail(req.error());
    Result<blockchain::CallResult> result = Fail(ErrCallsStopped);
    // The job borrows req and result from this stack frame. That holds because Run returns only
    // after the job has finished, or without ever starting it.
    if (auto err = pool.Run([&](const std::atomic<bool>* cancel) { result = calls.Run(*req, cancel); })) {
      return Fail(err);
    }
    // An error here means the call gave no result at all. A run that ended with Success false is
    // still a result and reaches the client with its "error" member set.
    if (!result) return Fail(result.error());
    return CallResultToJSON(*result);
  });

  table.Register("orvane_estimateGas",
                 [&calls, &pool, callParams](std::string_view params) -> Result<json> {
                   auto req = callParams(params);
                   if (!req) return Fail(req.error());
                   // Overwritten by the job, and borrowed by it under the same condition as in
                   // orvane_call.
                   Result<uint64_t> gas = Fail(ErrCallsStopped);
                   if (auto err = pool.Run([&](const std::atomic<bool>* cancel) {
                         gas = calls.EstimateGas(*req, cancel);
                       })) {
                     return Fail(err);
                   }
                   if (!gas) return Fail(gas.error());
                   return json(Quantity(*gas));
                 });

  table.Register("orvane_getStorageAt", [&calls, &chain](std::string_view params) -> Result<json> {
    // Tested before the parameters are parsed, so under these rules even malformed requests get
    // this answer.
    if (calls.Config().Rules == types::Rules::k0) {
      return Fail(Error::New(
          "contract storage is not kept under rules 0: every run starts from empty storage"));
    }
    json doc = json::parse(params, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.size() < 2 || doc.size() > 3) {
      return Fail(Invalid("provide [address, slot, block]"));
    }
    auto addr = AddressParam(doc[0], "address");
    if (!addr) return Fail(addr.error());
    auto slot = SlotParam(doc[1]);
    if (!slot) return Fail(slot.error());
    // The block is optional here too: two parameters mean the head.
    if (auto err = HeadOnly(doc, 2, chain.Height())) return Fail(err);
    return json(calls.Storage(*addr, *slot).Hex());
  });
}

}  // namespace orvane::rpc
