// Header sets: field names in canonical form, kept sorted in ascending byte order so that
// writing them out in the order the wire needs costs nothing extra.
#pragma once

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kodaru::http {

// A field's values, in order. Nearly every field has one, held in place: a list of its own on
// the heap for each field would cost a head of many short fields several times its bytes.
// Moved as one string and a pointer, so that fields move cheaply in a set's list.
class FieldValues {
 public:
  using value_type = std::string;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using size_type = size_t;

  FieldValues() noexcept : one_() {}
  FieldValues(std::initializer_list<std::string> values);
  FieldValues(size_t n, const std::string& value);
  template <class It>
  FieldValues(It first, It last) : one_() {
    for (; first != last; ++first) push_back(std::string(*first));
  }
  FieldValues(const FieldValues& o) : FieldValues(o.begin(), o.end()) {}
  FieldValues(FieldValues&& o) noexcept { takeFrom(o); }
  FieldValues& operator=(const FieldValues& o);
  FieldValues& operator=(FieldValues&& o) noexcept {
    if (this != &o) {
      release();
      takeFrom(o);
    }
    return *this;
  }
  ~FieldValues() { release(); }

  std::string* data() { return cap_ ? many_ : &one_; }
  const std::string* data() const { return cap_ ? many_ : &one_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_ ? cap_ : 1; }
  std::string& operator[](size_t i) { return data()[i]; }
  const std::string& operator[](size_t i) const { return data()[i]; }
  std::string& front() { return data()[0]; }
  const std::string& front() const { return data()[0]; }
  std::string& back() { return data()[size_ - 1]; }
  const std::string& back() const { return data()[size_ - 1]; }

  void push_back(std::string value) {
    if (size_ == 0 && !cap_) {
      one_ = std::move(value);
      size_ = 1;
      return;
    }
    if (size_ == capacity()) grow(size_ * 2);
    new (many_ + size_) std::string(std::move(value));
    ++size_;
  }
  // Drops values beyond the first n (the storage of the ones kept stays), or adds empty ones.
  void resize(size_t n) {
    if (n != size_) resizeTo(n);
  }
  void clear() { resize(0); }
  void reserve(size_t n) {
    if (n > capacity()) grow(n);
  }
  void swap(FieldValues& o) noexcept {
    FieldValues held(std::move(o));
    o = std::move(*this);
    *this = std::move(held);
  }
  // Moves all of `from`'s values behind these.
  void takeAll(FieldValues& from);

  friend bool operator==(const FieldValues& a, const FieldValues& b);

 private:
  void grow(size_t n);
  void resizeTo(size_t n);
  void releaseMany();
  // Ends whichever of the two is in use; the list is to be made anew after.
  void release() {
    if (cap_) {
      releaseMany();
    } else {
      one_.~basic_string();
    }
  }
  // Made from o's values, o left empty; this one holds nothing yet.
  void takeFrom(FieldValues& o) noexcept {
    size_ = o.size_;
    cap_ = o.cap_;
    if (cap_) {
      many_ = o.many_;
      new (&o.one_) std::string();
      o.cap_ = 0;
    } else {
      new (&one_) std::string(std::move(o.one_));
    }
    o.size_ = 0;
  }

  union {
    std::string one_;    // the value while there is at most one (cap_ is 0)
    std::string* many_;  // the values once a second came, cap_ of room
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

// RFC 9110 token characters.
bool isTokenChar(unsigned char c);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in upper
// case, the rest in lower case. A name holding a byte that is not a token character (a space,
// a colon) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when the name, letter case aside, equals `lower` (which must be lower case).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when any comma-separated element of any value equals token, letter case aside;
// spaces and tabs around elements are ignored.
bool valuesHaveToken(const FieldValues& values, std::string_view token);

// How many fields the field lines of a head (up to its empty line) can make at most: a line
// whose name repeats the line before's adds to that line's field, and a folded line to none.
// A large set reserved to this grows in no steps, which would leave up to half of it unused.
size_t fieldLinesBound(std::string_view lines);

class Header {
 public:
  struct Field {
    std::string name;  // canonical
    FieldValues values;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  Header() = default;
  Header(const Header&) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(const Header&) = default;
  Header& operator=(Header&&) noexcept = default;
  // The set's storage, fields and all, is kept for takeSpareFields on this thread while it is
  // small; otherwise it goes back to the allocator. An empty set (most of those destroyed) is
  // settled inline.
  ~Header() {
    if (!fields_.empty()) keepAsSpare();
  }

  // The storage of a set destroyed on this thread, with its fields still in it, so that a
  // parser can fill their names and values in place of allocating new ones; empty when there
  // is none. Whatever the fields hold is stale: every one used must be overwritten, the rest
  // dropped.
  static std::vector<Field> takeSpareFields();
  // A field taken out of a set (a hop-by-hop one, dropped before a message is passed on) is
  // kept on this thread while it is small, so that the next field made from nothing (by addRaw,
  // or by a parser short of spare fields) is built in its storage. takeLooseField moves one
  // into `out` (whose own storage goes) and says whether there was one; what it holds is stale.
  static void keepLooseField(Field&& f);
  static bool takeLooseField(Field& out);
  // The same for the list of a spare set whose fields were all taken into another: emptied and
  // kept while small, it becomes the list of the next set that addRaw starts from nothing.
  static void keepLooseList(std::vector<Field>&& list);

  // All values of a field, or nullptr when absent. The name is matched letter case aside.
  const FieldValues* values(std::string_view name) const;
  FieldValues* values(std::string_view name);
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }
  // The same for a name already in canonical form (a literal such as "Content-Length"):
  // matched exactly as given, without the check for canonical form on every lookup.
  const FieldValues* valuesRaw(std::string_view name) const;
  FieldValues* valuesRaw(std::string_view name);
  std::string_view getRaw(std::string_view name) const;
  bool hasRaw(std::string_view name) const { return valuesRaw(name) != nullptr; }

  void add(std::string_view name, std::string value);
  void set(std::string_view name, std::string value);
  // Replaces all values of a field.
  void setValues(std::string_view name, FieldValues values);
  void del(std::string_view name);
  // Adds a value under the name exactly as given, with no canonicalisation (used for names
  // that are already canonical, and for the "Trailer:" convention of response writers).
  void addRaw(std::string name, std::string value);
  void delRaw(std::string_view name);

  // A set built from many fields at once (a parsed head or trailer section, a merge) is
  // appended to in arrival order and sorted once at the end: inserting each field in its
  // sorted place would move the fields behind it every time. append adds a field under a name
  // already in canonical form, behind all others (its values join the last field's when that
  // has the same name); sortAppended then sorts the set, stably, and joins the values of a
  // repeated name in the order they came, which leaves the set as add() would have. Until
  // then lookups are not to be relied on; iteration gives the arrival order.
  void append(std::string name, std::string value);
  void append(std::string name, FieldValues values);
  void sortAppended();
  // Adds every field of `from` in one walk over both sets: a name both have gets from's values
  // after its own (as add() for each value would), or in their place when `replace` is set
  // (as setValues would).
  void merge(Header&& from, bool replace = false);

  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::vector<Field>& fields() { return fields_; }

 private:
  // Moves a non-empty set's storage to this thread's spare sets when it qualifies.
  void keepAsSpare();
  // An empty set takes this thread's loose list for its storage, when there is one; true if it
  // did.
  bool takeLooseList();
  // Sets a field just made in the set to the name and one value.
  static void fillNewField(Field& f, std::string&& name, std::string&& value);
  std::vector<Field>::iterator lowerBound(std::string_view key);
  std::vector<Field>::const_iterator find(std::string_view key) const;

  std::vector<Field> fields_;  // sorted by name, byte order
};

}  // namespace kodaru::http
