// MIME sniffing of response bodies: every input yields one of the media types the rules
// define, decided by the first kSniffLength bytes alone.
#include <algorithm>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/sniff.hpp"

using kodaru::http::detectContentType;
using kodaru::http::kSniffLength;

namespace {

constexpr std::string_view kTypes[] = {
    "application/octet-stream",
    "application/ogg",
    "application/pdf",
    "application/postscript",
    "application/x-gzip",
    "application/x-rar-compressed",
    "application/zip",
    "audio/aiff",
    "audio/midi",
    "audio/mpeg",
    "audio/wave",
    "image/bmp",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/webp",
    "image/x-icon",
    "text/html; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "text/xml; charset=utf-8",
    "video/avi",
    "video/mp4",
    "video/webm",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = detectContentType(in);
  FUZZ_CHECK(std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes));
  FUZZ_CHECK(detectContentType(in.substr(0, kSniffLength)) == type);
  return 0;
}
