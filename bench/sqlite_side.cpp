// The same workloads on SQLite: C API, prepared statements, each workload in
// one transaction, an index on each of the two keys. Writes are not synced
// (synchronous=OFF), as xdb's are not; everything else keeps SQLite's
// defaults, its 2 MiB page cache included.
//
// Dates are stored as the host's day number, the form in which xdb delivers
// them, and the amount as a floating-point number, so that the checksums of
// the two engines match.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <sqlite3.h>

#include "generator.h"
#include "workloads.h"

namespace bench {
namespace {

// The setting of this run (sqlite_run's `setting`).
SqliteSetting Setting = SqliteSetting::DEFAULTS;

// Accepts the three codes that mean success, since sqlite3_step answers with ROW or DONE instead
// of OK. Whoever needs one of them in particular must test for it afterwards.
bool
failed(sqlite3* db, const char* what, int code)
{
    if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW)
        return false;
    std::fprintf(stderr, "sqlite: %s: %d %s\n", what, code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    return true;
}

// Always returns false, so that a caller can report and fail in one statement.
bool
wrong(const char* what, uint32_t record)
{
    std::fprintf(stderr, "sqlite: %s (record %u)\n", what, record);
    return false;
}

// A connection and the statements of one workload, finalized on every path.
struct Session {
    sqlite3* db = nullptr;
    // Room for four; the largest user, check, prepares two.
    sqlite3_stmt* statements[4] = {};
    int used = 0;

