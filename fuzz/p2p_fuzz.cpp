// Arbitrary bytes as what a peer sends: frames read back to back by the frame reader, each
// message handed to the node's peer handler as a connection would. The peer's socket is
// never connected, so answers are queued, fail to write and close it, as for a peer gone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "core/common/byte_budget.hpp"
#include "core/p2p/conn.hpp"
#include "core/p2p/message.hpp"
#include "core/p2p/node_handler.hpp"
#include "fuzz_node.hpp"

namespace {

using namespace orvane;

// A read-only stream over the input, as boost::asio::read wants it.
class InputStream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (left_ == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_, left_));
    data_ += n;
    left_ -= n;
    ec = {};
    return n;
  }

 private:
  const uint8_t* data_;
  size_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static node::Node& n = fuzz::FuzzNode();
  static p2p::NodeHandler handler(n.Importer(), n.Mempool(), n.Config().ChainID);
  static auto io = std::make_shared<p2p::asio::io_context>();

  static auto budget = std::make_shared<ByteBudget>(p2p::Limits{}.BufferBudget);

  auto peer = std::make_shared<p2p::Peer>(
      std::make_unique<p2p::Peer::Conn>(io, p2p::asio::make_strand(*io), p2p::tcp::socket(*io)),
      /*inbound=*/true, p2p::Limits{}, budget);
  InputStream stream(data, size);
  for (;;) {
    // A frame longer than what is left ends at the end of the input, having allocated only
    // about what arrived.
    auto msg = p2p::ReadMessage(stream);
    if (!msg) break;
    handler.HandleMessage(peer, *msg);
  }
  // Runs the queued writes and closes, so nothing carries over to the next input.
  io->restart();
  io->poll();
  return 0;
}
