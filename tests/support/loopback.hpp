// A connected pair of loopback TCP sockets for tests that drive both ends on one event loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace kodaru::testing {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopbackPair(
    boost::asio::io_context& io) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

}  // namespace kodaru::testing
