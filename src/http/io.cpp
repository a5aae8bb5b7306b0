// Socket and buffered writers.
#include "http/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kodaru::http {

namespace asio = boost::asio;

awaitable<IoResult> SocketWriter::write(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return IoResult{n, Error::fromErrno(ec.value())};
  co_return IoResult{n, {}};
}

awaitable<IoResult> BufferedWriter::write(std::span<const char> data) {
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data.data(), data.size());
    co_return IoResult{data.size(), {}};
  }
  if (!buf_.empty()) {
    // Top the buffer up, pass it on whole, then take the rest as a new run.
    size_t take = size_ - buf_.size();
    buf_.append(data.data(), take);
    IoResult r = co_await out_.write(buf_);
    if (r.err) {
      co_return IoResult{r.n >= buf_.size() - take ? r.n - (buf_.size() - take) : 0, r.err};
    }
    buf_.clear();
    data = data.subspan(take);
    size_t done = take;
    if (data.size() <= size_) {
      buf_.append(data.data(), data.size());
      co_return IoResult{done + data.size(), {}};
    }
    IoResult r2 = co_await out_.write(data);
    co_return IoResult{done + r2.n, r2.err};
  }
  // Larger than the whole buffer: no point copying it.
  co_return co_await out_.write(data);
}

awaitable<Error> BufferedWriter::flush() {
  if (buf_.empty()) co_return Error{};
  IoResult r = co_await out_.write(buf_);
  buf_.erase(0, r.n);
  co_return r.err;
}

}  // namespace kodaru::http
