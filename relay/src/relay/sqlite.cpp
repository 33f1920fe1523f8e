/*
 * Wraps SQLite calls so that each return code becomes a Result and each handle has one owner. A
 * Database prepares Statements, which are bound, stepped and reset; a Statement also keeps the raw
 * connection pointer, because SQLite stores its error text there. The message must therefore be
 * read before another call on the connection replaces it.
 */
#include "relay/sqlite.h"

namespace orvak::relay::sqlite {

// Fits the bind calls, whose only success code is SQLITE_OK; step has two success codes and does
// its own mapping.
Result<void> Statement::check(int code) const {
    if (code == SQLITE_OK) return ok();
    return failText(sqlite3_errmsg(db_));
}

Result<void> Statement::bind(int index, int64_t value) {
    return check(sqlite3_bind_int64(handle_.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text64(handle_.get(), index, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8));
}

Result<void> Statement::bindBlob(int index, std::string_view bytes) {
    return check(
        sqlite3_bind_blob64(handle_.get(), index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

Result<bool> Statement::step() {
    const int code = sqlite3_step(handle_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return failText(sqlite3_errmsg(db_));
}

Result<void> Statement::run() {
    // Starting from true enters the loop; a false (done) or an error ends it.
    Result<bool> stepped = true;
    while (stepped && *stepped) stepped = step();
    // The reset happens after a failure too, so the bound pointers are dropped either way.
    reset();
    if (!stepped) return fail(stepped.error());
    return ok();
}

void Statement::reset() {
    sqlite3_reset(handle_.get());
    sqlite3_clear_bindings(handle_.get());
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(handle_.get(), column); }

std::string Statement::text(int column) const {
    // The blob is fetched before its size, the order SQLite documents, and bytes are taken as they
    // are, embedded zeros included. An SQL NULL gives an empty string.
    const void* data = sqlite3_column_blob(handle_.get(), column);
    const int size = sqlite3_column_bytes(handle_.get(), column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<Database> Database::open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int code =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db;
    // SQLite usually returns a handle even when opening fails, so it is owned before the code is
    // checked.
    db.handle_.reset(raw);
    if (code != SQLITE_OK) {
        return fail("opening database {}: {}", path,
                    raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(code));
    }
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

Result<Statement> Database::prepare(std::string_view sql) const {
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v3(handle_.get(), sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    Statement statement;
    statement.handle_.reset(raw);
    statement.db_ = handle_.get();
    if (code != SQLITE_OK) return failText(sqlite3_errmsg(handle_.get()));
    return statement;
}

Result<void> Database::exec(const char* sql) const {
    char* message = nullptr;
    const int code = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK) return ok();
    // The message is copied before sqlite3_free releases it.
    std::string text = message != nullptr ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    return failText(std::move(text));
}

Result<int64_t> Database::queryInteger(const char* sql) const {
    auto statement = prepare(sql);
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("{} returned no row", sql);
    return statement->integer(0);
}

}  // namespace orvak::relay::sqlite
