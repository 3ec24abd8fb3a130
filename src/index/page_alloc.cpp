// Page allocation for the trees of an index file, and working copies of
// pages for insertion and deletion.
//
// Free pages form a list through their link word (page offset 4; 0 ends the
// list). The list's head and length are header counters:
//
//   Offset  Width  Content
//   32      4      file length in units: the first unit beyond the last page
//   36      4      free-list head, 0 when the list is empty
//   40      4      units available: pages on the free list
//
// The file length is written as soon as the file grows. In buffered mode
// the free-list counters reach the file when the index file closes, after
// the pages; in direct mode every change is written at once.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MKADD";

Status
btree_write_at(uint64_t offset, const uint8_t* bytes, uint32_t count)
{
    IndexFile* file = CurrentIndex;
    LastStatus = 0;
    if (file_seek(file->file, static_cast<int64_t>(offset)) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(file->file, bytes, count, file->flush) < 0) {
        mdx_note_write_failure(LastStatus);
        return XDB_PASS(LastStatus);
    }
    LastStatus = 0;
    return 0;
}

namespace {

Status
write_free_list_counters()
{
    IndexFile* file = CurrentIndex;
    file->counters_changed = 1;
    if (!(file->mode_flags & MODE_DIRECT))
        return 0;
    uint8_t bytes[8];
    put_u32le(bytes, file->free_list_head);
    put_u32le(bytes + 4, file->units_available);
    return btree_write_at(MDX_HDR_FREE_HEAD, bytes, sizeof bytes);
}

}  // namespace

Status
mdx_pages_taken(uint32_t first, uint64_t units, uint32_t owner)
{
    IndexFile* file = CurrentIndex;
    uint32_t blocks = file->page_size / MDX_UNIT_SIZE;
    if ((file->mode_flags & MODE_SHARED) || first < file->units_at_open)
        return 0;
    uint64_t from = (first - file->units_at_open) / blocks;
    uint64_t to = from + (units + blocks - 1) / blocks;
    if (to > file->taken_pages) {
        // Doubling keeps a long load's growth to a few copies.
        uint64_t wanted = file->taken_pages < 64 ? 64 : static_cast<uint64_t>(file->taken_pages) * 2;
        if (wanted < to)
            wanted = to;
        if (wanted > UINT32_MAX || wanted > SIZE_MAX / sizeof(uint32_t))
            return XDB_FAIL(XDB_E_MEMORY);
        void* grown = file->taken_by;
        if (mem_realloc(&grown, static_cast<size_t>(wanted) * sizeof(uint32_t)) < 0)
            return XDB_PASS(LastStatus);
        file->taken_by = static_cast<uint32_t*>(grown);
        file->taken_pages = static_cast<uint32_t>(wanted);
    }
    for (uint64_t i = from; i < to; ++i)
        file->taken_by[i] = owner;
    return 0;
}

Status
mdx_grow(uint64_t pages, uint32_t* first)
{
    IndexFile* file = CurrentIndex;
    uint32_t blocks = file->page_size / MDX_UNIT_SIZE;
    // Unit numbers are 32-bit: a page past them cannot be named.
    uint64_t units = static_cast<uint64_t>(file->file_units) + pages * blocks;
    if (units > UINT32_MAX)
        return XDB_FAIL(XDB_E_WRITE);
    int64_t size = 0;
    LastStatus = 0;
    if (file_size(file->file, &size) < 0)
        return XDB_PASS(LastStatus);
    // The file always holds the units its header names (it grows first):
    // one that is shorter has a damaged file length, and a page at that
    // length could lie gigabytes past the file's end.
    if (static_cast<uint64_t>(size) < static_cast<uint64_t>(file->file_units) * MDX_UNIT_SIZE)
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (mdx_pages_taken(file->file_units, units - file->file_units, CurrentTag ? CurrentTag->header_page : 0) < 0)
        return XDB_PASS(LastStatus);
    int64_t wanted = static_cast<int64_t>(units * MDX_UNIT_SIZE);
    if (size < wanted && file_truncate(file->file, wanted) < 0)
        return XDB_PASS(LastStatus);
    uint8_t bytes[4];
    put_u32le(bytes, static_cast<uint32_t>(units));
    if (btree_write_at(MDX_HDR_FILE_UNITS, bytes, sizeof bytes) < 0)
        return XDB_PASS(LastStatus);
    *first = file->file_units;
    file->file_units = static_cast<uint32_t>(units);
    file->counters_changed = 1;
    return 0;
}

