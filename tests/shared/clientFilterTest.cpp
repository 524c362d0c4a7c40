/*
 * Checks the filter store against a real test database: ids given on add, removal together with
 * samples, lookups by name and host, the cap on local filters and the hidden seen filters. A null
 * host means this computer, and any other host string marks a remote copy. Most tests call the
 * store and then read the tables back through the fixture's own SQL. The last test needs no
 * database and only checks which expressions compile.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/db.h"
#include "tests/support/testDb.h"

namespace {

class FilterStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A remote filter shares the name dl with local filter 1, and each has one sample in the same
    // second, so a removal that ignored the host would show in the counts.
    fixture.exec(
        "INSERT INTO filter (id, desc, name, expr, host) VALUES (10, 'Remote', 'dl', 'x', 'alpha');"
        "INSERT INTO data VALUES (1, 1, 100, 1); INSERT INTO data VALUES (1, 1, 200, 10)");
    openDb();
  }
  void TearDown() override { closeDb(); }
  TestDb fixture;
};

TEST_F(FilterStoreTest, AddTakesTheNextIdAndReusesTheTopOne) {
  fixture.exec("DELETE FROM filter WHERE id=10");
  Filter* f = allocFilter(99, "Web", "web", "port 80", nullptr);
  // The 99 passed in is ignored: with 10 deleted the highest id is 4, so the new filter gets 5,
  // and gets 5 again once web is removed.
  EXPECT_EQ(5, addFilter(f));
  EXPECT_EQ(1, removeFilter("web", nullptr));
  EXPECT_EQ(5, addFilter(f));
  freeFilters(f);
  // The host is tested with IS NULL because joining a NULL into the string would make the whole
  // result NULL.
  EXPECT_EQ(
      "web|port 80|1",
      fixture.scalar("SELECT name || '|' || expr || '|' || (host IS NULL) FROM filter WHERE id=5"));
}

TEST_F(FilterStoreTest, RemoveMatchesNameInAnyCaseForThatHostOnly) {
  EXPECT_EQ(1, removeFilter("DL", nullptr));
  EXPECT_EQ("", fixture.scalar("SELECT id FROM filter WHERE id=1"));
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM data WHERE fl=1"));
  EXPECT_EQ("10", fixture.scalar("SELECT id FROM filter WHERE name='dl'"));
  EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM data WHERE fl=10"));
  EXPECT_EQ(1, removeFilter("dl", "alpha"));
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM data"));
}

TEST_F(FilterStoreTest, RemovingAnUnknownNameChangesNothing) {
  EXPECT_EQ(0, removeFilter("nosuch", nullptr));
  EXPECT_EQ(0, removeFilter("dl", "beta"));
  EXPECT_EQ("5", fixture.scalar("SELECT COUNT(*) FROM filter"));
  EXPECT_EQ("2", fixture.scalar("SELECT COUNT(*) FROM data"));
}

TEST_F(FilterStoreTest, RemoveRollsBackWhenTheFilterCannotBeDeleted) {
  // The trigger makes the filter's deletion fail, so its sample must still be there afterwards:
  // both go or neither does.
  fixture.exec("CREATE TRIGGER keep BEFORE DELETE ON filter BEGIN SELECT RAISE(ABORT, 'no'); END");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, removeFilter("dl", nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM data WHERE fl=1"));
}

TEST_F(FilterStoreTest, LookupsSeparateLocalAndRemoteFilters) {
  FilterList local(readFiltersForHost(nullptr));
  std::string names;
  for (Filter* f = local.get(); f; f = f->next) names += std::string(f->name) + " ";
  EXPECT_EQ("dl ul idl iul ", names);
  FilterList remote(readFiltersForHost("alpha"));
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(10, remote->id);
  EXPECT_EQ(nullptr, remote->next);

  FilterList found(getFilter("dl", nullptr));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(1, found->id);
  EXPECT_EQ(nullptr, found->host);
  // Lookup is case-sensitive, unlike removeFilter, which accepts DL for dl.
  EXPECT_EQ(nullptr, FilterList(getFilter("DL", nullptr)));
}

// The seen filters record counted seconds: no listing shows them, their name stays taken, and
// only the whole history takes them away.
// Only this computer's filters cost the capture a counter each; the cap is read on every add.
TEST_F(FilterStoreTest, ThisComputersFiltersStopAtTheCapOthersDoNot) {
  ASSERT_EQ("256", fixture.scalar("SELECT value FROM config WHERE key='cap.max_filters'"));
  ASSERT_EQ(1, fixture.exec("UPDATE config SET value=5 WHERE key='cap.max_filters'"));
  auto add = [](const char* name, const char* host) {
    FilterList f(allocFilter(0, "Some", name, "tcp", host));
    return addFilter(f.get());
  };
  // Ids follow the highest of all hosts, 10, so web gets 11; it is also the fifth local filter and
  // reaches the cap of 5.
  EXPECT_EQ(11, add("web", nullptr));
  EXPECT_EQ(-1, add("ssh", nullptr));
  EXPECT_EQ(12, add("ssh", "alpha"));
  // The seen filter is still created with the cap reached.
  EXPECT_EQ(13, makeSeenFilter());
  EXPECT_EQ(-1, add("ssh", nullptr));
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM filter WHERE name='ssh' AND host IS NULL"));
  ASSERT_EQ(1, fixture.exec("DELETE FROM config WHERE key='cap.max_filters'"));
  // Without the config row the limit falls back to 256.
  EXPECT_EQ(256, getMaxFilters());
  EXPECT_EQ(14, add("ssh", nullptr));
}

TEST_F(FilterStoreTest, SeenFiltersAreHiddenFromListingsButKeepTheirPlace) {
  ASSERT_EQ(11, makeSeenFilter());
  EXPECT_EQ(11, makeSeenFilter());
  ASSERT_EQ(1, fixture.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES "
                            "(12, 'Seconds counted', 'coverage', '{seen}', 'alpha')"));
  // Takes ownership of the list, so a reader's result can be passed straight in.
  auto names = [](Filter* list) {
    FilterList owner(list);
    std::string text;
    for (Filter* f = list; f; f = f->next) text += std::to_string(f->id) + " ";
    return text;
  };
  EXPECT_EQ("1 2 3 4 10 ", names(readFilters()));
  EXPECT_EQ("1 2 3 4 10 11 12 ", names(readAllFilters()));
  EXPECT_EQ("1 2 3 4 ", names(readFiltersForHost(nullptr)));
  EXPECT_EQ("11 ", names(getFilter("coverage", nullptr)));
  // Returns 0 as for an unknown name, and the row stays.
  EXPECT_EQ(0, removeFilter("coverage", nullptr));
  EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM filter WHERE id=11"));

  static const struct {
    const char* host;
    int id;
  } hosts[] = {{nullptr, 11}, {"alpha", 12}, {"beta", -1}};
  for (const auto& c : hosts) EXPECT_EQ(c.id, getSeenFilterId(c.host)) << (c.host ? c.host : "-");
  static const struct {
    int fl;
    int id;
  } owners[] = {{1, 11}, {4, 11}, {10, 12}, {12, 12}, {99, -1}};
  // A filter maps to the seen filter of its own host: 10 belongs to alpha, so 12; a seen filter
  // maps to itself, and an unknown id gives -1.
  for (const auto& c : owners) EXPECT_EQ(c.id, getSeenFilterIdFor(c.fl)) << c.fl;
}

TEST(FilterExprTest, ExpressionsCompileWithSampleAddresses) {
  static const struct {
    const char* expr;
    int valid;
  } cases[] = {
      {"dst host {adapter} and not (src net {lan})", 1},
      {"src host {adapter}", 1},
      {"tcp port 80", 1},
      {"dst host {adapter} and (src net {lan}", 0},
      {"dts host {adapter}", 0},
      {"", 1},
  };
  // The fourth case lacks a closing parenthesis and the fifth misspells dst; an empty expression
  // counts as valid.
  for (const auto& c : cases) EXPECT_EQ(c.valid, filterExprIsValid(c.expr)) << c.expr;
}

}  // namespace
