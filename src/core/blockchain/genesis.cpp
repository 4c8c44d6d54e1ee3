/*
 * Turns a genesis description into starting balances and the first block. ApplyGenesis credits the
 * accounts one by one, then seals the resulting root into the header. With a zero timestamp the
 * clock is read, so two runs can give different blocks.
 */
#include "core/blockchain/genesis.hpp"

#include <chrono>
#include <memory>

#include "core/state/state_db.hpp"

namespace orvane::blockchain {
namespace {

// Decimal digits with an optional leading sign ('+' or '-').
std::optional<BigInt> ParseBalance(std::string_view text) {
  // "+5" is read as "5"; "+-5" is refused here, because dropping the plus would leave a valid
  // "-5".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  return BigInt::FromDecimal(text);
}

}  // namespace

Result<types::Block> ApplyGenesis(const Genesis& gen, state::StateDB& sdb) {
  for (const auto& [key, account] : gen.Alloc) {
    auto address = types::HexToAddress(key);
    if (!address) return Fail(Wrapf(address.error(), "invalid address {}", key));
    auto balance = ParseBalance(account.Balance);
    if (!balance) return Fail(Errorf("invalid balance for {}: {}", key, account.Balance));
    if (auto err = sdb.AddBalance(*address, *balance)) return Fail(Wrapf(err, "credit {}", key));
  }

  types::BlockHeader header;
  header.Version = 1;
  header.Height = 0;
  header.Timestamp = gen.Timestamp != 0 ? gen.Timestamp
                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
  // Read only after the last credit, or the root would not cover all balances.
  header.StateRoot = sdb.StateRoot();
  return types::NewBlock(std::move(header), {});
}

}  // namespace orvane::blockchain
