#pragma once
// A thin RAII layer over SQLite: a connection and prepared statements with bound parameters.
// Every call reports failure as a Result carrying SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace orvak::relay::sqlite {

/// A prepared statement. Parameters are bound by position (1-based) and never spliced into the
/// SQL text. Reset after each use so that it can run again.
class Statement {
public:
    Statement() = default;

    /// Binds an integer, a text or a blob to parameter `index`. Text and blob are not copied:
    /// their bytes must stay as they are until the statement is reset (run resets it).
    Result<void> bind(int index, int64_t value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bindBlob(int index, std::string_view bytes);

    /// Binds the arguments to parameters 1, 2, ... in order.
    template <typename... Args>
    Result<void> bindAll(const Args&... args) {
        int index = 0;
        Result<void> bound = ok();
        ((bound = bound ? bindOne(++index, args) : bound), ...);
        return bound;
    }

    /// Runs one step: true when a row is available, false when the statement is done.
    Result<bool> step();

    /// Runs the statement to its end (for statements that return no rows) and resets it.
    Result<void> run();

    /// Clears bindings and rewinds the statement.
    void reset();

    /// Column values of the current row (0-based).
    int64_t integer(int column) const;
    std::string text(int column) const;

private:
    friend class Database;
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };

    template <typename T>
    Result<void> bindOne(int index, const T& value) {
        if constexpr (std::is_integral_v<T>) {
            return bind(index, static_cast<int64_t>(value));
        } else {
            return bind(index, std::string_view(value));
        }
    }
    Result<void> check(int code) const;

    std::unique_ptr<sqlite3_stmt, Finalize> handle_;
    sqlite3* db_ = nullptr;
};

/// One connection to a database file.
class Database {
public:
    /// Opens (creating when missing) the database at `path`.
    static Result<Database> open(const std::string& path);

    /// Prepares one statement.
    Result<Statement> prepare(std::string_view sql) const;

    /// Runs SQL text without parameters (schema, pragmas, transaction control); only for
    /// constant SQL, never for text built from input.
    Result<void> exec(const char* sql) const;

    /// The integer in the first column of the first row of constant SQL (e.g. a pragma).
    Result<int64_t> queryInteger(const char* sql) const;

    /// The row id of the last insert on this connection.
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(handle_.get()); }

    /// The rows the last statement on this connection inserted, changed or deleted.
    int64_t changes() const { return sqlite3_changes(handle_.get()); }

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Close> handle_;
};

}  // namespace orvak::relay::sqlite
