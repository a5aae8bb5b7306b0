// Header sets.
#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <new>
#include <numeric>

#include "http/field_line.hpp"

namespace kodaru::http {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Names at the call sites are mostly canonical already; skip the allocation then.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return true;  // left as is
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// Byte order of names, as the set is sorted. Most comparisons in a lookup are settled by the
// first byte, without the call into memcmp that a string comparison makes.
bool nameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

constexpr size_t kWalkedFields = 16;

// Sets up to this size are sorted by insertion (of their places, on the stack); larger ones
// by std::sort, so that a head of many fields is sorted in n log n steps.
constexpr size_t kInsertionSorted = 32;

// A merge of up to this many fields inserts each in place rather than building a new list.
constexpr size_t kMergedInPlace = 4;

void appendValues(FieldValues& to, FieldValues& from) {
  to.takeAll(from);
}

// Storage of destroyed sets kept per thread: a response head is parsed into the fields of the
// set that the previous response on this thread left, and the allocations of a set (the field
// list, each field's value list, long names and values) are made once rather than per message.
// Only small sets are kept, so that the spare storage stays a few KiB per thread.
constexpr size_t kSpareSets = 4;
constexpr size_t kSpareMaxFields = 32;
constexpr size_t kSpareMaxBytes = 4096;

// Loose fields kept per thread: a message passed on loses a field or two (its "Connection"),
// and the next message gains one (the request's "X-Forwarded-For"); kept, the storage of the
// one makes the other.
constexpr size_t kLooseFields = 4;
constexpr size_t kLooseMaxBytes = 512;

struct SpareSets {
  // A ring: the newest set is taken first, and a full ring lets its oldest go.
  std::array<std::vector<Header::Field>, kSpareSets> sets;
  size_t newest = 0;
  size_t count = 0;
  std::array<Header::Field, kLooseFields> loose;
  size_t looseCount = 0;
  std::vector<Header::Field> looseList;  // empty, with room
  ~SpareSets();
};

// Set when this thread's spare sets are gone (the thread is ending): sets destroyed after that
// go straight back to the allocator.
thread_local bool spareGone = false;
thread_local SpareSets spare;

SpareSets::~SpareSets() {
  spareGone = true;
}

// Room the set's strings hold on the heap, or more than kSpareMaxBytes.
size_t heapBytes(const std::vector<Header::Field>& fields) {
  constexpr size_t kInline = 15;  // what a string holds without the heap
  size_t bytes = fields.capacity() * sizeof(Header::Field);
  for (const Header::Field& f : fields) {
    if (f.name.capacity() > kInline) bytes += f.name.capacity();
    if (f.values.capacity() > 1) bytes += f.values.capacity() * sizeof(std::string);
    for (const std::string& v : f.values) {
      if (v.capacity() > kInline) bytes += v.capacity();
    }
    if (bytes > kSpareMaxBytes) break;
  }
  return bytes;
}

}  // namespace

void Header::keepAsSpare() {
  if (fields_.capacity() > kSpareMaxFields || spareGone) return;
  if (heapBytes(fields_) > kSpareMaxBytes) return;
  SpareSets& s = spare;
  if (s.count < kSpareSets) {
    ++s.count;
  }
  s.newest = (s.newest + 1) % kSpareSets;
  // Replaces the oldest set when the ring is full.
  s.sets[s.newest] = std::move(fields_);
}

std::vector<Header::Field> Header::takeSpareFields() {
  if (spareGone) return {};
  SpareSets& s = spare;
  if (s.count == 0) return {};
  std::vector<Field> out = std::move(s.sets[s.newest]);
  s.sets[s.newest] = {};
  s.newest = (s.newest + kSpareSets - 1) % kSpareSets;
  --s.count;
  return out;
}

