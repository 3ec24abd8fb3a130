// Opening, closing and selecting index files.
//
// File header (unit 0; open reads the first 48 bytes, creation writes 512):
//
//   Offset  Width  Content                                   Check on open
//   0       1      version, 2                                -218
//   1       3      creation date: year - 1900, month, day    month 1..12,
//                                                            day 1..31, -220
//   4       16     table name, upper case, zero-filled
//   20      2      page size in 512-byte units               1..32, -249
//   22      2      page size in bytes                        units x 512, -251
//   24      1      production flag, 0 or 1
//   25      1      tag-table entries, 48                     -252
//   26      1      tag-table entry length, 32                -253
//   27      1      reserved
//   28      2      tag count, 0..47                          -254 (after 32)
//   30      2      reserved, 0
//   32      4      file length in units                      at least 4, -219
//   36      4      free-list head, 0 when empty
//   40      4      units available: pages on the free list
//   44      3      creation date again
//   47      1      reserved
//
// The open warns (214) when a writer stopped in the middle of writing the
// file: units past the header's file length, or a tag left behind (see
// flush.cpp). 207 stays for other disagreements of the length.
//
// Every year byte is accepted: other writers store two-digit years and
// ours stores year - 1900, which passes 119 from 2020 on.
#include <cstring>

#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/MOPEN";

IndexFile* CurrentIndex;
IndexTag* CurrentTag;
int32_t CurrentIndexHandle = -1;
int32_t CurrentTagSlot;
PageDescriptor PageDescriptors[MDX_CACHE_CAPACITY];

static Status mdx_close_hook(int32_t handle);

static void
free_cache(IndexFile* index)
{
    if (!index->cache)
        return;
    for (uint16_t i = 0; i < index->cache_capacity; ++i)
        if (index->cache[i].buffer)
            (void)mem_free(index->cache[i].buffer);
    (void)mem_free(index->cache);
    mdx_pending_free(index);
    (void)mem_free(index->taken_by);
    index->taken_by = nullptr;
    index->taken_pages = 0;
    index->cache = nullptr;
    index->cache_size = 0;
    index->cache_in_use = 0;
}

// Header checks in their order; 0 when the 48 bytes describe a usable file.
static Status
check_header(IndexFile* index, const uint8_t* header)
{
    if (header[MDX_HDR_VERSION] != MDX_VERSION)
        return XDB_FAIL(XDB_E_DBF_VERSION);
    uint8_t month = header[MDX_HDR_DATE + 1];
    uint8_t day = header[MDX_HDR_DATE + 2];
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return XDB_FAIL(XDB_E_CHANGE_DATE);
    uint16_t blocks = get_u16le(header + MDX_HDR_BLOCKS);
    if (blocks < MDX_MIN_BLOCKS || blocks > MDX_MAX_BLOCKS)
        return XDB_FAIL(XDB_E_PAGE_SIZE);
    uint16_t page_bytes = get_u16le(header + MDX_HDR_PAGE_BYTES);
    if (page_bytes != blocks * MDX_UNIT_SIZE)
        return XDB_FAIL(XDB_E_PAGE_OFFSET_ADDER);
    if (header[MDX_HDR_TAG_ENTRIES] != MDX_TAG_TABLE_ENTRIES)
        return XDB_FAIL(XDB_E_TAG_TABLE_ELEMENTS);
    if (header[MDX_HDR_TAG_ENTRY_LENGTH] != MDX_TAG_ENTRY_SIZE)
        return XDB_FAIL(XDB_E_TAG_ELEMENT_LENGTH);
    uint32_t file_units = get_u32le(header + MDX_HDR_FILE_UNITS);
    if (file_units < MDX_NEW_FILE_UNITS)
        return XDB_FAIL(XDB_E_HEADER_LENGTH);
    uint16_t tag_count = get_u16le(header + MDX_HDR_TAG_COUNT);
    if (tag_count > MDX_MAX_TAGS)
        return XDB_FAIL(XDB_E_TAG_COUNT);

    index->page_size = page_bytes;
    index->file_units = file_units;
    index->units_at_open = file_units;
    index->tag_count = tag_count;
    index->free_list_head = get_u32le(header + MDX_HDR_FREE_HEAD);
    index->units_available = get_u32le(header + MDX_HDR_UNITS_AVAILABLE);
    return 0;
}

