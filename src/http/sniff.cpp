// WHATWG MIME sniffing: the byte-pattern tables, then images, audio and video, archives, and
// the text-or-binary fallback.
#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace kodaru::http {

namespace {

// Guesses a content type from the first bytes of a body. detectContentType cuts the input to
// kSniffLength and tries markup after leading whitespace. The first byte then picks one of two
// paths: the full signature table, where the first match wins, or just MP4 and the text-or-binary
// fallback. The helpers share no mutable state and check lengths before indexing, so short input
// simply fails to match. The returned views point to string literals and outlive the data.
bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Control bytes that plain text does not use. Tab, LF, FF, CR and ESC (0x1B) are left out, and so
// are 0x7F and up, so UTF-8 and Latin-1 text is not taken for binary.
constexpr bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Bytes go through unsigned char because plain char may be signed, and 0xFF would then compare as
// -1. The caller must keep i below s.size().
unsigned char at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Pattern matching with a mask; mask "" means all 0xFF. Leading whitespace is skipped first
// when asked.
bool matches(std::string_view data, std::string_view pattern, std::string_view mask = {},
             bool skipWhitespace = false) {
  size_t i = 0;
  if (skipWhitespace) {
    while (i < data.size() && isWhitespace(at(data, i))) ++i;
  }
  // i never passes data.size(), so the subtraction cannot wrap. Masked-out pattern bytes count
  // towards the required length too.
  if (data.size() - i < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p, ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[p]);
    // Only the data is masked, so a pattern must hold 0x00 wherever its mask does, and a non-empty
    // mask must be at least as long as the pattern.
    if ((at(data, i) & m) != static_cast<unsigned char>(pattern[p])) return false;
  }
  return true;
}

// An HTML tag pattern: case-insensitive letters, whitespace skipped, then a tag-terminating
// byte (space or ">").
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(at(data, i))) ++i;
  // The extra byte is the terminator: "<html" at the very end of the data does not match.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p, ++i) {
    unsigned char c = at(data, i);
    unsigned char want = static_cast<unsigned char>(tag[p]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, as it would turn the space in "<!DOCTYPE HTML" into 0x00.
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  // The terminator keeps short tags apart from longer words: "<B" matches "<b>" but not "<br>" or
  // "<body>".
  return at(data, i) == 0x20 || at(data, i) == 0x3E;
}

