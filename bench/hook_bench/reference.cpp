// One durable SQLite commit in the event store's journal mode, from a program that links SQLite alone: what
// a recording hook run cannot do with less.
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) return 1;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::string key = std::to_string(ts.tv_sec) + "-" + std::to_string(ts.tv_nsec);
  const std::string sql = "PRAGMA journal_mode=DELETE; BEGIN; INSERT INTO t VALUES('" + key + "', 'x'); COMMIT;";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