Status
mdx_page_new(uint32_t* page)
{
    IndexFile* file = CurrentIndex;
    if (file->write_failure < 0)
        return XDB_FAIL(file->write_failure);
    bool from_free_list = file->free_list_head != 0;
    uint32_t unit = file->free_list_head;
    // A free-list head that names a tag's header or root is damaged: taking
    // the page would overwrite that tag.
    if (from_free_list && btree_page_owned(unit))
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (!from_free_list && mdx_grow(1, &unit) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    if (mdx_page_get(unit) < 0)
        return XDB_PASS(LastStatus);
    // Filed once the page was read: a damaged free list may name a unit far
    // past the file's bytes, where the record must not grow to.
    if (from_free_list &&
        mdx_pages_taken(unit, file->page_size / MDX_UNIT_SIZE, CurrentTag ? CurrentTag->header_page : 0) < 0)
        return XDB_PASS(LastStatus);
    uint8_t* buffer = PageDescriptors[0].buffer;
    if (from_free_list) {
        file->free_list_head = get_u32le(buffer + PAGE_LINK);
        if (file->units_available > 0)
            --file->units_available;
        if (write_free_list_counters() < 0)
            return XDB_PASS(LastStatus);
        // The counters write moved nothing in the cache; the buffer stands.
    }
    std::memset(buffer, 0, PAGE_HEADER_SIZE);
    LastStatus = 0;
    if (mdx_page_changed(unit) < 0)
        return XDB_PASS(LastStatus);
    *page = unit;
    LastStatus = 0;
    return 0;
}

// The freed page is written at once and leaves the cache: tag creation
// takes pages from the free list by reading and writing the file directly,
// so a freed page must never wait in the cache.
Status
mdx_page_free(uint32_t page)
{
    IndexFile* file = CurrentIndex;
    LastStatus = 0;
    if (mdx_page_get(page) < 0)
        return XDB_PASS(LastStatus);
    uint8_t* buffer = PageDescriptors[0].buffer;
    put_u32le(buffer + PAGE_LINK, file->free_list_head);
    // The tree on the file may still name the page until the next flush.
    if (mdx_defers_writes(file) && mdx_tag_mark(static_cast<uint16_t>(CurrentTagSlot)) < 0)
        return XDB_PASS(LastStatus);
    if (btree_write_at(static_cast<uint64_t>(page) * MDX_UNIT_SIZE, buffer, file->page_size) < 0)
        return XDB_PASS(LastStatus);
    mdx_page_forget(page);
    file->free_list_head = page;
    ++file->units_available;
    if (write_free_list_counters() < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

void
btree_move_entries(uint8_t* to_page, uint32_t to, const uint8_t* from_page, uint32_t from, uint32_t entries)
{
    const IndexTag* tag = CurrentTag;
    std::memmove(entry_at(to_page, tag, to), entry_at(from_page, tag, from),
                 static_cast<size_t>(entries) * tag->entry_length);
}

size_t
btree_scratch_size()
{
    return static_cast<size_t>(CurrentIndex->page_size) + 2u * CurrentTag->entry_length + PAGE_HEADER_SIZE;
}

Status
btree_page_load(uint32_t page, uint8_t* copy, uint16_t* count)
{
    uint8_t* buffer = nullptr;
    Status status = btree_page_read(page, &buffer, count);
    if (status < 0)
        return status;
    size_t page_size = CurrentIndex->page_size;
    std::memcpy(copy, buffer, page_size);
    std::memset(copy + page_size, 0, btree_scratch_size() - page_size);
    return 0;
}

Status
btree_page_store(uint32_t page, const uint8_t* copy)
{
    LastStatus = 0;
    if (mdx_page_get(page) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(PageDescriptors[0].buffer, copy, CurrentIndex->page_size);
    LastStatus = 0;
    if (mdx_page_changed(page) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    return 0;
}
