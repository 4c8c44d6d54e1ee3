// Writes the seed corpora of the fuzz targets from the golden encodings and from real
// messages, requests and files: seed_corpus <encoding testdata folder> <corpus folder>.
// Seeds are named by content, so running it again adds nothing twice.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/hex.hpp"
#include "core/crypto/aead.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/p2p/message.hpp"
#include "core/p2p/payload.hpp"
#include "core/wallet/keystore.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first Seed call; each target's seeds go into a subfolder of it named
// after that target.
fs::path g_out;

void Seed(const std::string& target, const Bytes& data) {
  fs::path dir = g_out / target;
  fs::create_directories(dir);
  // Sixteen hex digits keep 64 bits of the digest: a short name, with a clash between different
  // seeds still improbable. Equal data for the same target lands on the same file and overwrites
  // it.
  std::string name = HexEncode(crypto::Sha256(data)).substr(0, 16);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
}

// Copies by iterator, so NUL bytes inside the text survive. The RPC seeds depend on this, as their
// whole-body form starts with one.
void Seed(const std::string& target, const std::string& text) { Seed(target, Bytes(text.begin(), text.end())); }

// Puts the selector in front of a record. The codec target takes the first byte modulo 7 and
// decodes the rest, so Prefixed(1, enc) reaches DecodeTx with exactly enc.
Bytes Prefixed(uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Gives the complete encoded message, so frames can be joined without a separator and read back to
// back by the p2p target.
Bytes Frame(p2p::MessageType type, Bytes payload) { return p2p::Message{type, std::move(payload)}.Encode(); }

// Throws on bad hex, and nothing here catches it: a damaged golden vector ends the run instead of
// silently leaving a seed out.
Bytes FromHex(const std::string& hex) {
  auto b = HexDecode(hex);
  if (!b) throw std::runtime_error("bad hex in golden vectors: " + hex.substr(0, 16));
  return *b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_corpus <encoding testdata folder> <corpus folder>\n");
    return 2;
  }
  fs::path testdata = argv[1];
  g_out = argv[2];
  // Both files are parsed before any seed is written, and a file that is absent or not JSON throws
  // here.
  auto node = nlohmann::json::parse(std::ifstream(testdata / "node.json"));
  auto wallet = nlohmann::json::parse(std::ifstream(testdata / "wallet.json"));

  // Records, one decoder each: the selector byte is the codec target's switch.
  std::vector<Bytes> blocks, txs, privateTxs;
  // The numbers must follow the case labels in codec_fuzz.cpp; renumbering them there would send
  // these records to the wrong decoder.
  const std::array<std::pair<const char*, uint8_t>, 5> kinds = {
      {{"blocks", 0}, {"transactions", 1}, {"privateTransactions", 2}, {"accounts", 3}, {"receipts", 4}}};
  for (const auto& [key, selector] : kinds) {
    for (const auto& v : node[key]) {
      Bytes enc = FromHex(v["encode"].get<std::string>());
      Seed("codec_fuzz", Prefixed(selector, enc));
      // Kept without the selector byte, because the same encodings serve below as peer payloads
      // and as RPC parameters.
      if (selector == 0) blocks.push_back(enc);
      if (selector == 1) txs.push_back(enc);
      if (selector == 2) privateTxs.push_back(enc);
    }
  }
  for (const auto& v : wallet["transactions"]) {
    Bytes enc = FromHex(v["encode"].get<std::string>());
    Seed("codec_fuzz", Prefixed(1, enc));
    txs.push_back(enc);
  }

  // Peer traffic: every message type, alone and as a connection's opening exchange.
  using p2p::MessageType;
  Bytes hello = Frame(MessageType::Handshake, p2p::EncodeHandshake({1, "0.1.0", 5}));
  Seed("p2p_fuzz", hello);
  Seed("p2p_fuzz", Frame(MessageType::Handshake, p2p::EncodeHandshake({7, "9.9.9", 0})));
  Seed("p2p_fuzz", Frame(MessageType::Ping, {}));
  Seed("p2p_fuzz", Frame(MessageType::Pong, {}));
  Seed("p2p_fuzz", Frame(MessageType::GetBlocks, p2p::EncodeBlockRange({0, 2})));
  Seed("p2p_fuzz", Frame(MessageType::GetBlocks, p2p::EncodeBlockRange({1, 1000000})));
  for (const Bytes& b : blocks) Seed("p2p_fuzz", Frame(MessageType::NewBlock, b));
  for (const Bytes& t : txs) Seed("p2p_fuzz", Frame(MessageType::NewTx, t));
  Seed("p2p_fuzz", Frame(MessageType::Blocks, p2p::EncodeBlockList(blocks)));
  // One input holding three frames in a row, so the target passes all of them to the same peer
  // object in order, which the single-frame seeds above cannot do.
  Bytes opening = hello;
  for (const Bytes& f : {Frame(MessageType::GetBlocks, p2p::EncodeBlockRange({0, 3})),
                         Frame(MessageType::Blocks, p2p::EncodeBlockList(blocks))}) {
    opening.insert(opening.end(), f.begin(), f.end());
  }
  Seed("p2p_fuzz", opening);

  // JSON-RPC: whole bodies (first byte even) and method-indexed params (odd, then the index).
  const std::string addr = "\"0x" + std::string(40, 'a') + "\"";
  // The first two characters of the golden hash are cut and 0x is put in front again. The JSON
  // quotes are part of the string, so it can be joined straight into the arrays below.
  const std::string hash = "\"0x" + node["blocks"][0]["hash"].get<std::string>().substr(2) + "\"";
  // Entry i is the parameter list for methods[i], so both lists must keep the same order and
  // length. The front() calls need at least one transaction and one private transaction in the
  // golden files.
  const std::vector<std::string> params = {
      "[]", "[\"latest\"]", "[" + hash + "]", "[" + addr + "]", "[" + addr + ",\"pending\"]",
      "[" + hash + "]", "[" + hash + "]", "[]", "[" + addr + "]",
      "[\"0x" + HexEncode(txs.front()) + "\"]", "[]", "[" + addr + "]",
      "[\"0x" + HexEncode(privateTxs.front()) + "\"]", "[]", "[" + addr + ",{\"limit\":5}]"};
  // Same order as kMethods in rpc_fuzz.cpp, because the second form of seed carries only an index
  // into that table.
  const std::array<const char*, 15> methods = {
      "orvane_blockNumber", "orvane_getBlockByNumber", "orvane_getBlockByHash", "orvane_getBalance",
      "orvane_getTransactionCount", "orvane_getTransactionByHash", "orvane_getReceipt",
      "orvane_gasPrice", "orvane_getCode", "orvane_sendRawTransaction", "orvane_getValidators",
      "orvane_faucet", "orvane_sendPrivateTransaction", "orvane_getPrivacyInfo",
      "orvane_getTransactionsByAddress"};
  for (size_t i = 0; i < methods.size(); ++i) {
    // The NUL is built as a separate string because a literal starting with it would convert to an
    // empty std::string.
    Seed("rpc_fuzz", std::string(1, '\0') + "{\"jsonrpc\":\"2.0\",\"method\":\"" + methods[i] +
                         "\",\"params\":" + params[i] + ",\"id\":" + std::to_string(i) + "}");
    // For i = 9 the bytes are 1, 9 and the parameters: 1 is odd, and 9 % 15 picks
    // orvane_sendRawTransaction.
    Seed("rpc_fuzz", "\1" + std::string(1, static_cast<char>(i)) + params[i]);
  }
  Seed("rpc_fuzz", "\1\1[1.5,true]");
  Seed("rpc_fuzz", std::string(1, '\0') + "{\"jsonrpc\":\"2.0\",\"method\":\"nope\",\"id\":null}");
  // Params nested 60,000 deep: writing them back out once ran the serving thread out of stack.
  Seed("rpc_fuzz", std::string(1, '\0') + "{\"jsonrpc\":\"2.0\",\"method\":\"orvane_blockNumber\",\"params\":" +
                       std::string(60000, '[') + std::string(60000, ']') + ",\"id\":1}");

  // Keystores: one that opens under the fuzz target's password and memory cap, one in the
  // wallet's own parameters (refused there for its memory), and broken ones.
  const std::array<uint8_t, 32> salt{1, 2, 3};
  // Fixed salt and nonce, zero-filled after the listed bytes, give the same sealed text on each
  // run and so the same file name; random ones would add a new seed every time.
  const std::array<uint8_t, crypto::kGcmNonceSize> nonce{4, 5, 6};
  // Must equal the password in keystore_fuzz.cpp, or decryption fails and the seed no longer
  // covers the successful path.
  std::string password = "fuzz password";
  // scrypt needs about 128·N·r bytes: 128 · 1024 · 1 is 128 KiB, under the target's cap of 256
  // KiB.
  auto key = crypto::Scrypt(crypto::AsBytes(password), salt, 1024, 1, 1, 32);
  auto sealed = crypto::AesGcmSeal(*key, nonce, crypto::AsBytes(std::string_view("abandon ability able")));
  wallet::KeystoreData ks{wallet::kKeystoreVersion, HexEncode(*sealed), HexEncode(salt), HexEncode(nonce), 1024, 1, 1};
  Seed("keystore_fuzz", wallet::FormatKeystore(ks));
  // Only the recorded costs change from here on; the ciphertext is still the one sealed under N
  // 1024 and r 1, as these seeds are meant to be refused before decryption.
  ks.ScryptN = wallet::kScryptN;
  ks.ScryptR = wallet::kScryptR;
  Seed("keystore_fuzz", wallet::FormatKeystore(ks));
  // scrypt costs refused before it runs: p past 16, and N·r·p past the work bound.
  ks.ScryptP = 120;
  Seed("keystore_fuzz", wallet::FormatKeystore(ks));
  // p drops to 4, within its own limit, so that the product is what counts: 524288 · 8 · 4 =
  // 16777216, with r still 8 from above.
  ks.ScryptN = 1 << 19;
  ks.ScryptP = 4;
  Seed("keystore_fuzz", wallet::FormatKeystore(ks));
  Seed("keystore_fuzz", "{\"version\":2}");
  Seed("keystore_fuzz", "{\"version\":1,\"salt\":\"zz\",\"scrypt_n\":3}");
  // Valid JSON that is not an object.
  Seed("keystore_fuzz", "null");

  // The last two amounts sit on either side of the limit, 2^256 - 1 wei and 2^256 wei. 1e300000000
  // is a short text whose written-out value would have 300 million zeros, and
  // 0.1000000000000000000000 has more than 18 decimals but is still a whole number of wei.
  for (const char* amount : {"0.25", "1", "1e3", ".5", "5.", "-0", "-1", "+2", "2.5E-1", "1e-19",
                             "12345678901234567890", "1.15792089237316195e59", "1e77", "1e300000000", "inf",
                             "0.001", "0.123456789123456789", "0.0000000000000000001",
                             "1.0000000000000000001", "007.50", "0.1000000000000000000000",
                             "115792089237316195423570985008687907853269984665640564039457.584007913129639935",
                             "115792089237316195423570985008687907853269984665640564039457.584007913129639936"}) {
    Seed("amount_fuzz", std::string(amount));
  }

  // Seed phrases as people type them: spacing, capitals, full-width letters, other scripts.
  for (const char* phrase :
       {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
        "  ABANDON\tabandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon About\n",
        "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x84\xef\xbd\x8f\xef\xbd\x8e abandon "
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
        "legal\xc2\xa0winner\xe3\x80\x80thank year wave sausage worth useful legal winner thank yellow",
        "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abuot",
        "\xed\x95\x9c\xea\xb0\x80 s\xcc\x87\xcc\xa3 \xef\xb7\xba \xef\xac\x81 \xff\xfe"}) {
    // No phrase contains a NUL, so each is taken whole, including the final 0xff 0xfe, which is
    // not valid UTF-8 and tests that Nfkd still returns valid text.
    Seed("mnemonic_fuzz", std::string(phrase));
  }
  return 0;
}
