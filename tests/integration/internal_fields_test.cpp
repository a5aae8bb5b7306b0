// The host's internal fields never reach the user's server through the front service: not in
// the head, and not as trailer fields of a chunked request body, announced or not, in any
// letter case. The upstream reads each request with a strict parser of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/smuggling_support.hpp"

namespace kodaru::http::testing {
namespace {

struct TrailerCase {
  const char* what;
  std::string fields;   // head fields beside Host and the coding
  std::string trailer;  // the trailer section the client sends, before its empty line
  std::string seen;     // the trailer section the upstream reads, before its empty line
};

const std::string kForwardedHead =
    "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX-Forwarded-For: "
    "127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";

TEST(InternalFields, NeverForwardedAsRequestTrailers) {
  const TrailerCase cases[] = {
      {"unannounced", "", "X-Kodaru-Internal-Invocation-Id: inv-1\r\nX-Other: stays\r\n",
       "X-Other: stays\r\n"},
      {"announced", "Trailer: X-Kodaru-Internal-Invocation-Id, X-Other\r\n",
       "X-Kodaru-Internal-Invocation-Id: inv-2\r\nX-Other: stays\r\n", "X-Other: stays\r\n"},
      {"any letter case, any internal name", "",
       "x-kodaru-internal-invocation-id: a\r\nX-KODARU-INTERNAL-REQUEST-ID: 7\r\n"
       "x-Kodaru-iNTERNAL-: b\r\n",
       ""},
      {"names that only look internal stay", "",
       "X-Kodaru-Internal: kept\r\nX-Kodaru-Internalx: kept\r\n",
       "X-Kodaru-Internal: kept\r\nX-Kodaru-Internalx: kept\r\n"},
      {"beside the same field in the head", "X-Kodaru-Internal-Invocation-Id: head-id\r\n",
       "X-Kodaru-Internal-Invocation-Id: trailer-id\r\n", ""},
  };
  for (const TrailerCase& c : cases) {
    RecordingUpstream up;
    FrontWithForwarder front(up.port(), {}, true);
    TestConn conn(front.connect());
    conn.send("POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n" + c.fields +
              "\r\n2\r\nhi\r\n0\r\n" + c.trailer + "\r\n");
    ClientResponse r = readResponse(conn);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.what;
    conn.close();
    std::vector<Seen> seen = up.seen();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].bytes, kForwardedHead + "2\r\nhi\r\n0\r\n" + c.seen + "\r\n") << c.what;
  }
}

}  // namespace
}  // namespace kodaru::http::testing