bool isMp4(std::string_view s) {
  if (s.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. The whole box must lie within the sniffed
  // bytes, which also keeps the brand loop below in range.
  uint32_t boxSize = (uint32_t{at(s, 0)} << 24) | (uint32_t{at(s, 1)} << 16) |
                     (uint32_t{at(s, 2)} << 8) | uint32_t{at(s, 3)};
  if (s.size() < boxSize || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Compatible brands are four bytes each and start at 16, after the major brand at 8 and the
  // minor version at 12. A 24-byte box has two, at 16 and 20. Three bytes are compared, so "mp41"
  // and "mp42" both count.
  for (size_t read = 16; read + 3 <= boxSize; read += 4) {
    if (s.substr(read, 3) == "mp4") return true;
  }
  return false;
}

bool isWebm(std::string_view s) {
  if (s.size() < 4 || !matches(s, "\x1A\x45\xDF\xA3")) return false;
  size_t iter = 4;
  // Looks for the EBML DocType element, ID 0x42 0x82, starting no later than offset 37. The first
  // one found with enough bytes after it settles the answer.
  while (iter < s.size() && iter < 38) {
    if (iter + 1 < s.size() && at(s, iter) == 0x42 && at(s, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= s.size()) break;
      // The length of the vint that follows: one more than its leading zero bits, up to 8.
      size_t numberSize = 1;
      unsigned mask = 0x80;
      // A first byte of 0x84 has its top bit set, so the length takes one byte; 0x40 means two.
      // The value itself is not used, only skipped.
      while (numberSize < 8 && numberSize < s.size() && (at(s, iter) & mask) == 0) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 >= s.size()) break;
      // The name may be padded with zero bytes in front, so these are passed over before the
      // comparison.
      size_t j = iter;
      while (j < s.size() && at(s, j) == 0x00) ++j;
      return s.substr(j).starts_with("webm");
    }
    ++iter;
  }
  return false;
}

// MP3 frames without an ID3 tag: a valid frame header, and another one right after the frame.
bool mp3HeaderAt(std::string_view s, size_t offset) {
  if (s.size() < offset + 4) return false;
  // The frame sync is eleven set bits: the whole first byte and the top three of the second.
  if (at(s, offset) != 0xFF || (at(s, offset + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (at(s, offset + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  unsigned bitRate = (at(s, offset + 2) & 0xF0) >> 4;
  // Rejecting 15 here and sample rate 3 below also keeps both indexes inside the tables of
  // isMp3WithoutId3, which have 15 and 3 entries.
  if (bitRate == 15) return false;
  unsigned sampleRate = (at(s, offset + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  // The layer is stored in reverse, so only the bits 01 mean Layer III.
  return 4 - layer == 3;
}

bool isMp3WithoutId3(std::string_view s) {
  static constexpr uint32_t kMp3Rates[] = {0,      32000,  40000,  48000,  56000,
                                           64000,  80000,  96000,  112000, 128000,
                                           160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMp25Rates[] = {0,     8000,   16000,  24000,  32000,
                                            40000, 48000,  56000,  64000,  80000,
                                            96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  if (!mp3HeaderAt(s, 0)) return false;
  unsigned version = (at(s, 1) & 0x18) >> 3;
  unsigned bitRateIndex = (at(s, 2) & 0xF0) >> 4;
  uint32_t bitRate = (version & 0x01) ? kMp25Rates[bitRateIndex] : kMp3Rates[bitRateIndex];
  uint32_t sampleRate = kSampleRates[(at(s, 2) & 0x0C) >> 2];
  unsigned pad = (at(s, 2) & 0x02) >> 1;
  uint32_t scale = version == 1 ? 72 : 144;
  // Integer division drops the fraction: 128000 * 144 / 44100 gives 417, or 418 with padding. The
  // largest product, 320000 * 144, fits in 32 bits.
  uint32_t size = bitRate * scale / sampleRate + (pad ? 1 : 0);
  // Bit rate index 0 gives a size of 0 or 1. Without the lower bound, size 0 would make the first
  // header confirm itself.
  if (size < 4 || size > s.size()) return false;
  return mp3HeaderAt(s, size);
}

// The first bytes of the signatures checked without skipping whitespace (MP4 aside).
bool startsSignature(unsigned char c) {
  switch (c) {
    case '%':
    case 0xFE:
    case 0xFF:
    case 0xEF:
    case 0x00:
    case 'B':
    case 'G':
    case 'R':
    case 0x89:
    case 'F':
    case 'I':
    case 'O':
    case 'M':
    case 0x1A:
    case 0x1F:
    case 'P':
      return true;
    default:
      return false;
  }
}

// isBinaryByte as a table: the fallback looks at every byte sniffed, for most bodies.
constexpr std::array<bool, 256> makeBinaryBytes() {
  std::array<bool, 256> t{};
  // c is an int because an unsigned char would wrap from 255 to 0 and the loop would never end.
  for (int c = 0; c < 256; ++c) t[c] = isBinaryByte(static_cast<unsigned char>(c));
  return t;
}
constexpr std::array<bool, 256> kBinaryByte = makeBinaryBytes();

// One binary byte is enough to decide. Empty data has none and counts as text.
std::string_view textOrBinary(std::string_view data) {
  for (char c : data) {
    if (kBinaryByte[static_cast<unsigned char>(c)]) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  // Scriptable types.
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  // Every markup pattern starts with "<" after the leading whitespace, and every other signature
  // below (MP4 aside, whose first bytes are a box size) with one of a few bytes: plain text,
  // the common case, skips the whole table.
  size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isWhitespace(at(data, firstNonSpace))) ++firstNonSpace;
  // Whitespace is skipped only for markup; a "%PDF-" after a space is sniffed as text.
  if (firstNonSpace < data.size() && data[firstNonSpace] == '<') {
    for (std::string_view tag : kHtmlTags) {
      if (matchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
    }
    // Unlike the tags, this is case-sensitive and needs no terminating byte.
    if (matches(data, "<?xml", {}, true)) return "text/xml; charset=utf-8";
  }
  // The empty test must come first, as at(data, 0) needs a byte.
  if (data.empty() || !startsSignature(at(data, 0))) {
    if (isMp4(data)) return "video/mp4";
    return textOrBinary(data);
  }
  if (matches(data, "%PDF-")) return "application/pdf";

  if (matches(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks; each pattern is four bytes long, the last ones masked out.
  using namespace std::string_view_literals;
  // The marks come before the fallback because ASCII text in UTF-16 is full of 0x00 bytes, which
  // would make it binary. The sv suffix keeps the embedded zeros in the length.
  if (matches(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) {
    return "text/plain; charset=utf-16be";
  }
  if (matches(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) {
    return "text/plain; charset=utf-16le";
  }
  if (matches(data, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv)) {
    return "text/plain; charset=utf-8";
  }

  // Images.
  if (matches(data, "\x00\x00\x01\x00"sv) || matches(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (matches(data, "BM")) return "image/bmp";
  if (matches(data, "GIF87a") || matches(data, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the file's own size and are masked out. WebP, AVI and WAVE all start with
  // "RIFF", so the bytes from 8 on tell them apart.
  if (matches(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (matches(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (matches(data, "\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video.
  constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // The literal is split because a hex escape takes every hex digit after it: "\x00AIFF" would
  // read A as part of the escape. The same goes for "AVI " below.
  if (matches(data,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              kRiffMask))
    return "audio/aiff";
  if (matches(data, "ID3")) return "audio/mpeg";
  if (matches(data, "OggS\x00"sv)) return "application/ogg";
  if (matches(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matches(data,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              kRiffMask))
    return "video/avi";
  if (matches(data,
              "RIFF\x00\x00\x00\x00"
              "WAVE"sv,
              kRiffMask))
    return "audio/wave";
  // Tried here as well because a small box size starts with 0x00, which startsSignature accepts,
  // so such a file never takes the short path above.
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (isMp3WithoutId3(data)) return "audio/mpeg";

  // Archives.
  if (matches(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (matches(data, "PK\x03\x04")) return "application/zip";
  if (matches(data, "Rar \x1A\x07\x00"sv) || matches(data, "Rar!\x1A\x07\x00"sv)) {
    return "application/x-rar-compressed";
  }

  // Reached when only the first byte looked like a signature, as with text starting with "Read".
  return textOrBinary(data);
}

}  // namespace kodaru::http
