// Thin RAII layer over SQLite: one connection, prepared statements, typed binds.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace backend {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Bind(int index, const DbValue& v);
  // True while a row is available.
  bool Step();
  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void Exec(std::string_view sql);
  // Runs a statement with parameters; returns the number of changed rows.
  int Run(std::string_view sql, const std::vector<DbValue>& params = {});
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* Raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace backend
