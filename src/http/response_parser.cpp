// Response head parsing and body framing.
#include "http/response_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.hpp"
#include "http/field_line.hpp"
#include "http/field_rules.hpp"

namespace kodaru::http {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Field values and reason phrases: visible bytes, blanks and obs-text; no control bytes.
bool validTextByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

inline std::string_view trimBlanks(std::string_view s) {
  return trimSpaceTab(s);
}

Result<bool> parseStatusLine(std::string_view line, ResponseHead& h) {
  auto bad = [&] { return Error("malformed status line " + quote(line)); };
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return bad();
  std::string_view proto = line.substr(0, sp);
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || !isDigit(proto[5]) || proto[6] != '.' ||
      !isDigit(proto[7])) {
    return Error("malformed protocol version " + quote(proto));
  }
  h.protoMajor = proto[5] - '0';
  h.protoMinor = proto[7] - '0';
  if (h.protoMajor != 1) return Error("unsupported protocol version " + quote(proto));
  std::string_view rest = line.substr(sp + 1);
  std::string_view code = rest.substr(0, 3);
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return Error("malformed status code " + quote(rest.substr(0, rest.find(' '))));
  }
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (h.status < 100) return Error("malformed status code " + quote(code));
  std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
  for (char c : reason) {
    if (!validTextByte(static_cast<unsigned char>(c))) return bad();
  }
  h.reason = std::string(reason);
  return true;
}

// Splits every element of every value at commas, trimming blanks, dropping empty ones.
std::vector<std::string_view> listElements(const FieldValues& values) {
  std::vector<std::string_view> out;
  for (const std::string& v : values) {
    std::string_view rest(v);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view e = trimBlanks(rest.substr(0, comma));
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<int64_t> parseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return Error("invalid Content-Length " + quote(v));
  int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return Error("invalid Content-Length " + quote(v));
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

size_t findHeadEnd(std::string_view buf, size_t& scanned) {
  size_t i = scanned;
#if defined(__SSE2__)
  // Sixteen places at a time, each checked for the start of an empty line's break ("\n\n" or
  // "\n\r\n") with the two bytes after it: one mask for the block, no call per line.
  const char* p = buf.data();
  const size_t n = buf.size();
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 18 <= n; i += 16) {
    __m128i b0;
    __m128i b1;
    __m128i b2;
    std::memcpy(&b0, p + i, 16);
    std::memcpy(&b1, p + i + 1, 16);
    std::memcpy(&b2, p + i + 2, 16);
    __m128i lf0 = _mm_cmpeq_epi8(b0, lf);
    __m128i twoLf = _mm_and_si128(lf0, _mm_cmpeq_epi8(b1, lf));
    __m128i lfCrLf =
        _mm_and_si128(_mm_and_si128(lf0, _mm_cmpeq_epi8(b1, cr)), _mm_cmpeq_epi8(b2, lf));
    auto both = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(twoLf, lfCrLf)));
    if (both != 0) {
      size_t at = i + static_cast<size_t>(std::countr_zero(both));
      return p[at + 1] == '\n' ? at + 2 : at + 3;
    }
  }
