/*
 * Tests the SQLite wrapper. Connection::open refuses relative, URI, empty, NUL-bearing and linked
 * paths, and with an explicit access it does not create the file. Transaction rolls back unless
 * committed. Statement binds numbered parameters and reads typed columns. Failures come back as
 * Sqlite-kind errors carrying the library's result code.
 */
#include "telemetry_core/sqlite.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace telemetry_core;
using store_test::TempDir;

// Opens with the default access, which creates a missing file, as the tests' first CREATE TABLE
// relies on.
sqlite::Connection connect(const fs::path& path) {
  auto c = sqlite::Connection::open(path.string());
  if (!c) ADD_FAILURE() << c.error().detail;
  return std::move(*c);
}

// Reads the single COUNT(*) row of table t.
std::int64_t count(sqlite::Connection& c) {
  auto s = c.prepare("SELECT COUNT(*) FROM t");
  if (!s || !s->step().value_or(false)) ADD_FAILURE() << "no count";
  return s->column_int64(0);
}

TEST(SqliteConnection, OpensOnlyAbsolutePathsThatAreNotLinks) {
  TempDir tmp;
  const auto db = tmp / "real.sqlite";
  connect(db).exec("CREATE TABLE t(x)").value();
  fs::create_symlink(db, tmp / "link.sqlite");
  // Each refused path yields SQLITE_CANTOPEN: a relative name, a file: URI, the empty string, a
  // trailing NUL byte, and a symlink.
  const std::string refused[] = {"relative.sqlite", "file:" + db.string(), "", db.string() + std::string(1, '\0'),
                                 (tmp / "link.sqlite").string()};
  for (const auto& path : refused) {
    auto c = sqlite::Connection::open(path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().kind, Error::Kind::Sqlite);
    EXPECT_EQ(c.error().code, SQLITE_CANTOPEN) << path;
  }
  // The refused relative name created nothing in the working directory.
  EXPECT_FALSE(fs::exists(tmp / "relative.sqlite"));

  using Access = sqlite::Connection::Access;
  // With an explicit ReadWrite or ReadOnly access a missing file is refused and not created,
  // unlike with the default.
  EXPECT_FALSE(sqlite::Connection::open((tmp / "missing").string(), Access::ReadWrite));
  EXPECT_FALSE(sqlite::Connection::open((tmp / "missing").string(), Access::ReadOnly));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  auto reader = sqlite::Connection::open(db.string(), Access::ReadOnly);
  ASSERT_TRUE(reader);
  auto write = reader->exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(write);
  // A read-only connection rejects a write with SQLITE_READONLY.
  EXPECT_EQ(write.error().code, SQLITE_READONLY);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  TempDir tmp;
  auto c = connect(tmp / "t.sqlite");
  ASSERT_TRUE(c.exec("CREATE TABLE t(x)"));
  {
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(count(c), 0);
  {
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(c), 1);
  // The connection is back in autocommit mode either way.
  EXPECT_TRUE(sqlite::Transaction::begin(c));
}

TEST(SqliteStatement, NumberedParametersCarryTextVerbatim) {
  TempDir tmp;
  auto c = connect(tmp / "t.sqlite");
  ASSERT_TRUE(c.exec("CREATE TABLE t(a, b)"));
  // Quotes, SQL text, an embedded NUL byte and double quotes must come back byte for byte through
  // a bound parameter.
  const std::string text = std::string("'); DROP TABLE t; --") + '\0' + "\"tail\"";
  // ?2 fills column a and ?1 fills b, so the number, not the order of the bind calls, decides
  // placement.
  auto insert = c.prepare("INSERT INTO t VALUES(?2, ?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, std::int64_t{-7}));
  ASSERT_TRUE(insert->bind(2, std::string_view(text)));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(c.changes(), 1);
  insert->reset();
  ASSERT_TRUE(insert->bind(1, std::int64_t{8}));
  ASSERT_TRUE(insert->run());  // ?2 was cleared by the reset: NULL

  auto select = c.prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value_or(false));
  EXPECT_EQ(select->column_text(0).value_or(""), text);
  EXPECT_EQ(select->column_int64(1), -7);
  // column_text gives no value for an integer column rather than converting it.
  EXPECT_FALSE(select->column_text(1));  // an integer is not text
  ASSERT_TRUE(select->step().value_or(false));
  EXPECT_EQ(select->column_type(0), SQLITE_NULL);
  // The third step reports no row: only two were inserted.
  EXPECT_FALSE(select->step().value_or(true));

  auto broken = c.prepare("SELEC 1");
  ASSERT_FALSE(broken);
  // A syntax error fails at prepare with SQLITE_ERROR.
  EXPECT_EQ(broken.error().code, SQLITE_ERROR);
}

}  // namespace
