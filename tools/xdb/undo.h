// What `xdb import` keeps of a table's files before it writes, so that a
// failed, interrupted or killed import can put them back as they were.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tool.h"

namespace xdbtool {

// Appends only touch a table file's header and what lies past its last
// record; memo writes touch a memo file's header, the heads of the free
// runs they take or link, and what lies past its end. An index file changes
// anywhere, so a copy of it is kept beside it as NAME.mdx.undo. What the
// table and memo file need is written to a journal beside the table,
// NAME.dbf.undo, with the importing process's number; the import holds a
// lock on the journal while it runs, so that an import killed outright
// (SIGKILL) is told from one that runs: the next import finds the journal
// unlocked and puts the files back from it before it starts.
struct UndoImage {
    std::string table_path;
    int64_t table_length = 0;
    std::string table_header;  // the first 32 bytes
    int64_t records_end = 0;
    std::string table_tail;    // from the end of the records to the file's end

    std::string memo_path;     // empty: no memo file
    int64_t memo_length = 0;
    std::string memo_header;   // the first 512 bytes
    std::vector<std::pair<int64_t, std::string>> memo_runs;  // offset, 8 bytes

    std::string index_path;    // empty: no index file
    std::string index_copy;    // the copy's file name

    std::string journal_path;  // empty: none kept
    int journal_fd = -1;       // open and locked while the import runs
};

// What undo_take reads of the table, from its open files.
struct UndoSource {
    std::string table_path;
    std::string memo_path;     // empty: no memo file open
    std::string index_path;    // empty: no index file open
    int64_t header_length = 0;
    int64_t record_count = 0;
    int64_t record_length = 0;
    bool memo_counted = false;
    uint32_t memo_block_size = 0;
};

// The journal of the table at `table_path`.
std::string undo_journal_path(const std::string& table_path);
// Before the table is opened: when a journal is left by an import whose
// process is gone, puts the files back from it (or, when that import had
// not begun to write, removes what it left) and returns a message saying
// what was done; "" when there is no journal. Fails while the import that
// holds the journal runs, or when the journal cannot be read.
std::string undo_recover(const std::string& table_path);
// Takes the image of the open table's files and writes the journal; fails
// (nothing written) when the index copy or the journal cannot be made.
UndoImage undo_take(const UndoSource& source);
// After every handle of the table is closed: puts the files back. Returns
// an empty text, or what could not be put back.
std::string undo_restore(UndoImage& image);
// After a successful import: removes the index copy and the journal.
void undo_drop(UndoImage& image);

}  // namespace xdbtool
