// The event loop's per-socket "try the operation at once" flags, which Asio keeps private.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace kodaru::http {

// The flags of the socket's registration, indexed by the reactor's read_op, write_op and
// except_op; nullptr where this build of Asio does not have them (the callers then fall back
// to the public interface's behaviour). Events with an error, a hang-up or urgent data set
// the except_op flag, events with bytes alone do not.
bool* reactorTryFlags(boost::asio::ip::tcp::socket& s);

}  // namespace kodaru::http
