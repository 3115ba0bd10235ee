/*
 * Wraps SQLite calls so that failures become DbError exceptions and handles are released by
 * destructors. Db owns the connection; Stmt owns one prepared statement and borrows the
 * connection, so it must be destroyed before the Db. A statement is prepared in its constructor,
 * bound, then stepped, and columns are read while Step returns true.
 */
#include "tools/backend/db.h"

namespace backend {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed explicitly, so the view need not end in a null character. On failure
  // SQLite leaves st_ null, so nothing is left to finalize when the constructor throws.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
      SQLITE_OK) {
    throw DbError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

void Stmt::Bind(int index, const DbValue& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's value may go away before Step.
    rc = sqlite3_bind_text(st_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw DbError(std::string("bind: ") + sqlite3_errmsg(db_));
}

bool Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("step: ") + sqlite3_errmsg(db_));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // NULL reads as an empty string; use IsNull to tell the two apart. Taking the byte count keeps
  // embedded null characters.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Db::Db(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // SQLite usually hands back a connection even when opening fails. It is closed here because
    // the destructor does not run after a throwing constructor, and the message is copied first
    // because it belongs to that connection.
    sqlite3_close(db_);
    throw DbError("open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  Exec("PRAGMA foreign_keys = ON");
}

Db::~Db() { sqlite3_close(db_); }

void Db::Exec(std::string_view sql) {
  char* err = nullptr;
  // sqlite3_exec needs a null-terminated string, which a string_view does not promise.
  std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw DbError("exec: " + msg);
  }
}

int Db::Run(std::string_view sql, const std::vector<DbValue>& params) {
  Stmt st(db_, sql);
  // SQLite numbers parameters from 1, so params[0] binds to index 1.
  for (size_t i = 0; i < params.size(); ++i) st.Bind(static_cast<int>(i + 1), params[i]);
  while (st.Step()) {
  }
  return sqlite3_changes(db_);
}

}  // namespace backend
