// The field table and the rules built on it.
#include "http/field_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kodaru::http {

namespace {

struct FieldRule {
  std::string_view name;  // canonical
  unsigned flags;
};

// Sorted by name for the binary search below.
constexpr std::array<FieldRule, 12> kFieldRules{{
    {"Connection", kHopByHop},
    {"Content-Length", kOwnedByRequestHead | kOwnedByResponseHead | kNotATrailer},
    {"Host", kOwnedByRequestHead},
    {"Keep-Alive", kHopByHop},
    {"Proxy-Authenticate", kHopByHop},
    {"Proxy-Authorization", kHopByHop},
    {"Proxy-Connection", kHopByHop},
    {"Te", kHopByHop},
    {"Trailer", kHopByHop | kOwnedByRequestHead | kOwnedByResponseHead | kNotATrailer},
    {"Transfer-Encoding", kHopByHop | kOwnedByRequestHead | kOwnedByResponseHead | kNotATrailer},
    {"Upgrade", kHopByHop},
    {"User-Agent", kOwnedByRequestHead},
}};

static_assert(std::is_sorted(kFieldRules.begin(), kFieldRules.end(),
                             [](const FieldRule& a, const FieldRule& b) {
                               return a.name < b.name;
                             }));

// Bit n is set when some hop-by-hop name is n bytes long: most fields are told apart by
// their length alone.
constexpr uint64_t hopByHopLengths() {
  uint64_t mask = 0;
  for (const FieldRule& r : kFieldRules) {
    if (r.flags & kHopByHop) mask |= uint64_t{1} << r.name.size();
  }
  return mask;
}
constexpr uint64_t kHopByHopLengths = hopByHopLengths();

// The same for every name in the table.
constexpr uint64_t ruleLengths() {
  uint64_t mask = 0;
  for (const FieldRule& r : kFieldRules) mask |= uint64_t{1} << r.name.size();
  return mask;
}
constexpr uint64_t kRuleLengths = ruleLengths();
static_assert(std::all_of(kFieldRules.begin(), kFieldRules.end(),
                          [](const FieldRule& r) { return r.name.size() < 64; }));

bool isHopByHop(std::string_view name) {
  if (name.size() >= 64 || !((kHopByHopLengths >> name.size()) & 1)) return false;
  for (const FieldRule& r : kFieldRules) {
    if ((r.flags & kHopByHop) && r.name == name) return true;
  }
  return false;
}

std::string_view trimNameChars(std::string_view s) {
  auto isTrim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrim(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

unsigned fieldFlags(std::string_view canonicalName) {
  if (canonicalName.size() >= 64 || !((kRuleLengths >> canonicalName.size()) & 1)) return 0;
  auto it = std::lower_bound(kFieldRules.begin(), kFieldRules.end(), canonicalName,
                             [](const FieldRule& r, std::string_view n) { return r.name < n; });
  return (it != kFieldRules.end() && it->name == canonicalName) ? it->flags : 0;
}

void removeHopByHopFields(Header& h) {
  // The names a "Connection" value lists, in the form a lookup by that name would match.
  std::array<std::string, 8> listed;
  std::vector<std::string> moreListed;
  size_t listedCount = 0;
  if (const auto* conn = h.valuesRaw("Connection")) {
    for (const std::string& v : *conn) {
      std::string_view rest(v);
      while (true) {
        size_t comma = rest.find(',');
        std::string_view name = trimNameChars(rest.substr(0, comma));
        if (!name.empty()) {
          if (listedCount < listed.size()) {
            listed[listedCount++] = canonicalHeaderKey(name);
          } else {
            moreListed.push_back(canonicalHeaderKey(name));
          }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  auto isListed = [&](const std::string& name) {
    for (size_t i = 0; i < listedCount; ++i) {
      if (listed[i] == name) return true;
    }
    return std::find(moreListed.begin(), moreListed.end(), name) != moreListed.end();
  };
  // One walk drops both, moving the fields that stay once.
  std::vector<Header::Field>& fields = h.fields();
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    if (isHopByHop(name) || (listedCount > 0 && isListed(name))) continue;
    if (kept != i) fields[kept] = std::move(fields[i]);
    ++kept;
  }
  fields.resize(kept);
}

std::string upgradeType(const Header& h) {
  const auto* conn = h.valuesRaw("Connection");
  if (!conn || !valuesHaveToken(*conn, "upgrade")) return "";
  return std::string(h.getRaw("Upgrade"));
}

bool isPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace kodaru::http
