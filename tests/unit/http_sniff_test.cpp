// Content types sniffed from the first bytes of a body.
#include <gtest/gtest.h>

#include <string>

#include "http/sniff.hpp"

namespace kodaru::http {
namespace {

using namespace std::string_literals;

// Neighbouring rows mark the borders of a rule: "<html" with nothing behind it stays plain text,
// and so does "<?XML" in capitals. The last two rows pin the sniffed length: after 1444 letters
// the 0x01 is byte 1445 and is seen, after 1445 letters it is byte 1446 and is not.
TEST(DetectContentType, Signatures) {
  struct Case {
    const char* name;
    // A std::string, because samples may contain NUL bytes. To keep what follows a NUL, the
    // literal needs the s suffix, as conversion from a plain one stops there. Some literals are
    // split after an escape because the next letter is also a hex digit: "\x00def" would be read
    // as one long escape.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "OK", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9 \xE2\x82\xAC", "text/plain; charset=utf-8"},
      {"json is text", "{\"a\": 1}\n", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after whitespace, any case", " \t\r\n<hTmL>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"p tag with space", "<p class=x>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<pre>", "text/plain; charset=utf-8"},
      {"tag cut short", "<html", "text/plain; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00", "image/bmp"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x20\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x03\x00", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"mp4 brand later",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "iso2mp41"s,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x04"s,
       "video/webm"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"binary", "\x01\x02\x03", "application/octet-stream"},
      {"nul byte",
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {"escape byte is text", "\x1B[0m", "text/plain; charset=utf-8"},
      {"binary beyond the sniffed length", std::string(1445, 'a') + "\x01",
       "text/plain; charset=utf-8"},
      {"binary inside the sniffed length", std::string(1444, 'a') + "\x01",
       "application/octet-stream"},
  };
  // A wrong type in one row does not stop the others from being tried; the name tells them apart.
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentType, Mp3FramesWithoutId3) {
  // A frame header, a frame whose size the rules compute from it (261 bytes here), and a
  // second header right behind it.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(257, '\x55');
  // The second header starts at 4 + 257 = 261, just where the computed size puts it. Its 4 bytes
  // are enough for the match, with no second frame body behind them.
  EXPECT_EQ(detectContentType(frame + frame.substr(0, 4)), "audio/mpeg");
  // With no second header the audio match fails, and the 0x00 in the first header then makes the
  // data binary, not text.
  EXPECT_EQ(detectContentType(frame), "application/octet-stream");
}

}  // namespace
}  // namespace kodaru::http
