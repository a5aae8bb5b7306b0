// Header set lookups: small sets are walked and large ones searched, so both sizes are checked.
#include "http/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/field_line.hpp"

namespace kodaru::http {
namespace {

class HeaderLookup : public ::testing::TestWithParam<size_t> {};

TEST_P(HeaderLookup, FindsEveryFieldAndNoOther) {
  size_t n = GetParam();
  // Names that share their start and their length, added out of order.
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    names.push_back((i % 2 ? "Content-X" : "Content-Y") + std::to_string(100 + i));
  }
  Header h;
  for (size_t i = n; i-- > 0;) h.add(names[i], "v" + std::to_string(i));
  h.add(names[0], "second");
  ASSERT_EQ(h.size(), n);
  EXPECT_TRUE(std::is_sorted(
      h.begin(), h.end(),
      [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; }));
  for (size_t i = 0; i < n; ++i) {
    std::string want = "v" + std::to_string(i);
    EXPECT_EQ(h.getRaw(names[i]), want) << names[i];
    std::string lower = names[i];
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(h.get(lower), want) << lower;
  }
  ASSERT_NE(h.valuesRaw(names[0]), nullptr);
  EXPECT_EQ(h.valuesRaw(names[0])->size(), 2u);
  for (std::string absent : {"Content-X", "Content-Y099", "Content-Z100", "A", "Zzz"}) {
    EXPECT_FALSE(h.hasRaw(absent)) << absent;
    EXPECT_FALSE(h.has(absent)) << absent;
  }
  h.delRaw(names[n - 1]);
  EXPECT_FALSE(h.hasRaw(names[n - 1]));
  if (n > 1) {
    EXPECT_TRUE(h.hasRaw(names[n - 2]));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderLookup, ::testing::Values(1, 2, 15, 16, 17, 40));

// The short-run copy and comparison that name and value copies use: every length across their
// word sizes, copied exactly with nothing written around the run, and a difference at any place
// seen.
TEST(ShortRuns, EveryLengthCopiedAndComparedExactly) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string src(n, '\0');
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<char>('a' + i % 26);
    std::string dst(n + 16, '#');
    copyShort(dst.data() + 8, src.data(), n);
    EXPECT_EQ(dst, std::string(8, '#') + src + std::string(8, '#')) << n;
    EXPECT_TRUE(sameShort(src.data(), dst.data() + 8, n)) << n;
    for (size_t k = 0; k < n; ++k) {
      std::string other = src;
      other[k] = static_cast<char>(other[k] ^ 0x20);
      EXPECT_FALSE(sameShort(src.data(), other.data(), n)) << n << " at " << k;
    }
  }
}

// A field made by addRaw in the storage of a loose one (a dropped field, whatever it held), in
// a loose list, holds its own name and value only, in its sorted place; loose fields run out.
TEST(HeaderLooseFields, NewFieldsBuiltInThemHoldNothingStale) {
  Header::Field f;
  while (Header::takeLooseField(f)) {
  }
  struct Loose {
    const char* what;
    size_t values;
    size_t valueBytes;
  } rows[] = {
      {"no values", 0, 0},
      {"one short value", 1, 3},
      {"several long values", 3, 40},
  };
  for (const auto& row : rows) {
    Header::Field stale{"Stale-Name-Longer-Than-Inline",
                        FieldValues(row.values, std::string(row.valueBytes, 's'))};
    // And the list of a set whose fields were taken, left with stale fields in it.
    Header::keepLooseList(std::vector<Header::Field>(row.values + 1, stale));
    Header::keepLooseField(std::move(stale));
    Header h;
    h.addRaw("B", "b");
    h.addRaw("A", "a");
    h.addRaw("B", "b2");
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const Header::Field& field : h) {
      got.emplace_back(field.name,
                       std::vector<std::string>(field.values.begin(), field.values.end()));
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> want = {{"A", {"a"}},
                                                                          {"B", {"b", "b2"}}};
    EXPECT_EQ(got, want) << row.what;
    EXPECT_FALSE(Header::takeLooseField(f)) << row.what;
  }
}