    // Serves the early returns: after close() has run, `used` is 0 and `db` null, so nothing is
    // released twice. Statements go first because sqlite3_close refuses a connection that still
    // has some.
    ~Session()
    {
        for (int i = 0; i < used; ++i)
            sqlite3_finalize(statements[i]);
        if (db)
            sqlite3_close(db);
    }
    bool open(const std::string& dir)
    {
        std::string file = dir + "/bench.sqlite";
        // SQLite usually hands back a handle even when opening fails; it stays in `db`, and the
        // destructor closes it.
        if (failed(db, "open", sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                               nullptr)))
            return false;
        if (!exec("PRAGMA synchronous=OFF"))
            return false;
        // No second copy of the pages a transaction changes: the same work
        // as xdb's, which writes each change once.
        return Setting != SqliteSetting::JOURNAL_OFF || exec("PRAGMA journal_mode=OFF");
    }
    // The SQL text doubles as the label in the error message.
    bool exec(const char* sql) { return !failed(db, sql, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (failed(db, sql, sqlite3_prepare_v2(db, sql, -1, &s, nullptr)))
            return nullptr;
        // Registering the statement passes its ownership to the session; callers never finalize it
        // themselves.
        statements[used++] = s;
        return s;
    }
    // The workloads call this before they take the end time, so the cost of closing is measured
    // too. The handle is forgotten even if closing fails, which is why the error is reported
    // without a connection.
    bool close()
    {
        for (int i = 0; i < used; ++i)
            sqlite3_finalize(statements[i]);
        used = 0;
        int code = sqlite3_close(db);
        db = nullptr;
        return !failed(nullptr, "close", code);
    }
};

// The text is fetched before its length, the order SQLite asks for, since fetching may convert the
// value. The pointer holds until the statement is stepped, reset or finalized. A NULL column gives
// an empty string.
const char*
text_of(sqlite3_stmt* s, int column, size_t* length)
{
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    *length = static_cast<size_t>(sqlite3_column_bytes(s, column));
    return text ? text : "";
}

// The checksum of a row of (rowid, name, amount, born, active).
uint64_t
row_sum(sqlite3_stmt* s)
{
    size_t length = 0;
    const char* name = text_of(s, 1, &length);
    // Rounding is needed to get the stored cents back: 29 cents are stored as 0.29, and 0.29 *
    // 100.0 is 28.999999999999996, which a plain cast would cut to 28.
    return record_sum(static_cast<uint32_t>(sqlite3_column_int64(s, 0)), name, length,
                      std::llround(sqlite3_column_double(s, 2) * 100.0), sqlite3_column_int(s, 3),
                      sqlite3_column_int(s, 4));
}

bool
load(uint32_t total, const std::string& dir, Outcome* outcome)
{
    // Removes the file of the previous repetition before the clock starts; CREATE TABLE would fail
    // on it.
    std::remove((dir + "/bench.sqlite").c_str());
    Session db;
    double start = now_seconds();
    // By default the indexes exist before the first row, so every insert maintains them. With
    // INDEXES_AFTER_LOAD they are built in one go behind the loop, still inside the transaction
    // and the measured time.
    if (!db.open(dir) ||
        !db.exec("CREATE TABLE t(name TEXT, amount REAL, born INTEGER, active INTEGER, note TEXT)") ||
        (Setting != SqliteSetting::INDEXES_AFTER_LOAD &&
         (!db.exec("CREATE INDEX t_name ON t(name)") || !db.exec("CREATE INDEX t_amount ON t(amount)"))) ||
        !db.exec("BEGIN"))
        return false;
    sqlite3_stmt* insert = db.prepare("INSERT INTO t(name, amount, born, active, note) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert)
        return false;
    Row row;
    for (uint32_t i = 1; i <= total; ++i) {
        make_row(i, &row);
        int32_t day = day_number(row.born);
        // SQLITE_STATIC makes SQLite use the buffer in place without a copy. That works because
        // `row` stays unchanged until the step is done and is refilled only in the next round.
        sqlite3_bind_text(insert, 1, row.name, static_cast<int>(row.name_length), SQLITE_STATIC);
        sqlite3_bind_double(insert, 2, static_cast<double>(row.cents) / 100.0);
        sqlite3_bind_int(insert, 3, day);
        sqlite3_bind_int(insert, 4, row.active);
        sqlite3_bind_text(insert, 5, row.note, static_cast<int>(row.note_length), SQLITE_STATIC);
        if (failed(db.db, "insert", sqlite3_step(insert)))
            return false;
        // A statement must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        // The other workloads address record i by rowid i, and the checksums contain it, so any
        // other numbering must stop the load.
        if (sqlite3_last_insert_rowid(db.db) != i)
            return wrong("inserted under another rowid", i);
        outcome->checksum += record_sum(i, row.name, row.name_length, row.cents, day, row.active) +
                             note_sum(row.note, row.note_length);
    }
    if (Setting == SqliteSetting::INDEXES_AFTER_LOAD &&
        (!db.exec("CREATE INDEX t_name ON t(name)") || !db.exec("CREATE INDEX t_amount ON t(amount)")))
        return false;
    if (!db.exec("COMMIT") || !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    outcome->operations = total;
    return true;
}

// The row checksum plus the note's, the same sum as the load forms, but from what the engine
// delivers.
bool
scan(const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    if (!db.open(dir))
        return false;
    sqlite3_stmt* select = db.prepare("SELECT rowid, name, amount, born, active, note FROM t");
    if (!select)
        return false;
    int code;
    // The loop ends on DONE as well as on an error; the call of failed() below tells them apart.
    while ((code = sqlite3_step(select)) == SQLITE_ROW) {
        size_t length = 0;
        const char* note = text_of(select, 5, &length);
        outcome->checksum += row_sum(select) + note_sum(note, length);
        ++outcome->operations;
    }
    if (failed(db.db, "scan", code) || !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Every row in the order of one index; the checksum takes the order of the
// rows and their fields.
bool
walk_index(Session& db, const char* sql, Outcome* outcome)
{
    sqlite3_stmt* select = db.prepare(sql);
    if (!select)
        return false;
    // Starts at 0 for each walk and is added to the checksum at the end, so the two walks of check
    // contribute separately.
    uint64_t order = 0;
    int code;
    while ((code = sqlite3_step(select)) == SQLITE_ROW) {
        order = order_step(order, static_cast<uint32_t>(sqlite3_column_int64(select, 0)));
        outcome->checksum += row_sum(select);
        ++outcome->operations;
    }
    outcome->checksum += order;
    return !failed(db.db, "walk", code);
}

bool
walk(const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    // INDEXED BY makes the statement fail if the index cannot be used, so the walk can never
    // silently become a table scan with a sort.
    if (!db.open(dir) ||
        !walk_index(db, "SELECT rowid, name, amount, born, active FROM t INDEXED BY t_name ORDER BY name", outcome) ||
        !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

bool
search(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    // One transaction around all searches, so that locking the file is not paid for each of them.
    if (!db.open(dir) || !db.exec("BEGIN"))
        return false;
    sqlite3_stmt* select = db.prepare("SELECT rowid, name, amount, born, active FROM t WHERE name = ?1");
    if (!select)
        return false;
    char name[NAME_CAPACITY];
    for (uint32_t k = 0; k < SEARCHES; ++k) {
        uint32_t target = search_target(k, total);
        size_t length = name_of(target, name);
        sqlite3_bind_text(select, 1, name, static_cast<int>(length), SQLITE_STATIC);
        int code = sqlite3_step(select);
        if (failed(db.db, "search", code))
            return false;
        // failed() lets DONE pass, so a name that is not found is caught here. Names are unique,
        // so the first row is the answer and the statement is not stepped further.
        if (code != SQLITE_ROW || sqlite3_column_int64(select, 0) != target)
            return wrong("search found another row", target);
        outcome->checksum += row_sum(select);
        sqlite3_reset(select);
    }
    if (!db.exec("COMMIT") || !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    outcome->operations = SEARCHES;
    return true;
}

// Renames total / 10 distinct records spread over the table. With 10,000 records the stride is
// 102947, so the first targets are 1 and 1 + 102947 % 10000 = 2948.
bool
update(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    if (!db.open(dir) || !db.exec("BEGIN"))
        return false;
    sqlite3_stmt* rename = db.prepare("UPDATE t SET name = ?1 WHERE rowid = ?2");
    if (!rename)
        return false;
    char name[NAME_CAPACITY];
    for (uint32_t k = 0; k < total / 10; ++k) {
        uint32_t n = update_target(k, total);
        size_t length = new_name_of(n, name);
        sqlite3_bind_text(rename, 1, name, static_cast<int>(length), SQLITE_STATIC);
        sqlite3_bind_int64(rename, 2, n);
        if (failed(db.db, "update", sqlite3_step(rename)))
            return false;
        sqlite3_reset(rename);
        // An UPDATE that matches no row still succeeds, so only the change count shows a missing
        // record.
        if (sqlite3_changes(db.db) != 1)
            return wrong("update changed no row", n);
        // The sum shows which records were touched, not what was written; the new names enter a
        // checksum in the check workload.
        outcome->checksum += n;
        ++outcome->operations;
    }
    if (!db.exec("COMMIT") || !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Runs like update but starts half a table further on: with 10,000 records the first targets are
// 5001 and 7948. The remaining rows keep their rowids.
bool
erase(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    if (!db.open(dir) || !db.exec("BEGIN"))
        return false;
    sqlite3_stmt* remove = db.prepare("DELETE FROM t WHERE rowid = ?1");
    if (!remove)
        return false;
    for (uint32_t k = 0; k < total / 10; ++k) {
        uint32_t n = delete_target(k, total);
        sqlite3_bind_int64(remove, 1, n);
        if (failed(db.db, "delete", sqlite3_step(remove)))
            return false;
        sqlite3_reset(remove);
        if (sqlite3_changes(db.db) != 1)
            return wrong("delete removed no row", n);
        outcome->checksum += n;
        ++outcome->operations;
    }
    if (!db.exec("COMMIT") || !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Reads the table through both indexes after update and delete, so an entry missing from or left
// over in either one changes the checksum or the count. Amounts may repeat, so rowid as second key
// fixes the order among equal ones.
bool
check(const std::string& dir, Outcome* outcome)
{
    Session db;
    double start = now_seconds();
    if (!db.open(dir) ||
        !walk_index(db, "SELECT rowid, name, amount, born, active FROM t INDEXED BY t_name ORDER BY name", outcome) ||
        !walk_index(db, "SELECT rowid, name, amount, born, active FROM t INDEXED BY t_amount ORDER BY amount, rowid",
                    outcome) ||
        !db.close())
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

}  // namespace

bool
sqlite_run(Workload workload, uint32_t total, const std::string& dir, Outcome* outcome, SqliteSetting setting)
{
    // Must be set before the workload starts, since Session::open and load read it.
    Setting = setting;
    switch (workload) {
    case Workload::LOAD: return load(total, dir, outcome);
    case Workload::SCAN: return scan(dir, outcome);
    case Workload::WALK: return walk(dir, outcome);
    case Workload::SEARCH: return search(total, dir, outcome);
    case Workload::UPDATE: return update(total, dir, outcome);
    case Workload::DELETE: return erase(total, dir, outcome);
    case Workload::CHECK: return check(dir, outcome);
    // The decoder reads xdb's files and has no SQLite counterpart; child_main sends this workload
    // to limit_run.
    case Workload::LIMIT: return false;
    }
    return false;
}

}  // namespace bench
