// Cases:
//   crypto_keccak256/<n>      Keccak-256 of n bytes (addresses hash 64, code hashes more)
//   crypto_sign               one recoverable signature over a 32-byte hash
//   crypto_recover_address    the signer's address from a hash and its signature
//   crypto_generate_key_pair  a fresh key pair with its address
//   crypto_scrypt_keystore    the keystore's key derivation (N 32768, r 8, p 1)

#include <benchmark/benchmark.h>

#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/keys.hpp"

namespace orvane::crypto {
namespace {

void crypto_keccak256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xa5);
  for (auto _ : state) benchmark::DoNotOptimize(Keccak256Digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(crypto_keccak256)->Arg(64)->Arg(1024)->Arg(16384);

void crypto_sign(benchmark::State& state) {
  KeyPair key = GenerateKeyPair().value();
  types::Hash hash = Keccak256(AsBytes("benchmark"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sign(key, hash));
    hash.bytes[0]++;
  }
}
BENCHMARK(crypto_sign);

void crypto_recover_address(benchmark::State& state) {
  KeyPair key = GenerateKeyPair().value();
  types::Hash hash = Keccak256(AsBytes("benchmark"));
  types::Signature sig = Sign(key, hash);
  for (auto _ : state) benchmark::DoNotOptimize(RecoverAddress(hash, sig));
}
BENCHMARK(crypto_recover_address);

void crypto_generate_key_pair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateKeyPair());
}
BENCHMARK(crypto_generate_key_pair);

void crypto_scrypt_keystore(benchmark::State& state) {
  std::vector<uint8_t> salt(32, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Scrypt(AsBytes("password"), salt, 32768, 8, 1, 32));
  }
}
BENCHMARK(crypto_scrypt_keystore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::crypto