// Destroyed small sets come back, newest first, on their own thread only; a full ring lets
// its oldest go, and large sets are not kept.
TEST(HeaderSpareFields, KeptPerThreadNewestFirst) {
  while (!Header::takeSpareFields().empty()) {
  }
  auto destroy = [](std::string name, size_t fields, size_t valueBytes) {
    Header h;
    for (size_t i = 0; i < fields; ++i)
      h.add(name + std::to_string(i), std::string(valueBytes, 'v'));
  };
  destroy("Gone", 1, 1);
  for (const char* name : {"A", "B", "C", "D"}) destroy(name, 2, 1);
  destroy("Many", 200, 1);
  destroy("Big", 1, 100000);
  {
    Header cleared;
    cleared.add("X", "1");
    cleared.clear();
  }
  std::thread([] { EXPECT_TRUE(Header::takeSpareFields().empty()); }).join();
  for (const char* name : {"D0", "C0", "B0", "A0"}) {
    std::vector<Header::Field> got = Header::takeSpareFields();
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0].name, name);
  }
  EXPECT_TRUE(Header::takeSpareFields().empty());
}

using FieldList = std::vector<std::pair<std::string, std::vector<std::string>>>;

FieldList listOf(const Header& h) {
  FieldList out;
  for (const Header::Field& f : h) {
    out.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  }
  return out;
}

// Fields appended in arrival order and sorted once end as adding them one by one leaves them:
// names in byte order, a repeated name's values in arrival order, whichever way the names come
// (sets walked by insertion and sets sorted through their places, both sides of the switch).
TEST(HeaderAppend, SortedOnceAsAddedOneByOne) {
  struct Row {
    const char* what;
    std::vector<std::string> names;
  };
  std::vector<Row> rows;
  for (size_t n : {3, 32, 33, 500}) {
    std::vector<std::string> asc;
    for (size_t i = 0; i < n; ++i) asc.push_back("X-" + std::to_string(1000 + i));
    std::vector<std::string> desc(asc.rbegin(), asc.rend());
    std::vector<std::string> shuffled = asc;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(n)));
    // A few names, each repeated far apart and next to itself.
    std::vector<std::string> repeated;
    for (size_t i = 0; i < n; ++i) repeated.push_back("R-" + std::to_string((n - i) % 5));
    repeated.push_back(repeated.back());
    std::vector<std::string> mixed = shuffled;
    mixed.insert(mixed.end(), repeated.begin(), repeated.end());
    std::shuffle(mixed.begin(), mixed.end(), std::mt19937(static_cast<unsigned>(n + 1)));
    rows.push_back({"ascending", asc});
    rows.push_back({"descending", desc});
    rows.push_back({"shuffled", shuffled});
    rows.push_back({"repeated", repeated});
    rows.push_back({"mixed", mixed});
  }
  for (const Row& row : rows) {
    Header added;
    Header appended;
    for (size_t i = 0; i < row.names.size(); ++i) {
      std::string value = "v" + std::to_string(i);
      added.add(row.names[i], value);
      appended.append(row.names[i], value);
    }
    appended.sortAppended();
    EXPECT_EQ(listOf(appended), listOf(added)) << row.what << " " << row.names.size();
    for (const std::string& name : row.names) {
      EXPECT_EQ(appended.getRaw(name), added.getRaw(name)) << row.what << " " << name;
    }
  }
}