#endif
  while (i < buf.size()) {
    const void* hit = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (!hit) {
      scanned = buf.size();
      return 0;
    }
    i = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    // An empty line follows this line feed: "\n\n" or "\n\r\n".
    if (i + 1 >= buf.size()) break;
    if (buf[i + 1] == '\n') return i + 2;
    if (buf[i + 1] == '\r') {
      if (i + 2 >= buf.size()) break;
      if (buf[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  // Resume at the undecided line feed next time.
  scanned = i;
  return 0;
}

namespace {

// The field lines one by one into the header set: any head, folded lines included.
Result<bool> parseFieldsOneByOne(std::string_view head, ResponseHead& h) {
  h.header.fields().reserve(fieldLinesBound(head));
  bool anyField = false;  // a folded line continues the last field appended
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous field's value.
      if (!anyField) return Error("continuation line before any field: " + quote(line));
      std::string_view more = trimBlanks(line);
      for (char c : more) {
        if (!validTextByte(static_cast<unsigned char>(c))) {
          return Error("malformed header line " + quote(line));
        }
      }
      if (!more.empty()) {
        std::string& last = h.header.fields().back().values.back();
        if (!last.empty()) last.push_back(' ');
        last.append(more);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error("header line without a colon: " + quote(line));
    }
    std::string_view name = line.substr(0, colon);
    bool nameOk = !name.empty();
    for (char c : name) nameOk = nameOk && isTokenChar(static_cast<unsigned char>(c));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    bool valueOk = true;
    for (char c : value) valueOk = valueOk && validTextByte(static_cast<unsigned char>(c));
    if (!nameOk || !valueOk) return Error("malformed header line " + quote(line));
    anyField = true;
    h.header.append(canonicalHeaderKey(name), std::string(value));
  }
  h.header.sortAppended();
  return true;
}

// For each byte: 0 when it is not a token character, else the byte in upper case (entry 0)
// and in lower case (entry 1).
struct NameCase {
  std::array<std::array<char, 256>, 2> to{};
  constexpr NameCase() {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; ++c) {
      bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
      if (!token) continue;
      to[0][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      to[1][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
};
constexpr NameCase kNameCase;

// Cases eight name bytes (little-endian) when all are letters, digits or hyphens: a letter in
// upper case at the first byte when `first` is 0x80 and after a hyphen, in lower case
// elsewhere. False for any other byte. No byte carries into the next in the sums, as every
// byte is below 0x80 by then, so each byte's result is exact.
inline bool caseNameWord(uint64_t x, uint64_t first, uint64_t& out) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (x & kHigh) return false;
  uint64_t y = x | (0x20 * kOnes);
  uint64_t letter = (y + (0x80 - 'a') * kOnes) & ~(y + (0x80 - 'z' - 1) * kOnes) & kHigh;
  uint64_t digit = (x + (0x80 - '0') * kOnes) & ~(x + (0x80 - '9' - 1) * kOnes) & kHigh;
  uint64_t hyphen = ~((x ^ ('-' * kOnes)) + 0x7f * kOnes) & kHigh;
  if ((letter | digit | hyphen) != kHigh) return false;
  uint64_t upper = ((hyphen << 8) | first) & letter;
  out = y & ~(upper >> 2);
  return true;
}

// Writes the canonical form of a field name to out (name.size() bytes): the first letter and
// every letter after a hyphen in upper case, the rest in lower case. False when the name is
// empty or holds a byte that is not a token character.
bool canonicalNameInto(std::string_view name, char* out) {
  if (name.empty()) return false;
  if (std::endian::native == std::endian::little && name.size() >= 8) {
    // Eight bytes at a time while they are letters, digits and hyphens (nearly every name);
    // a name of more than a whole number of words ends with a word overlapping the one before.
    const char* p = name.data();
    size_t n = name.size();
    bool cased = true;
    for (size_t at = 0; cased && at < n; at += 8) {
      if (at + 8 > n) at = n - 8;
      uint64_t x;
      std::memcpy(&x, p + at, 8);
      uint64_t first = at == 0 || p[at - 1] == '-' ? 0x80 : 0;
      uint64_t word = 0;
      cased = caseNameWord(x, first, word);
      if (cased) std::memcpy(out + at, &word, 8);
    }
    if (cased) return true;
  }
  size_t lower = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = kNameCase.to[lower][static_cast<unsigned char>(name[i])];
    if (c == 0) return false;
    out[i] = c;
    lower = c != '-';
  }
  return true;
}

// validTextByte over a whole value, eight bytes at a time while none of them is a control
// byte (below 0x20, or 0x7f); a word that may hold one is looked at byte by byte.
bool validText(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = v.data();
  size_t n = v.size();
  while (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t below = (x - 0x20 * kOnes) & ~x & kHigh;
    uint64_t del = x ^ (0x7f * kOnes);
    del = (del - kOnes) & ~del & kHigh;
    if (below | del) break;
    p += 8;
    n -= 8;
  }
  if (n == 0) return true;
  if (n < 8 && v.size() >= 8) {
    // Every word passed: the last word, overlapping bytes already looked at.
    uint64_t x;
    std::memcpy(&x, v.data() + v.size() - 8, 8);
    uint64_t below = (x - 0x20 * kOnes) & ~x & kHigh;
    uint64_t del = x ^ (0x7f * kOnes);
    del = (del - kOnes) & ~del & kHigh;
    if (!(below | del)) return true;
  }
  for (; n > 0; ++p, --n) {
    if (!validTextByte(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Sets s to v in the room s already has where it suffices: cheaper than assign, which allows
// for v overlapping s. A spare string at least as long as v (the stale text of a field) is cut
// to v's length in place and written over, without a call into the string's code.
inline void overwrite(std::string& s, std::string_view v) {
  if (v.size() <= s.size()) {
    s.erase(v.size());
    copyShort(s.data(), v.data(), v.size());
    return;
  }
  s.clear();
  s.append(v.data(), v.size());
}

// The common head (a few dozen unfolded lines) is parsed in one pass onto the stack, sorted
// there and built field by field in its final place: inserting each field into the sorted set
// as it comes would move the fields behind it every time.
constexpr size_t kQuickFields = 32;
constexpr size_t kQuickNameBytes = 512;

// The field names of the last head parsed on this thread the common way, as they came, with
// what was worked out from them: their canonical forms, sort keys and sorted order. A server
// sends the same names in the same order in response after response; a head whose names match
// these byte for byte takes them over with one comparison per name, instead of casing each name
// and sorting them again. Every name here passed as a token.
struct HeadShape {
  size_t count = 0;
  size_t distinct = 0;  // how many different names
  uint32_t starts = 0;  // bit i: the name at sorted place i differs from the one before
  std::array<uint16_t, kQuickFields> at;    // where each name starts in raw and canonical
  std::array<uint16_t, kQuickFields> size;  // each name's length
  std::array<uint64_t, kQuickFields> key;
  std::array<uint8_t, kQuickFields> order;
  // The names as they came, from byte 8 on: the word that ends at a name's last byte lies
  // within the array (as it lies within a head, after the status line).
  std::array<char, kQuickNameBytes + 8> raw{};
  std::array<char, kQuickNameBytes> canonical;
};
static_assert(kQuickFields <= 32);
thread_local HeadShape lastShape;

// Whether the n bytes at a and at b are the same (n at least 1), the seven bytes before each
// being readable: a word at a time, one word ending at the last byte for a short run.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    return std::memcmp(a, b, n) == 0;
  } else {
    uint64_t x;
    uint64_t y;
    if (n < 8) {
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      // The run is the word's last n bytes: its most significant ones.
      return ((x ^ y) >> (8 * (8 - n))) == 0;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
}

}  // namespace

Result<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHead h;
  if (head.empty()) return Error("malformed status line \"\"");
  size_t nl = head.find('\n');
  std::string_view statusLine = head.substr(0, nl);
  head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.remove_suffix(1);
  auto ok = parseStatusLine(statusLine, h);
  if (!ok) return ok.error();

  struct Line {
    // The first eight bytes of the canonical name in byte order, zero after a shorter name:
    // names with different keys compare as their keys do.
    uint64_t key;
    const char* name;
    size_t nameSize;
    std::string_view value;
    const char* rawName;  // the name as the line spells it
  };
  std::array<Line, kQuickFields> lines;
  // Room for the zero word written past the last name.
  std::array<char, kQuickNameBytes + 8> names;
  size_t count = 0;
  size_t used = 0;
  HeadShape& shape = lastShape;
  // Whether every name so far is the one the last shape has in its place.
  bool sameNames = true;
  std::string_view rest = head;
  while (!rest.empty()) {
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // Folded lines and long heads take the general path, from the first field line on.
    if (line.front() == ' ' || line.front() == '\t') {
      auto parsed = parseFieldsOneByOne(head, h);
      if (!parsed) return parsed.error();
      return h;
    }
    // Whether the line starts with the name the last shape has in its place, followed by a
    // colon: its first colon is there then, as a token holds none. The status line comes
    // before the name, so the word that ends at its last byte lies in the head.
    sameNames = sameNames && count < shape.count && line.size() > shape.size[count] &&
                line[shape.size[count]] == ':' &&
                sameBytes(line.data(), shape.raw.data() + 8 + shape.at[count], shape.size[count]);
    size_t colon;
    if (sameNames) {
      colon = shape.size[count];
    } else {
      colon = line.find(':');
      if (colon == std::string_view::npos) {
        return Error("header line without a colon: " + quote(line));
      }
    }
    std::string_view name = line.substr(0, colon);
    if (count == kQuickFields || name.size() > kQuickNameBytes - used) {
      auto parsed = parseFieldsOneByOne(head, h);
      if (!parsed) return parsed.error();
      return h;
    }
    const char* canonical;
    uint64_t key;
    bool nameOk = true;
    if (sameNames) {
      canonical = shape.canonical.data() + shape.at[count];
      key = shape.key[count];
    } else {
      char* out = names.data() + used;
      std::memset(out, 0, 8);
      nameOk = canonicalNameInto(name, out);
      canonical = out;
      std::memcpy(&key, out, 8);
      key = __builtin_bswap64(key);
    }
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // A short value is checked as the last word of the line: the bytes before it are the name,
    // the colon and blanks, which pass unless the name fails anyway.
    std::string_view checked = value;
    const char* valueEnd = value.data() + value.size();
    if (value.size() < 8 && valueEnd - line.data() >= 8) checked = {valueEnd - 8, 8};
    if (!nameOk || !validText(checked)) return Error("malformed header line " + quote(line));
    lines[count++] = Line{key, canonical, name.size(), value, name.data()};
    used += name.size();
  }
  sameNames = sameNames && count == shape.count;

  auto nameOf = [&](size_t i) { return std::string_view(lines[i].name, lines[i].nameSize); };
  auto before = [&](size_t a, size_t b) {
    if (lines[a].key != lines[b].key) return lines[a].key < lines[b].key;
    return nameOf(a) < nameOf(b);
  };
  auto same = [&](size_t a, size_t b) {
    return lines[a].key == lines[b].key && lines[a].nameSize == lines[b].nameSize &&
           (lines[a].nameSize <= 8 || nameOf(a) == nameOf(b));
  };
  std::array<uint8_t, kQuickFields> order;
  if (sameNames) {
    std::memcpy(order.data(), shape.order.data(), count);
  } else {
    // A stable insertion sort by name: the values of a repeated name keep their order.
    for (size_t i = 0; i < count; ++i) {
      uint8_t key = static_cast<uint8_t>(i);
      size_t j = i;
      while (j > 0 && before(key, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = key;
    }
  }
  size_t distinct = 0;
  uint32_t starts = 0;
  if (sameNames) {
    distinct = shape.distinct;
    starts = shape.starts;
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i == 0 || !same(order[i], order[i - 1])) {
        ++distinct;
        starts |= uint32_t{1} << i;
      }
    }
    // This head's names become the shape the next head is matched against. The raw names are
    // where the line view left them: the head's own bytes.
    shape.count = 0;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t n = lines[i].nameSize;
      shape.at[i] = static_cast<uint16_t>(at);
      shape.size[i] = static_cast<uint16_t>(n);
      shape.key[i] = lines[i].key;
      // A name taken from the shape is already in place (the same bytes, at the same spot).
      std::memmove(shape.canonical.data() + at, lines[i].name, n);
      std::memcpy(shape.raw.data() + 8 + at, lines[i].rawName, n);
      at += n;
    }
    std::memcpy(shape.order.data(), order.data(), count);
    shape.distinct = distinct;
    shape.starts = starts;
    shape.count = count;
  }
  // Filled in place where a spare set's fields give room: assigning a name or value to a
  // string with room for it, or values to a list with room for them, allocates nothing.
  std::vector<Header::Field> fields = Header::takeSpareFields();
  // A set passed on loses its hop-by-hop fields, so the previous response's set is often a
  // field or two short: the fields of another spare set (a request's) make up the rest.
  while (fields.size() < distinct) {
    std::vector<Header::Field> more = Header::takeSpareFields();
    if (more.empty()) break;
    size_t n = std::min(more.size(), distinct - fields.size());
    fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.begin() + static_cast<ptrdiff_t>(n)));
    // A list whose fields all came over serves the next set made from nothing.
    if (n == more.size()) Header::keepLooseList(std::move(more));
  }
  size_t reused = std::min(fields.size(), distinct);
  fields.resize(reused);
  fields.reserve(distinct);
  size_t at = 0;
  for (size_t i = 0; i < count; ++at) {
    size_t first = order[i];
    size_t end = i + 1;
    while (end < count && !((starts >> end) & 1)) ++end;
    if (at == fields.size()) {
      fields.emplace_back();
      Header::takeLooseField(fields.back());
    }
    Header::Field& f = fields[at];
    overwrite(f.name, nameOf(first));
    f.values.resize(end - i);
    for (size_t k = 0; i < end; ++i, ++k) overwrite(f.values[k], lines[order[i]].value);
  }
  h.header.fields() = std::move(fields);
  return h;
}

Result<BodyFraming> responseFraming(ResponseHead& head, bool headRequest) {
  BodyFraming f;
  Header& hdr = head.header;
  if (const auto* conn = hdr.valuesRaw("Connection")) {
    f.closeAfter = head.protoMinor == 0 ? !valuesHaveToken(*conn, "keep-alive")
                                        : valuesHaveToken(*conn, "close");
  } else {
    f.closeAfter = head.protoMinor == 0;
  }

  bool chunked = false;
  if (const auto* te = hdr.valuesRaw("Transfer-Encoding")) {
    auto codings = listElements(*te);
    if (codings.size() != 1 || !equalsIgnoreCase(codings[0], "chunked")) {
      std::string all;
      for (const std::string& v : *te) all += (all.empty() ? "" : ", ") + v;
      return Error("unsupported transfer coding " + quote(all));
    }
    chunked = true;
    // HTTP/1.0 has no transfer codings: a server that sends one may mean another end of the
    // body than the chunks give, so the connection carries nothing after this response.
    if (head.protoMajor == 1 && head.protoMinor == 0) f.closeAfter = true;
  }

  std::optional<int64_t> length;
  if (const auto* cl = hdr.valuesRaw("Content-Length")) {
    if (chunked) {
      // Chunked coding wins; a stale length must not travel on.
      hdr.delRaw("Content-Length");
    } else {
      std::string_view firstValue = trimBlanks((*cl)[0]);
      for (const std::string& v : *cl) {
        if (trimBlanks(v) != firstValue) {
          return Error("conflicting Content-Length values");
        }
      }
      auto n = parseContentLength(firstValue);
      if (!n) return n.error();
      length = *n;
      // Repeats of the same length collapse into one value.
      if (cl->size() != 1 || (*cl)[0].size() != firstValue.size()) {
        hdr.set("Content-Length", std::string(firstValue));
      }
    }
  }

  if (chunked) {
    if (const auto* tr = hdr.valuesRaw("Trailer")) {
      std::vector<std::string_view> names = listElements(*tr);
      f.trailer.fields().reserve(names.size());
      for (std::string_view name : names) {
        std::string key = canonicalHeaderKey(name);
        if (fieldFlags(key) & kNotATrailer)
          return Error("field not allowed as a trailer: " + quote(key));
        f.trailer.append(std::move(key), FieldValues());
      }
      f.trailer.sortAppended();
    }
  }

  bool noBodyStatus =
      (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
  if (noBodyStatus) {
    f.kind = BodyKind::kNone;
    f.declared = 0;
    f.trailer.clear();
  } else if (headRequest) {
    f.kind = BodyKind::kNone;
    f.declared = length.value_or(-1);
    f.trailer.clear();
  } else if (chunked) {
    f.kind = BodyKind::kChunked;
    f.declared = -1;
  } else if (length) {
    f.kind = *length == 0 ? BodyKind::kNone : BodyKind::kLength;
    f.length = *length;
    f.declared = *length;
  } else {
    f.kind = BodyKind::kUntilClose;
    f.declared = -1;
    f.closeAfter = true;
  }
  return f;
}

}  // namespace kodaru::http
