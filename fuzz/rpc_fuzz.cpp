// Arbitrary JSON-RPC traffic against every method of the node, through the dispatch both
// transports share. An input starting with an even byte is a whole request body (parsed,
// dispatched, answered; when the quick reader of common requests takes it, the general reader
// must read it alike); with an odd byte, the next byte picks a method and the rest is its
// params. Every 500 inputs the node produces a block, so the pool the faucet and
// sendRawTransaction fill keeps draining and the chain grows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_node.hpp"
#include "rpc/api.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/plain_request.hpp"

namespace {

using namespace orvane;

constexpr std::array<const char*, 15> kMethods = {
    "orvane_blockNumber",
    "orvane_getBlockByNumber",
    "orvane_getBlockByHash",
    "orvane_getBalance",
    "orvane_getTransactionCount",
    "orvane_getTransactionByHash",
    "orvane_getReceipt",
    "orvane_gasPrice",
    "orvane_getCode",
    "orvane_sendRawTransaction",
    "orvane_getValidators",
    "orvane_faucet",
    "orvane_sendPrivateTransaction",
    "orvane_getPrivacyInfo",
    "orvane_getTransactionsByAddress",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node::Node& n = fuzz::FuzzNode();
  static rpc::Dispatcher methods;
  static rpc::API api(n.Chain(), n.State(), n.Mempool(), &n.TxIndex(), n.Engine(),
                      &*n.Keys().faucet);
  static bool registered = (api.RegisterAll(methods), true);
  static unsigned inputs = 0;
  (void)registered;
  if (++inputs % 500 == 0) n.Tick();
  if (size == 0) return 0;

  std::string out;
  if (data[0] % 2 == 0) {
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The quick reader of common requests must read whatever it takes as the general one does.
    if (auto plain = rpc::ReadPlainRequest(body)) {
      auto general = rpc::ReadGeneralRequest(body);
      if (!general || plain->JSONRPC != general->JSONRPC || plain->Method != general->Method ||
          plain->Params != general->Params || plain->ID != general->ID) {
        std::abort();
      }
    }
    auto req = rpc::ParseRequest(body);
    if (!req) return 0;
    rpc::AppendResponse(out, methods.ProcessRequest(*req));
  } else {
    if (size < 2) return 0;
    rpc::Request req;
    req.JSONRPC = "2.0";
    req.Method = kMethods[data[1] % kMethods.size()];
    req.Params.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    req.ID = 1.0;
    rpc::AppendResponse(out, methods.ProcessRequest(req));
  }
  // Every answer is one JSON object.
  if (out.empty() || out.front() != '{') std::abort();
  return 0;
}