// Capacity entries, each with its own page buffer while memory lasts.
static Status
set_up_cache(IndexFile* index)
{
    index->cache_capacity = (index->mode_flags & MODE_DIRECT) ? MDX_CACHE_CAPACITY_DIRECT : MDX_CACHE_CAPACITY;
    if (mem_alloc_n(&index->cache, index->cache_capacity) < 0)
        return XDB_PASS(LastStatus);
    index->cache_size = 0;
    for (uint16_t i = 0; i < index->cache_capacity; ++i) {
        CacheEntry& entry = index->cache[i];
        entry.tag_slot = MDX_NO_TAG_SLOT;
        if (mem_alloc_n(&entry.buffer, index->page_size) < 0)
            break;
        ++index->cache_size;
    }
    if (index->cache_size < MDX_CACHE_MINIMUM)
        return XDB_FAIL(XDB_E_MEMORY);
    LastStatus = 0;
    return 0;
}

// Whether a tag of the tag table was left behind by a writer that stopped
// (mdx_tag_left_behind): two small reads a tag, no walk of a tree.
static Status
tags_left_behind(IndexFile* index, bool* behind)
{
    uint8_t table[MDX_TAG_TABLE_SIZE];
    IndexFile* saved = CurrentIndex;
    CurrentIndex = index;
    *behind = false;
    // A tag table past the file's end is for the tags' opens to report.
    int64_t size = 0;
    if (index->tag_count == 0 || file_size(index->file, &size) < 0 ||
        static_cast<uint64_t>(size) < MDX_TAG_TABLE_OFFSET + MDX_TAG_TABLE_SIZE) {
        CurrentIndex = saved;
        LastStatus = 0;
        return 0;
    }
    Status status = mdx_read_tag_table(table);
    for (uint16_t j = 1; status >= 0 && !*behind && j <= index->tag_count && j < MDX_TAG_TABLE_ENTRIES; ++j) {
        uint32_t header_page = get_u32le(table + static_cast<size_t>(j) * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
        uint32_t word = 0;
        if (header_page >= MDX_FIRST_TREE_PAGE && header_page < index->file_units)
            status = mdx_tag_left_behind(header_page, &word, behind);
    }
    CurrentIndex = saved;
    return status;
}

static Status
open_file(IndexFile* index, const char* name, uint32_t switches)
{
    // Auto-locking implies shared direct-flush access; read-only drops it.
    if (switches & OPEN_AUTO_LOCK) {
        switches |= OPEN_DIRECT_FLUSH | OPEN_SHARED;
        if (switches & OPEN_READ_ONLY)
            switches &= ~OPEN_AUTO_LOCK;
    }
    index->file = NO_FILE;
    if (std::strlen(name) >= MDX_NAME_CAPACITY)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);
    if (file_open(&index->file, name, switches, &index->mode_flags) < 0)
        return XDB_PASS(LastStatus);
    bool shared = (index->mode_flags & MODE_SHARED) != 0;
    if (switches & OPEN_DIRECT_FLUSH) {
        index->mode_flags |= MODE_DIRECT;
        index->flush = 1;
    }
    if (switches & OPEN_DIRECT)
        index->mode_flags |= MODE_DIRECT;
    if ((switches & OPEN_AUTO_LOCK) && shared)
        index->mode_flags |= MODE_AUTO_LOCK;
    if (shared)
        index->mode_flags |= MODE_COUNTERS_STALE;
    std::memcpy(index->file_name, name, std::strlen(name) + 1);
    Engine.close_hooks[KIND_INDEX] = mdx_close_hook;
    dbf_written_back_hook = mdx_flush_all;

    uint32_t low_byte = switches & 0xFF;
    if (low_byte != 0 && low_byte != 2)
        return XDB_FAIL(XDB_E_DBF_VERSION);

    uint8_t header[MDX_HEADER_READ_SIZE];
    LastStatus = 0;
    if (file_seek(index->file, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, header, sizeof header) < 0)
        return XDB_FAIL(LastStatus);
    if (check_header(index, header) < 0)
        return LastStatus;
    if (set_up_cache(index) < 0)
        return LastStatus;

    int64_t size = 0;
    if (file_size(index->file, &size) < 0)
        return XDB_PASS(LastStatus);
    uint64_t expected = static_cast<uint64_t>(index->file_units) * MDX_UNIT_SIZE;
    uint64_t actual = static_cast<uint64_t>(size);
    bool behind = actual >= expected + MDX_UNIT_SIZE;
    if (!behind && tags_left_behind(index, &behind) < 0)
        return LastStatus;
    LastStatus = 0;
    if (behind)
        return XDB_W_INDEX_BEHIND;
    if (actual != expected && actual != expected + 1)
        return XDB_W_FILE_LENGTH;
    return 0;
}