void Header::keepLooseField(Field&& f) {
  SpareSets& s = spare;
  if (spareGone || s.looseCount == kLooseFields) return;
  constexpr size_t kInline = 15;  // what a string holds without the heap
  size_t bytes = f.values.capacity() > 1 ? f.values.capacity() * sizeof(std::string) : 0;
  if (f.name.capacity() > kInline) bytes += f.name.capacity();
  for (const std::string& v : f.values) {
    if (v.capacity() > kInline) bytes += v.capacity();
  }
  if (bytes > kLooseMaxBytes) return;
  s.loose[s.looseCount++] = std::move(f);
}

void Header::keepLooseList(std::vector<Field>&& list) {
  SpareSets& s = spare;
  if (spareGone || s.looseList.capacity() != 0 || list.capacity() > kSpareMaxFields) return;
  list.clear();
  s.looseList = std::move(list);
}

bool Header::takeLooseField(Field& out) {
  SpareSets& s = spare;
  if (spareGone || s.looseCount == 0) return false;
  out = std::move(s.loose[--s.looseCount]);
  return true;
}

FieldValues::FieldValues(std::initializer_list<std::string> values) : one_() {
  reserve(values.size());
  for (const std::string& v : values) push_back(v);
}

FieldValues::FieldValues(size_t n, const std::string& value) : one_() {
  reserve(n);
  for (size_t i = 0; i < n; ++i) push_back(value);
}

FieldValues& FieldValues::operator=(const FieldValues& o) {
  if (this != &o) {
    FieldValues copy(o);
    swap(copy);
  }
  return *this;
}

void FieldValues::grow(size_t n) {
  if (n < 2) n = 2;
  auto* more = static_cast<std::string*>(::operator new(n * sizeof(std::string)));
  if (cap_) {
    for (uint32_t i = 0; i < size_; ++i) {
      new (more + i) std::string(std::move(many_[i]));
      many_[i].~basic_string();
    }
    ::operator delete(many_);
  } else {
    if (size_ == 1) new (more) std::string(std::move(one_));
    one_.~basic_string();
  }
  many_ = more;
  cap_ = static_cast<uint32_t>(n);
}

void FieldValues::releaseMany() {
  for (uint32_t i = 0; i < size_; ++i) many_[i].~basic_string();
  ::operator delete(many_);
}

void FieldValues::resizeTo(size_t n) {
  if (n > size_) {
    reserve(n);
    while (size_ < n) push_back(std::string());
    return;
  }
  if (cap_) {
    for (size_t i = n; i < size_; ++i) many_[i].~basic_string();
  } else if (n == 0) {
    one_.clear();
  }
  size_ = static_cast<uint32_t>(n);
}

void FieldValues::takeAll(FieldValues& from) {
  if (size_ == 0 && !cap_) {
    *this = std::move(from);
    return;
  }
  reserve(size_ + from.size_);
  for (std::string& v : from) push_back(std::move(v));
  from.clear();
}

