// What rebuilding tags and packing share: the layout of an index file's
// tags as stored, the facts of each tag, filling a tag from the records, the
// walk that tells whether trees may be emptied in place, a new index file
// built as an old one is laid out, and the work folder beside a table in
// which new files are made before they replace the old ones. Internal to the
// access layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access/access.h"
#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "table/table.h"

// One tag as a new index file would make it again.
struct TagPlan {
    char name[MDX_TAG_NAME_SIZE];
    char expression[MDX_EXPRESSION_MAX + 1];
    uint8_t created_type;   // the key type byte of its tag-table entry
    int32_t key_length;
    bool unique;
    bool descending;
    int32_t handle;         // open, or -1 (cannot be opened, or closed)
};

// The tag table and the tag header pages of an index file as stored, read
// before the file is changed: what a new index file of the same tags takes
// over, so that every tag keeps its number and the bytes its writer put in
// its tag-table entry and header beside the tree.
struct IndexLayout {
    uint32_t page_size;
    bool production;
    uint16_t tag_count;
    uint8_t tag_table[MDX_TAG_TABLE_SIZE];
    uint8_t* headers;             // tag_count pages of page_size bytes
    bool header_read[MDX_MAX_TAGS];  // the header page could be read whole
    TagPlan plans[MDX_MAX_TAGS];
};

// Reads the layout of the open index `index_handle` and plans every tag:
// from the tag when it opens (it is left open in plans[i].handle), from its
// header page otherwise. With `open_tags` (a handle for each tag, by number
// from 1 at index 0) the tags open already are planned from, and none is
// opened. -206 with `reason` filled when a tag neither opens
// nor has a readable header. layout_free releases what it holds and closes
// the open tags.
[[nodiscard]] Status layout_read(int32_t index_handle, const int32_t* open_tags, IndexLayout* layout, char* reason,
                                 size_t capacity);
void layout_free(IndexLayout* layout);
// Closes the tags that layout_read left open; the layout stays.
void layout_close_tags(IndexLayout* layout);

// Fills the open, empty tag with the key of every record of the table not
// marked deleted: built bottom-up from the sorted keys of as many records as
// TagFillMemoryMax bytes hold (4 + key length for each entry, and
// SORT_BYTES_PER_ENTRY more for sorting them), the records after them
// inserted key by key.
[[nodiscard]] Status tag_fill(int32_t table_handle, int32_t tag_handle);
// 64 MiB; tests lower it to reach the insertion past it.
extern size_t TagFillMemoryMax;

// True when the trees of the open tags can be walked together: every page
// inside the file and reached once, by one tag only, no tag header reached,
// every key count within its page. Otherwise false with `reason` filled.
[[nodiscard]] Status trees_walkable(const IndexLayout* layout, bool* walkable, char* reason, size_t capacity);

// Builds the index file `path` (which must not exist) with every tag of the
// layout, each at its old number with its old tag-table entry and header
// page, filled tag by tag from the records of `table_handle` (tag_fill),
// and checks each tag strictly, tree and records. -206 with `reason` filled
// when a tag does not check clean. The file is closed in every case.
[[nodiscard]] Status index_build(const char* path, const IndexLayout* layout, int32_t table_handle, char* reason,
                                 size_t capacity);

// ---- The work folder (work_files.cpp) ----------------------------------------

constexpr int32_t WORK_MAX_MOVES = 3;

// A folder made beside `beside` (a file name) for new files, and the moves
// that put them in place of the old ones.
struct WorkFolder {
    char* path;                       // the folder, mem_alloc'd; nullptr when none
    int32_t moves;
    char* placed[WORK_MAX_MOVES];     // the old names, now the new files'
    char* backups[WORK_MAX_MOVES];    // where each old file went, nullptr if none was there
};

// Makes a new folder ".xdb-WHAT-NNNNNN" in the folder of `beside`. -246 when
// none can be made.
[[nodiscard]] Status work_make(WorkFolder* work, const char* beside, const char* what);
// The name of `file_name` (its last path part) inside the work folder; the
// caller frees it. `length` cuts the base name (before the extension) to at
// most so many characters when above 0, and `extension` replaces the
// extension when given.
[[nodiscard]] Status work_name(const WorkFolder* work, const char* file_name, size_t length, const char* extension,
                               char** out);
// Puts `fresh` in the place of `old`: the old file (when there is one) goes
// into the work folder first. On failure what moved in this call is put
// back; work_undo puts back the moves before it.
[[nodiscard]] Status work_move(WorkFolder* work, const char* fresh, const char* old);
// Puts every old file back where it was, the new ones back into the folder.
void work_undo(WorkFolder* work);
// Removes the folder with everything left in it.
void work_remove(WorkFolder* work);
// True when a file of that name exists (any case, as the engine opens it).
bool work_file_exists(const char* name);
// The name of the file that the engine opens for `name`: the name itself
// when such a file exists, else the first in its folder that matches it
// without regard to ASCII letter case, else the name (a file still to come).
// The caller frees it.
[[nodiscard]] Status work_found_name(const char* name, char** out);
// Copies the open file `from` whole to the new file `to`.
[[nodiscard]] Status work_copy(FileHandle from, const char* to);
