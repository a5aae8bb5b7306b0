// The front service and the handling of each request.
#include "front_service.hpp"

#include <limits>

namespace kodaru {

uint64_t parseRequestNumber(std::string_view value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Saturates at the first digit that would pass the maximum; the scan ends there.
    if (n > (kMax - digit) / 10) return kMax;
    n = n * 10 + digit;
  }
  return n;
}

bool isInternalHeaderName(std::string_view name) {
  if (name.size() < kInternalHeaderPrefix.size()) return false;
  return http::equalsIgnoreCase(name.substr(0, kInternalHeaderPrefix.size()),
                                kInternalHeaderPrefix);
}

void removeInternalHeaders(http::Header& header) {
  auto& fields = header.fields();
  std::erase_if(fields, [](const http::Header::Field& f) { return isInternalHeaderName(f.name); });
}

}  // namespace kodaru
