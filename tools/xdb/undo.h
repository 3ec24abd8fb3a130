// What `xdb import` keeps of a table's files before it writes, so that a
// failed or interrupted import can put them back as they were.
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
// anywhere, so a copy of it is kept beside it as NAME.mdx.undo; an import
// that is killed outright (SIGKILL) leaves that copy behind, holding the
// index file as it was before.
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
};

// Takes the image of the open table's files; fails (nothing written) when
// the index copy cannot be made.
UndoImage undo_take(const Table& table);
// After every handle of the table is closed: puts the files back. Returns
// an empty text, or what could not be put back.
std::string undo_restore(const UndoImage& image);
// After a successful import: removes the index copy.
void undo_drop(const UndoImage& image);

}  // namespace xdbtool
