// Serialization of the chain records, each a fresh stream as the node writes them, under the
// node's numbering (accounts, then a block, written first):
//   types_encode_tx / types_decode_tx          a signed transfer
//   types_encode_account / types_decode_account a funded account
//   types_encode_block / types_decode_block     a block of N transfers (->Arg(N))
//   types_tx_hash                              the node's hash of a transfer
#include <benchmark/benchmark.h>

#include <random>

#include "core/types/codec.hpp"
#include "core/types/records.hpp"

namespace orvane::types {
namespace {

// The fixed seed makes a run repeatable. All cases draw from this one generator, so the bytes a
// case gets depend on which cases ran before it, though the field sizes do not.
std::mt19937_64& Rng() {
  static std::mt19937_64 rng(42);
  return rng;
}

template <size_t N>
void Fill(std::array<uint8_t, N>& a) {
  // Keeps the low byte of each 64-bit draw.
  for (auto& b : a) b = static_cast<uint8_t>(Rng()());
}

Transaction SampleTx(uint64_t nonce) {
  Transaction tx;
  Fill(tx.From.bytes);
  Fill(tx.To.bytes);
  tx.Value = BigInt(uint64_t{1'500'000'000'000'000'000});
  tx.Nonce = nonce;
  tx.GasLimit = 21000;
  tx.GasPrice = 1'000'000'000;
  Fill(tx.Signature);
  return tx;
}

Block SampleBlock(int txs) {
  BlockHeader h;
  h.Version = 1;
  h.Height = 123456;
  h.Timestamp = 1'700'000'000;
  Fill(h.PrevBlockHash.bytes);
  Fill(h.StateRoot.bytes);
  Fill(h.TxRoot.bytes);
  Fill(h.ValidatorAddr.bytes);
  Fill(h.Signature);
  std::vector<std::shared_ptr<Transaction>> list;
  // Nonces run from 0 to txs - 1, and each transaction gets its own random addresses and
  // signature.
  for (int i = 0; i < txs; ++i) list.push_back(std::make_shared<Transaction>(SampleTx(static_cast<uint64_t>(i))));
  return NewBlock(h, std::move(list));
}

Account SampleAccount() {
  Account a = NewAccount(Address{});
  Fill(a.Address.bytes);
  // Parsed from text because 5 * 10^23 is beyond a uint64_t, which ends near 1.8 * 10^19.
  a.Balance = BigInt::FromDecimal("500000000000000000000000");
  a.Nonce = 42;
  return a;
}

// The node's first writes fix its numbering; do them once before any case.
TypeRegistry& Node() {
  // A static initializer runs once per process, however many cases call Node(). The account has to
  // be encoded before the block, as swapping them would change the numbering.
  static bool primed = [] {
    (void)Encode(NewAccount(Address{}));
    (void)Encode(NewBlock(BlockHeader{}, {}));
    return true;
  }();
  (void)primed;
  return TypeRegistry::Process();
}

template <class T>
void EncodeCase(benchmark::State& state, const T& v) {
  // Fetched ahead of the loop, so the first writes that set the numbering are not timed.
  TypeRegistry& reg = Node();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = Encode(reg, v);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

template <class Fn>
void DecodeCase(benchmark::State& state, const Bytes& data, Fn decode) {
  // The input is encoded once by the caller and only read here. It may be a temporary, as it lives
  // until this call returns.
  for (auto _ : state) {
    auto v = decode(data);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}

void types_encode_tx(benchmark::State& state) { EncodeCase(state, SampleTx(7)); }
void types_decode_tx(benchmark::State& state) {
  // Node() is evaluated as an argument of Encode, so the numbering is fixed before the sample is
  // written.
  DecodeCase(state, *Encode(Node(), SampleTx(7)), [](const Bytes& b) { return DecodeTx(b); });
}
void types_encode_account(benchmark::State& state) { EncodeCase(state, SampleAccount()); }
void types_decode_account(benchmark::State& state) {
  DecodeCase(state, *Encode(Node(), SampleAccount()), [](const Bytes& b) { return DecodeAccount(b); });
}
void types_encode_block(benchmark::State& state) { EncodeCase(state, SampleBlock(static_cast<int>(state.range(0)))); }
void types_decode_block(benchmark::State& state) {
  DecodeCase(state, *Encode(Node(), SampleBlock(static_cast<int>(state.range(0)))),
             [](const Bytes& b) { return DecodeBlock(b); });
}
void types_tx_hash(benchmark::State& state) {
  TypeRegistry& reg = Node();
  Transaction tx = SampleTx(7);
  // The transaction is built once, so the loop times TxHash alone and not the random fill.
  for (auto _ : state) benchmark::DoNotOptimize(TxHash(reg, tx));
}

BENCHMARK(types_encode_tx);
BENCHMARK(types_decode_tx);
BENCHMARK(types_encode_account);
BENCHMARK(types_decode_account);
// Arg(0) gives the cost of a block without transactions; the difference from Arg(100), divided by
// 100, is roughly the cost of one transfer.
BENCHMARK(types_encode_block)->Arg(0)->Arg(100);
BENCHMARK(types_decode_block)->Arg(0)->Arg(100);
BENCHMARK(types_tx_hash);

}  // namespace
}  // namespace orvane::types