Status
mdx_open(int32_t* index_handle, const char* name, uint32_t switches)
{
    if (!index_handle || !name) {
        if (index_handle)
            *index_handle = -1;
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    }
    LastStatus = 0;
    void* block = nullptr;
    if (eng_alloc_handle(index_handle, KIND_INDEX, sizeof(IndexFile), &block) < 0) {
        *index_handle = -1;
        return XDB_PASS(LastStatus);
    }
    auto* index = static_cast<IndexFile*>(block);
    Status status = open_file(index, name, switches);
    if (status < 0) {
        if (index->file != NO_FILE)
            (void)file_close(index->file);
        free_cache(index);
        eng_free_handle(*index_handle);
        *index_handle = -1;
        if (CurrentIndex == index) {
            CurrentIndex = nullptr;
            CurrentTag = nullptr;
        }
        return eng_set_status(status);
    }
    CurrentIndex = index;
    CurrentTag = nullptr;
    CurrentIndexHandle = *index_handle;
    return eng_set_status(status);
}

Status
mdx_select(int32_t index_handle)
{
    void* block = nullptr;
    CurrentTag = nullptr;
    if (eng_check_handle(index_handle, KIND_INDEX, &block) < 0)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    CurrentIndex = static_cast<IndexFile*>(block);
    CurrentIndexHandle = index_handle;
    return 0;
}

Status
mdx_tag_select(int32_t tag_handle)
{
    if (tag_handle < TAG_HANDLE_SLOT_UNIT) {
        CurrentTag = nullptr;
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    }
    if (mdx_select(tag_handle_index(tag_handle)) < 0)
        return XDB_PASS(LastStatus);
    int32_t slot = tag_handle_slot(tag_handle);
    if (slot < 1 || slot >= MDX_TAG_SLOTS || !CurrentIndex->tags[slot])
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    CurrentTag = CurrentIndex->tags[slot];
    CurrentTagSlot = slot;
    return 0;
}

Status
mdx_close(int32_t index_handle)
{
    LastStatus = 0;
    if (mdx_select(index_handle) < 0)
        return XDB_PASS(LastStatus);
    IndexFile* index = CurrentIndex;
    if (index->counters_changed && (index->mode_flags & MODE_SHARED) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
    }

    // Every open tag, whatever the tag count says now: erasing other tags
    // can leave an open tag in a slot above the count. A tag that cannot be
    // written stays open and the others are still written; the close then
    // fails with the first failure.
    Status failure = 0;
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot) {
        if (!index->tags[slot])
            continue;
        Status closed = mdx_tag_close(tag_handle_make(index_handle, slot));
        if (closed < 0 && failure == 0)
            failure = XDB_PASS(closed);
        CurrentIndex = index;
        CurrentTag = nullptr;
    }

    // The counters go after the pages, so that the free list never offers a
    // page that a written tree still holds. The flag goes only once they
    // are written, so that a close repeated after a failed write still
    // writes them.
    // On a file that defers its writes, counters after a failed write would
    // describe trees that the file never took: the free list could offer
    // pages that the trees on the file still hold.
    bool counters_kept = mdx_defers_writes(index) && index->write_failure < 0;
    if (index->counters_changed && !counters_kept) {
        Status written = mdx_write_counters(0);
        if (written < 0 && failure == 0)
            failure = XDB_PASS(written);
        if (written >= 0)
            index->counters_changed = 0;
    }
    if (failure < 0)
        return eng_set_status(failure);
    if (index->lock_state == MDX_LOCK_HELD) {
        if (mdx_unlock() < 0)
            return XDB_PASS(LastStatus);
    }
    Status status = file_close(index->file);
    index->file = NO_FILE;
    free_cache(index);
    eng_free_handle(index_handle);
    CurrentIndex = nullptr;
    CurrentTag = nullptr;
    CurrentIndexHandle = -1;
    if (status < 0)
        return XDB_PASS(status);
    LastStatus = 0;
    return 0;
}

void
mdx_discard(int32_t handle)
{
    Status saved = LastStatus;
    if (mdx_select(handle) < 0) {
        LastStatus = saved;
        return;
    }
    IndexFile* index = CurrentIndex;
    if (index->lock_state == MDX_LOCK_HELD)
        (void)mdx_unlock();
    for (IndexTag*& tag : index->tags) {
        mdx_tag_free(tag);
        tag = nullptr;
    }
    if (index->file != NO_FILE)
        (void)file_close(index->file);
    free_cache(index);
    eng_free_handle(handle);
    CurrentIndex = nullptr;
    CurrentTag = nullptr;
    CurrentIndexHandle = -1;
    LastStatus = saved;
}

// At engine stop a file that cannot be closed properly (a page that cannot
// be written) is still released: its unwritten changes are lost.
static Status
mdx_close_hook(int32_t handle)
{
    Status status = mdx_close(handle);
    if (status < 0)
        mdx_discard(handle);
    return eng_set_status(status);
}
