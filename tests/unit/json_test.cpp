// The host channel's JSON texts: the records byte for byte and the string escaping.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "host_channel.hpp"

namespace kodaru {
namespace {

TEST(JsonString, EscapesByTable) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"plain text", "plain text"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x0b\x1f", R"(\u0001\u000b\u001f)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x7f/", "\x7f/"},                                 // DEL and slash unchanged
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},  // JavaScript line ends
      {"\xe2\x82"
       "A",
       R"(\ufffd\ufffdA)"},              // cut-off sequence: one per byte
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"a\x80"
       "b",
       R"(a\ufffdb)"},  // lone continuation byte
      {"\xff", R"(\ufffd)"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The appender writes the surrounding quotes itself, so the expected text gets them added
    // below.
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.want;
  }
}

TEST(JsonInt, PlainDecimal) {
  // All four numbers go into one string, which shows that the appenders neither clear it nor add
  // separators.
  std::string out;
  appendJsonInt(out, 0);
  out += ',';
  appendJsonInt(out, -42);
  out += ',';
  // The smallest int64_t has no positive counterpart, so code that negates before printing digits
  // would overflow here.
  appendJsonInt(out, std::numeric_limits<int64_t>::min());
  out += ',';
  appendJsonUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "0,-42,-9223372036854775808,18446744073709551615");
}

TEST(IPCMessage, WorkedExamplesByteForByte) {
  StartMessage start;
  start.Payload.InitDuration = 152;
  start.Payload.HTTPPort = 3000;
  std::string startText = encodeIPCMessage(start);
  EXPECT_EQ(startText,
            R"({"type":"server-started","payload":{"initDuration":152,"httpPort":3000}})");
  EXPECT_EQ(startText.size(), 72u);
  // The length argument is needed: built from the bare literal, the string would stop at the zero
  // byte and be empty.
  EXPECT_EQ(encodeIPCFrame(start), startText + std::string("\0", 1));

  EndMessage end;
  // These 8 bytes grow to 25: the angle brackets and the ampersand take six bytes each, the two
  // quotes two each, and a, b and c stay. The other 71 bytes of the text make up the 96 checked
  // below.
  end.Payload.Context.InvocationID = "a<b>&\"c\"";
  end.Payload.Context.RequestID = 42;
  std::string endText = encodeIPCMessage(end);
  EXPECT_EQ(
      endText,
      R"({"type":"end","payload":{"context":{"invocationId":"a\u003cb\u003e\u0026\"c\"","requestId":42}}})");
  EXPECT_EQ(endText.size(), 96u);
  EXPECT_EQ(encodeIPCFrame(end).size(), 97u);
}

TEST(IPCMessage, EdgeValues) {
  EndMessage end;
  // The literal is split because a hex escape takes every hex digit that follows, so the A would
  // otherwise become part of it.
  end.Payload.Context.InvocationID =
      "\xe2\x82"
      "A";
  end.Payload.Context.RequestID = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(
      encodeIPCMessage(end),
      R"({"type":"end","payload":{"context":{"invocationId":"\ufffd\ufffdA","requestId":18446744073709551615}}})");

  // A set error member would follow the context; nothing sets it, so it normally never shows.
  end.Payload.Error = "x";
  EXPECT_EQ(
      encodeIPCMessage(end),
      R"({"type":"end","payload":{"context":{"invocationId":"\ufffd\ufffdA","requestId":18446744073709551615},"error":"x"}})");

  UnrecoverableErrorMessage fatalMsg;
  fatalMsg.Payload.ExitCode = 0;
  // The explicit length of 8 keeps the bytes behind the embedded zero.
  fatalMsg.Payload.Message = std::string("bad\0byte", 8);
  std::string frame = encodeIPCFrame(fatalMsg);
  EXPECT_EQ(
      frame,
      std::string(
          R"({"type":"unrecoverable-error","payload":{"exitCode":0,"message":"bad\u0000byte"}})") +
          std::string("\0", 1));
  // The one zero byte left is the terminator, so a reader can split frames at zero bytes.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\0'), 1);

  fatalMsg.Payload.ExitCode = -7;
  fatalMsg.Payload.Message = "x";
  EXPECT_EQ(encodeIPCMessage(fatalMsg),
            R"({"type":"unrecoverable-error","payload":{"exitCode":-7,"message":"x"}})");
}

}  // namespace
}  // namespace kodaru