// A merge leaves the set as adding (or, replacing, setting) every field of the other one by one
// would: names on one side only, names on both, either set empty, one wholly after the other.
TEST(HeaderMerge, AsFieldByFieldAddsOrSets) {
  struct Row {
    const char* what;
    FieldList to;
    FieldList from;
  };
  std::vector<Row> rows = {
      {"interleaved", {{"A", {"1"}}, {"C", {"3"}}, {"E", {"5"}}}, {{"B", {"b"}}, {"D", {"d"}}}},
      {"shared names", {{"A", {"1", "2"}}, {"B", {"3"}}}, {{"A", {"x"}}, {"B", {}}, {"C", {"c"}}}},
      {"into empty", {}, {{"A", {"a"}}, {"Z", {"z"}}}},
      {"from empty", {{"A", {"a"}}}, {}},
      {"wholly after", {{"A", {"a"}}}, {{"B", {"b"}}, {"C", {"c"}}}},
      {"wholly before", {{"X", {"x"}}}, {{"B", {"b"}}, {"C", {"c"}}}},
  };
  for (bool replace : {false, true}) {
    for (const Row& row : rows) {
      Header merged;
      Header oneByOne;
      Header from;
      for (const auto& [name, values] : row.to) {
        merged.setValues(name, FieldValues(values.begin(), values.end()));
        oneByOne.setValues(name, FieldValues(values.begin(), values.end()));
      }
      for (const auto& [name, values] : row.from) {
        from.setValues(name, FieldValues(values.begin(), values.end()));
        if (replace) {
          oneByOne.setValues(name, FieldValues(values.begin(), values.end()));
        } else if (values.empty() && !oneByOne.has(name)) {
          oneByOne.setValues(name, {});
        } else {
          for (const std::string& v : values) oneByOne.add(name, v);
        }
      }
      merged.merge(std::move(from), replace);
      EXPECT_EQ(listOf(merged), listOf(oneByOne)) << row.what << (replace ? " replacing" : "");
    }
  }
}

// A field's value list: one value held in place, more moved to a list; every way of filling,
// emptying, moving and copying one gives the values a std::vector would hold. Long values (past
// a string's inline room) make a lost or twice-freed value show under the sanitizers.
TEST(FieldValues, HoldWhatAVectorHolds) {
  const std::string longer(40, 'l');
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"a"}, {longer}, {"a", "b"}, {longer, "b", longer}, {"1", "2", "3", "4", "5"}};
  auto same = [](const FieldValues& got, const std::vector<std::string>& want) {
    return std::vector<std::string>(got.begin(), got.end()) == want;
  };
  for (const auto& a : lists) {
    FieldValues v;
    for (const std::string& s : a) v.push_back(s);
    ASSERT_TRUE(same(v, a)) << a.size();
    EXPECT_GE(v.capacity(), v.size());
    if (!a.empty()) {
      EXPECT_EQ(v.front(), a.front());
      EXPECT_EQ(v.back(), a.back());
    }
    EXPECT_TRUE(same(FieldValues(a.begin(), a.end()), a));
    FieldValues copy(v);
    EXPECT_TRUE(same(copy, a));
    EXPECT_EQ(copy, v);
    FieldValues moved(std::move(copy));
    EXPECT_TRUE(same(moved, a));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): left empty, as documented
    for (const auto& b : lists) {
      // Assigned over a list holding b: a's values, nothing of b's.
      FieldValues over(b.begin(), b.end());
      over = v;
      EXPECT_TRUE(same(over, a)) << a.size() << " over " << b.size();
      FieldValues movedOver(b.begin(), b.end());
      FieldValues from(v);
      movedOver = std::move(from);
      EXPECT_TRUE(same(movedOver, a)) << a.size() << " over " << b.size();
      // b's values then a's, a's list left empty.
      FieldValues joined(b.begin(), b.end());
      FieldValues taken(v);
      joined.takeAll(taken);
      std::vector<std::string> want = b;
      want.insert(want.end(), a.begin(), a.end());
      EXPECT_TRUE(same(joined, want)) << b.size() << " then " << a.size();
      EXPECT_TRUE(taken.empty());
      taken.push_back("again");
      EXPECT_TRUE(same(taken, {"again"}));
      FieldValues x(a.begin(), a.end());
      FieldValues y(b.begin(), b.end());
      x.swap(y);
      EXPECT_TRUE(same(x, b) && same(y, a));
      EXPECT_EQ(FieldValues(a.begin(), a.end()) == FieldValues(b.begin(), b.end()), a == b);
    }
    for (size_t n : {0, 1, 2, 7}) {
      FieldValues r(v);
      r.resize(n);
      std::vector<std::string> want = a;
      want.resize(n);
      EXPECT_TRUE(same(r, want)) << a.size() << " to " << n;
      r.push_back(longer);
      want.push_back(longer);
      EXPECT_TRUE(same(r, want)) << a.size() << " to " << n;
    }
    FieldValues cleared(v);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    cleared.push_back("x");
    EXPECT_TRUE(same(cleared, {"x"}));
  }
}

}  // namespace
}  // namespace kodaru::http
