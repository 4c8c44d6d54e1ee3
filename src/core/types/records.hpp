// The chain records: accounts, public and private transactions, block headers, blocks,
// receipts and logs, with their serialization (one top-level value of the binary value
// encoding on a fresh stream) and their hashes. Plain structs; the free functions are
// safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"

namespace orvane::types {

using Bytes = std::vector<uint8_t>;
using Signature = std::array<uint8_t, 65>;
using Point33 = std::array<uint8_t, 33>;

class TypeRegistry;

struct Account {
  types::Address Address;
  std::optional<BigInt> Balance;  // absent when the stream carries none
  uint64_t Nonce = 0;
  types::Hash CodeHash;
  types::Hash StorageRoot;

  bool IsContract() const { return !CodeHash.IsZero(); }
  friend bool operator==(const Account&, const Account&) = default;
};

// An account with that address, a present zero balance, nonce 0 and zero hashes.
Account NewAccount(const types::Address& address);

struct Transaction {
  types::Address From;
  types::Address To;  // zero: contract creation
  std::optional<BigInt> Value;
  uint64_t Nonce = 0;
  uint64_t GasLimit = 0;
  uint64_t GasPrice = 0;
  Bytes Data;
  types::Signature Signature{};

  bool IsContractCreation() const { return To.IsZero(); }
  // GasLimit × GasPrice, wrapping modulo 2^64.
  uint64_t GasCost() const { return GasLimit * GasPrice; }
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct TxInput {
  types::Hash KeyImage;
  std::vector<Bytes> RingMembers;
  Bytes RingSignature;
  friend bool operator==(const TxInput&, const TxInput&) = default;
};

struct TxOutput {
  Point33 OneTimeAddress{};
  Point33 Commitment{};
  Point33 TxPublicKey{};
  Bytes EncryptedAmount;
  friend bool operator==(const TxOutput&, const TxOutput&) = default;
};

struct PrivateTransaction {
  uint8_t Version = 0;
  std::vector<TxInput> Inputs;
  std::vector<TxOutput> Outputs;
  uint64_t Fee = 0;
  Bytes Extra;
  uint64_t GasLimit = 0;
  uint64_t GasPrice = 0;

  bool IsPrivate() const { return true; }
  uint64_t GasCost() const { return GasLimit * GasPrice; }
  friend bool operator==(const PrivateTransaction&, const PrivateTransaction&) = default;
};

struct BlockHeader {
  uint32_t Version = 0;
  uint64_t Height = 0;
  int64_t Timestamp = 0;
  types::Hash PrevBlockHash;
  types::Hash StateRoot;
  types::Hash TxRoot;
  types::Address ValidatorAddr;
  types::Signature Signature{};
  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// Blocks hold their parts by reference, as they are shared between the chain, the store
// and the network once made; a decoded block may lack its header.
struct Block {
  std::shared_ptr<BlockHeader> Header;
  std::vector<std::shared_ptr<Transaction>> Transactions;
  std::vector<std::shared_ptr<PrivateTransaction>> PrivateTransactions;
};

Block NewBlock(BlockHeader header, std::vector<std::shared_ptr<Transaction>> transactions);

struct Log {
  types::Address Address;
  std::vector<types::Hash> Topics;
  Bytes Data;
  friend bool operator==(const Log&, const Log&) = default;
};

struct Receipt {
  types::Hash TxHash;
  types::Hash BlockHash;
  uint64_t Height = 0;
  uint64_t GasUsed = 0;
  bool Success = false;
  std::vector<Log> Logs;
  std::string Error;  // failure text; empty on success
  types::Address ContractAddress;
  Bytes ReturnData;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Serialization under the process-wide type numbering (TypeRegistry::Process()).
Result<Bytes> Encode(const Account& v);
Result<Bytes> Encode(const Transaction& v);
Result<Bytes> Encode(const PrivateTransaction& v);
Result<Bytes> Encode(const Block& v);
Result<Bytes> Encode(const Receipt& v);
// The same under an explicit numbering (tests compare the node's and the wallet's).
Result<Bytes> Encode(TypeRegistry& reg, const Account& v);
Result<Bytes> Encode(TypeRegistry& reg, const Transaction& v);
Result<Bytes> Encode(TypeRegistry& reg, const PrivateTransaction& v);
Result<Bytes> Encode(TypeRegistry& reg, const Block& v);
Result<Bytes> Encode(TypeRegistry& reg, const Receipt& v);

// The bytes tx takes inside an encoded block: its value without the type descriptions and
// framing its own encoding carries. A block's encoding is the sum of these for its public
// transactions plus a small fixed part (descriptions, header, counts).
size_t TxSizeInBlock(const Transaction& tx);

// Decoding reads one value and ignores what follows; it never depends on a numbering.
Result<Account> DecodeAccount(std::span<const uint8_t> data);
Result<Transaction> DecodeTx(std::span<const uint8_t> data);
Result<PrivateTransaction> DecodePrivateTx(std::span<const uint8_t> data);
Result<Block> DecodeBlock(std::span<const uint8_t> data);
Result<Receipt> DecodeReceipt(std::span<const uint8_t> data);

// Record hashes: SHA-256 over the preimage streams, under the process-wide numbering or an
// explicit one. A transaction without Value hashes its magnitude as empty (zero).
Hash TxHash(const Transaction& tx);
Hash TxHash(TypeRegistry& reg, const Transaction& tx);
Hash PrivateTxHash(const PrivateTransaction& tx);
Hash PrivateTxHash(TypeRegistry& reg, const PrivateTransaction& tx);
Hash HeaderHash(const BlockHeader& h);
Hash HeaderHash(TypeRegistry& reg, const BlockHeader& h);
// The hash of a block is its header's; a block without header hashes as a zero header.
Hash BlockHash(const Block& b);
// The root a block's header names for its transactions, so that the header's signature covers
// them: SHA-256 over the node's hash of each public transaction, then the hash of each private
// one, in block order; zero for a block without transactions.
Hash TxRoot(const Block& b);
// The same from the node hashes of b's public transactions, worked out beforehand (one per
// transaction, in block order).
Hash TxRoot(const Block& b, std::span<const Hash> txHashes);

}  // namespace orvane::types