bool operator==(const FieldValues& a, const FieldValues& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool isTokenChar(unsigned char c) {
  return kTokenBytes[c];
}

std::string canonicalHeaderKey(std::string_view name) {
  if (isCanonical(name)) return std::string(name);
  std::string out(name);
  for (char c : name) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valuesHaveToken(const FieldValues& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest(v);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view elem = rest.substr(0, comma);
      while (!elem.empty() && (elem.front() == ' ' || elem.front() == '\t')) elem.remove_prefix(1);
      while (!elem.empty() && (elem.back() == ' ' || elem.back() == '\t')) elem.remove_suffix(1);
      if (equalsIgnoreCase(elem, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::vector<Header::Field>::iterator Header::lowerBound(std::string_view key) {
  return std::lower_bound(fields_.begin(), fields_.end(), key,
                          [](const Field& f, std::string_view k) { return nameLess(f.name, k); });
}

std::vector<Header::Field>::const_iterator Header::find(std::string_view key) const {
  if (fields_.empty()) return fields_.end();  // most lookups, on most requests and responses
  // A set of a dozen or so fields is walked: the name lengths tell nearly every field apart
  // with no byte comparison, where a binary search compares bytes at every step (names that
  // share their start, such as "Content-Length" and "Content-Type", the whole way).
  if (fields_.size() <= kWalkedFields) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
      if (it->name.size() == key.size() && sameShort(it->name.data(), key.data(), key.size())) {
        return it;
      }
    }
    return fields_.end();
  }
  auto it =
      std::lower_bound(fields_.begin(), fields_.end(), key,
                       [](const Field& f, std::string_view k) { return nameLess(f.name, k); });
  return (it != fields_.end() && it->name == key) ? it : fields_.end();
}

const FieldValues* Header::values(std::string_view name) const {
  auto it = isCanonical(name) ? find(name) : find(canonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->values;
}

FieldValues* Header::values(std::string_view name) {
  return const_cast<FieldValues*>(std::as_const(*this).values(name));
}

const FieldValues* Header::valuesRaw(std::string_view name) const {
  auto it = find(name);
  return it == fields_.end() ? nullptr : &it->values;
}

FieldValues* Header::valuesRaw(std::string_view name) {
  return const_cast<FieldValues*>(std::as_const(*this).valuesRaw(name));
}

std::string_view Header::getRaw(std::string_view name) const {
  const auto* v = valuesRaw(name);
  return (v && !v->empty()) ? std::string_view((*v)[0]) : std::string_view();
}

std::string_view Header::get(std::string_view name) const {
  const auto* v = values(name);
  return (v && !v->empty()) ? std::string_view((*v)[0]) : std::string_view();
}

bool Header::takeLooseList() {
  if (fields_.capacity() != 0 || spareGone || spare.looseList.capacity() == 0) return false;
  fields_ = std::move(spare.looseList);
  spare.looseList = {};
  return true;
}

void Header::fillNewField(Field& f, std::string&& name, std::string&& value) {
  // A loose field lends its storage.
  takeLooseField(f);
  f.name = std::move(name);
  if (f.values.empty()) {
    f.values.push_back(std::move(value));
  } else {
    f.values.resize(1);
    f.values[0] = std::move(value);
  }
}

void Header::addRaw(std::string name, std::string value) {
  auto it = lowerBound(name);
  if (it != fields_.end() && it->name == name) {
    it->values.push_back(std::move(value));
    return;
  }
  if (takeLooseList()) it = fields_.begin();
  // Made in its place: no field is built aside to be moved in.
  fillNewField(*fields_.emplace(it), std::move(name), std::move(value));
}

void Header::add(std::string_view name, std::string value) {
  addRaw(isCanonical(name) ? std::string(name) : canonicalHeaderKey(name), std::move(value));
}

void Header::setValues(std::string_view name, FieldValues values) {
  std::string key = isCanonical(name) ? std::string(name) : canonicalHeaderKey(name);
  auto it = lowerBound(key);
  if (it != fields_.end() && it->name == key) {
    it->values = std::move(values);
  } else {
    fields_.insert(it, Field{std::move(key), std::move(values)});
  }
}

void Header::set(std::string_view name, std::string value) {
  FieldValues v;
  v.push_back(std::move(value));
  setValues(name, std::move(v));
}

size_t fieldLinesBound(std::string_view lines) {
  size_t n = 0;
  std::string_view lastName;
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    if (line.empty() || line == "\r") break;
    if (line.front() == ' ' || line.front() == '\t') continue;
    std::string_view name = line.substr(0, line.find(':'));
    if (n == 0 || name != lastName) ++n;
    lastName = name;
  }
  return n;
}

void Header::append(std::string name, std::string value) {
  if (!fields_.empty() && fields_.back().name == name) {
    fields_.back().values.push_back(std::move(value));
    return;
  }
  takeLooseList();
  fillNewField(fields_.emplace_back(), std::move(name), std::move(value));
}

void Header::append(std::string name, FieldValues values) {
  if (!fields_.empty() && fields_.back().name == name) {
    appendValues(fields_.back().values, values);
    return;
  }
  fields_.push_back(Field{std::move(name), std::move(values)});
}

void Header::sortAppended() {
  const size_t n = fields_.size();
  if (n < 2) return;
  size_t ordered = 1;  // the fields before this place are in order, no name twice
  while (ordered < n && nameLess(fields_[ordered - 1].name, fields_[ordered].name)) ++ordered;
  if (ordered == n) return;  // nearly every set
  // The sorted places first, ties in arrival order (only their numbers move), then each field
  // moved to its place along the cycles of that order: one field held aside at a time.
  std::array<uint32_t, kInsertionSorted> few;
  std::vector<uint32_t> many;
  uint32_t* order = few.data();
  if (n <= kInsertionSorted) {
    std::iota(order, order + n, uint32_t{0});
    for (size_t i = ordered; i < n; ++i) {
      uint32_t at = order[i];
      size_t j = i;
      for (; j > 0 && nameLess(fields_[at].name, fields_[order[j - 1]].name); --j) {
        order[j] = order[j - 1];
      }
      order[j] = at;
    }
  } else {
    many.resize(n);
    order = many.data();
    std::iota(order, order + n, uint32_t{0});
    std::sort(order, order + n, [this](uint32_t a, uint32_t b) {
      int c = fields_[a].name.compare(fields_[b].name);
      return c < 0 || (c == 0 && a < b);
    });
  }
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    Field held = std::move(fields_[i]);
    size_t j = i;
    while (order[j] != i) {
      size_t k = order[j];
      fields_[j] = std::move(fields_[k]);
      order[j] = static_cast<uint32_t>(j);
      j = k;
    }
    fields_[j] = std::move(held);
    order[j] = static_cast<uint32_t>(j);
  }
  // The values of a repeated name join its first field's, in order.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kept > 0 && fields_[kept - 1].name == fields_[i].name) {
      appendValues(fields_[kept - 1].values, fields_[i].values);
      continue;
    }
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
}

void Header::merge(Header&& from, bool replace) {
  std::vector<Field>& more = from.fields_;
  if (more.empty()) return;
  if (fields_.empty()) {
    fields_.swap(more);
    return;
  }
  if (nameLess(fields_.back().name, more.front().name)) {
    // Every name of `from` after every one here (a trailer after its head, mostly).
    fields_.insert(fields_.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    more.clear();
    return;
  }
  if (more.size() <= kMergedInPlace) {
    // A field or two: each put in its place, with no new list.
    for (Field& f : more) {
      auto it = lowerBound(f.name);
      if (it != fields_.end() && it->name == f.name) {
        if (replace) {
          it->values = std::move(f.values);
        } else {
          appendValues(it->values, f.values);
        }
      } else {
        fields_.insert(it, std::move(f));
      }
    }
    more.clear();
    return;
  }
  std::vector<Field> out;
  out.reserve(fields_.size() + more.size());
  auto a = fields_.begin();
  auto b = more.begin();
  while (a != fields_.end() && b != more.end()) {
    int c = a->name.compare(b->name);
    if (c < 0) {
      out.push_back(std::move(*a++));
    } else if (c > 0) {
      out.push_back(std::move(*b++));
    } else {
      if (replace) {
        a->values = std::move(b->values);
      } else {
        appendValues(a->values, b->values);
      }
      out.push_back(std::move(*a++));
      ++b;
    }
  }
  out.insert(out.end(), std::make_move_iterator(a), std::make_move_iterator(fields_.end()));
  out.insert(out.end(), std::make_move_iterator(b), std::make_move_iterator(more.end()));
  fields_ = std::move(out);
  more.clear();
}

void Header::delRaw(std::string_view name) {
  auto it = lowerBound(name);
  if (it != fields_.end() && it->name == name) fields_.erase(it);
}

void Header::del(std::string_view name) {
  if (isCanonical(name)) {
    delRaw(name);
  } else {
    delRaw(canonicalHeaderKey(name));
  }
}

}  // namespace kodaru::http
