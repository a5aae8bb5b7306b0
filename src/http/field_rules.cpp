// The field table and the rules built on it.
#include "http/field_rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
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

// True when `name`, a field's name in a header set, is what canonicalHeaderKey(listed) gives:
// the canonical form of a name made of token characters, any other name unchanged. Worked
// out byte by byte, without building that form.
bool listedMatches(std::string_view listed, std::string_view name) {
  if (listed.size() != name.size()) return false;
  bool upper = true;
  bool canonicalSame = true;
  for (size_t i = 0; i < listed.size(); ++i) {
    char c = listed[i];
    if (!isTokenChar(static_cast<unsigned char>(c))) return listed == name;
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    canonicalSame = canonicalSame && c == name[i];
    upper = c == '-';
  }
  return canonicalSame;
}

}  // namespace

unsigned fieldFlags(std::string_view canonicalName) {
  if (canonicalName.size() >= 64 || !((kRuleLengths >> canonicalName.size()) & 1)) return 0;
  auto it = std::lower_bound(kFieldRules.begin(), kFieldRules.end(), canonicalName,
                             [](const FieldRule& r, std::string_view n) { return r.name < n; });
  return (it != kFieldRules.end() && it->name == canonicalName) ? it->flags : 0;
}

void removeHopByHopFields(Header& h) {
  std::vector<Header::Field>& fields = h.fields();
  // The names a "Connection" value lists, as they are spelt there: a lookup by such a name
  // matches the field whose name is its canonical form (listedMatches). Views into the set's
  // own values, which stay in place until every field has been decided on. Kept as plain
  // pointers and lengths: the common list is one or two names, and the room for eight is
  // left unset.
  struct Listed {
    const char* data;
    size_t size;
  };
  Listed listed[8];
  std::vector<std::string_view> moreListed;
  size_t listedCount = 0;
  // Bit n set when a listed name is n bytes long (bit 63 for any longer one): a field whose
  // length no listed name has is settled without a comparison.
  uint64_t listedLengths = 0;
  if (const auto* conn = h.valuesRaw("Connection")) {
    for (const std::string& v : *conn) {
      std::string_view rest(v);
      while (true) {
        size_t comma = rest.find(',');
        std::string_view name = trimNameChars(rest.substr(0, comma));
        if (!name.empty()) {
          if (listedCount < std::size(listed)) {
            listed[listedCount++] = Listed{name.data(), name.size()};
          } else {
            moreListed.push_back(name);
          }
          listedLengths |= uint64_t{1} << std::min<size_t>(name.size(), 63);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Past a few names, every field is looked up among the listed names' canonical forms,
  // sorted once, rather than compared with each listed name in turn.
  std::vector<std::string> sortedListed;
  if (!moreListed.empty()) {
    sortedListed.reserve(listedCount + moreListed.size());
    for (size_t i = 0; i < listedCount; ++i) {
      sortedListed.push_back(canonicalHeaderKey(std::string_view(listed[i].data, listed[i].size)));
    }
    for (std::string_view l : moreListed) sortedListed.push_back(canonicalHeaderKey(l));
    std::sort(sortedListed.begin(), sortedListed.end());
  }
  auto isListed = [&](std::string_view name) {
    if (!((listedLengths >> std::min<size_t>(name.size(), 63)) & 1)) return false;
    if (!sortedListed.empty()) {
      return std::binary_search(sortedListed.begin(), sortedListed.end(), name, std::less<>());
    }
    for (size_t i = 0; i < listedCount; ++i) {
      if (listedMatches(std::string_view(listed[i].data, listed[i].size), name)) return true;
    }
    return false;
  };
  // Every field is decided on before any moves: the listed names point into the set.
  constexpr size_t kMarked = 64;
  uint64_t dropMarks = 0;  // bit i: field i goes, for the first kMarked fields
  std::vector<bool> moreDrop;
  if (fields.size() > kMarked) moreDrop.resize(fields.size() - kMarked);
  size_t dropped = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].name;
    bool drop = isHopByHop(name) || isListed(name);
    if (i < kMarked) {
      dropMarks |= uint64_t{drop} << i;
    } else {
      moreDrop[i - kMarked] = drop;
    }
    dropped += drop;
  }
  if (dropped == 0) return;
  // One walk drops them all, moving the fields that stay once; those before the first
  // dropped one stay where they are.
  size_t kept = dropMarks ? static_cast<size_t>(std::countr_zero(dropMarks)) : kMarked;
  for (size_t i = kept; i < fields.size(); ++i) {
    if (i < kMarked ? (dropMarks >> i) & 1 : moreDrop[i - kMarked]) {
      // Its storage serves the next field made on this thread; the moved-from field left in
      // its place is written over without freeing anything.
      Header::keepLooseField(std::move(fields[i]));
      continue;
    }
    if (kept != i) {
      fields[kept].name = std::move(fields[i].name);
      fields[kept].values = std::move(fields[i].values);
    }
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
