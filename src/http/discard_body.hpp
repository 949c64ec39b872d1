#pragma once

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace http::detail {

// A request body that is read off the connection and thrown away: no handler
// here looks at bodies, and keeping them would let a client fill memory.
// The reader's members keep the names the parser calls them by.
// NOLINTBEGIN(readability-identifier-naming)
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};
// NOLINTEND(readability-identifier-naming)

}  // namespace http::detail
