// The page cache of an index file.
//
// The cache holds up to cache_size pages. The entries in use stand at the
// front of the array in order of last use, most recent first; a page that
// is needed and not cached replaces the least recently used one, which is
// written first when it was changed. In buffered mode changed pages stay in
// the cache until they are pushed out or their tag is written; on a file
// that defers its writes (flush.cpp) a page pushed out waits among the
// pending pages instead, and a page read is taken from there first. In
// direct mode every change is written at once.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MOPEN";

Status
mdx_seek(uint32_t unit, uint32_t offset)
{
    // A 32-bit unit number of 512 bytes: up to 2 TiB, a 64-bit position.
    uint64_t position = static_cast<uint64_t>(unit) * MDX_UNIT_SIZE + offset;
    Status status = file_seek(CurrentIndex->file, static_cast<int64_t>(position));
    if (status < 0)
        return XDB_PASS(status);
    return 0;
}

static Status
write_entry(const CacheEntry& entry)
{
    if (mdx_seek(entry.page, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(CurrentIndex->file, entry.buffer, CurrentIndex->page_size, CurrentIndex->flush) < 0) {
        mdx_note_write_failure(LastStatus);
        return XDB_FAIL(LastStatus);
    }
    return 0;
}

void
mdx_note_write_failure(Status status)
{
    if (CurrentIndex && CurrentIndex->write_failure == 0 && status < 0)
        CurrentIndex->write_failure = status;
}

// Moves entry i to position `to`, shifting the entries between by one.
static void
move_entry(int32_t from, int32_t to)
{
    if (from == to)
        return;
    CacheEntry* cache = CurrentIndex->cache;
    CacheEntry held = cache[from];
    if (from > to)
        std::memmove(cache + to + 1, cache + to, static_cast<size_t>(from - to) * sizeof(CacheEntry));
    else
        std::memmove(cache + from, cache + from + 1, static_cast<size_t>(to - from) * sizeof(CacheEntry));
    cache[to] = held;
}

// Entry i leaves the cache: it moves behind the other entries in use and
// becomes free, so the next reader reads its page again.
static void
release_entry(int32_t i)
{
    IndexFile* index = CurrentIndex;
    int32_t last = index->cache_in_use - 1;
    move_entry(i, last);
    CacheEntry& entry = index->cache[last];
    entry.page = 0;
    entry.tag_slot = MDX_NO_TAG_SLOT;
    entry.flags = 0;
    --index->cache_in_use;
}

void
mdx_page_describe(int32_t position)
{
    if (!CurrentIndex || position < 0 || position >= CurrentIndex->cache_size)
        return;
    const CacheEntry& entry = CurrentIndex->cache[position];
    PageDescriptor& descriptor = PageDescriptors[position];
    descriptor.page = entry.page;
    descriptor.entry_offsets = CurrentTag ? CurrentTag->entry_offsets : nullptr;
    descriptor.buffer = entry.buffer;
    descriptor.flags = entry.flags;
}

Status
mdx_page_get(uint32_t page)
{
    IndexFile* index = CurrentIndex;
    LastStatus = 0;
    if (page < MDX_FIRST_TREE_PAGE || page >= index->file_units)
        return XDB_FAIL(XDB_E_REPOSITION);

    int32_t found = -1;
    for (int32_t i = 0; i < index->cache_in_use; ++i) {
        if (index->cache[i].page == page) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        int32_t target = index->cache_in_use < index->cache_size ? index->cache_in_use : index->cache_size - 1;
        CacheEntry& entry = index->cache[target];
        bool defers = mdx_defers_writes(index);
        if (entry.flags & CACHE_CHANGED) {
            // A file that defers its writes keeps the page for the next
            // flush; one written out of turn marks its tag first.
            if (!defers || !mdx_pending_keep(entry)) {
                if (defers && mdx_tag_mark(entry.tag_slot) < 0)
                    return XDB_PASS(LastStatus);
                if (write_entry(entry) < 0)
                    return XDB_PASS(LastStatus);
            }
            entry.flags &= static_cast<uint8_t>(~CACHE_CHANGED);
        }
        bool was_in_use = (entry.flags & CACHE_IN_USE) != 0;
        bool kept = defers && mdx_pending_take(page, entry.buffer);
        Status status = kept ? 0 : mdx_seek(page, 0);
        if (status >= 0 && !kept) {
            status = file_read(index->file, entry.buffer, index->page_size);
            if (status < 0)
                (void)XDB_FAIL(status);
        }
        if (status < 0) {
            // A page that did not arrive whole is not kept.
            if (was_in_use)
                release_entry(target);
            std::memset(entry.buffer, 0, index->page_size);
            return status;
        }
        entry.page = page;
        entry.tag_slot = static_cast<uint16_t>(CurrentTagSlot);
        if (kept)
            entry.flags |= CACHE_CHANGED;
        if (!was_in_use) {
            entry.flags |= CACHE_IN_USE;
            ++index->cache_in_use;
        }
        found = target;
    }
    move_entry(found, 0);
    mdx_page_describe(0);
    return 0;
}

Status
mdx_page_changed(uint32_t page)
{
    IndexFile* index = CurrentIndex;
    if (index->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    if (index->write_failure < 0)
        return XDB_FAIL(index->write_failure);
    if (page < MDX_FIRST_TREE_PAGE || page >= index->file_units)
        return XDB_FAIL(XDB_E_REPOSITION);
    if (index->cache_in_use == 0)
        return XDB_FAIL(XDB_E_NO_PAGES_LOADED);
    int32_t found = -1;
    for (int32_t i = 0; i < index->cache_in_use; ++i) {
        if (index->cache[i].page == page) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return XDB_FAIL(XDB_E_PAGE_NOT_LOADED);

    CacheEntry& entry = index->cache[found];
    if (!(index->mode_flags & MODE_DIRECT)) {
        entry.flags |= CACHE_CHANGED;
        if (CurrentTag)
            CurrentTag->changed = 1;
        index->counters_changed = 1;
        return 0;
    }
    LastStatus = 0;
    if (write_entry(entry) < 0)
        return XDB_PASS(LastStatus);
    entry.flags &= static_cast<uint8_t>(~CACHE_CHANGED);
    if ((index->mode_flags & MODE_SHARED) && index->lock_state != MDX_LOCK_HELD)
        release_entry(found);
    return 0;
}

void
mdx_page_forget(uint32_t page)
{
    IndexFile* index = CurrentIndex;
    for (int32_t i = 0; i < index->cache_in_use; ++i)
        if (index->cache[i].page == page) {
            release_entry(i);
            return;
        }
}

void
mdx_cache_drop_slot(uint16_t slot)
{
    IndexFile* index = CurrentIndex;
    for (int32_t i = index->cache_in_use - 1; i >= 0; --i)
        if (index->cache[i].tag_slot == slot)
            release_entry(i);
    mdx_pending_drop_slot(slot);
}

void
mdx_tag_forget_pages()
{
    IndexFile* index = CurrentIndex;
    if (!CurrentTag || !(index->mode_flags & MODE_SHARED) || !(index->mode_flags & MODE_DIRECT))
        return;
    CurrentTag->path_top = -1;
    mdx_cache_drop_slot(static_cast<uint16_t>(CurrentTagSlot));
}

Status
mdx_tag_write()
{
    IndexFile* index = CurrentIndex;
    IndexTag* tag = CurrentTag;
    LastStatus = 0;
    // A file that defers its writes takes every change at once, in the
    // order of a flush.
    if (mdx_defers_writes(index))
        return mdx_flush();
    if (!tag || !tag->changed)
        return 0;
    bool locked_here = false;
    if ((index->mode_flags & MODE_SHARED) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
        locked_here = true;
    }

    Status status = 0;
    for (int32_t i = 0; i < index->cache_in_use; ++i) {
        const CacheEntry& entry = index->cache[i];
        if (entry.tag_slot == CurrentTagSlot && (entry.flags & CACHE_CHANGED)) {
            status = write_entry(entry);
            if (status < 0)
                break;
        }
    }
    if (status >= 0) {
        uint8_t root[4];
        put_u32le(root, tag->root_page);
        status = mdx_seek(tag->header_page, MDX_TH_ROOT);
        if (status >= 0) {
            status = file_write(index->file, root, sizeof root, 0);
            if (status < 0) {
                mdx_note_write_failure(status);
                (void)XDB_FAIL(status);
            }
        }
        if (status >= 0)
            tag->changed = 0;
    }

    if (locked_here)
        status = eng_first_failure(status, mdx_unlock());
    if (tag->changed) {
        Status flush = file_flush(index->file);
        if (flush < 0)
            status = flush;
        return eng_set_status(status);
    }
    LastStatus = status < 0 ? status : 0;
    return LastStatus;
}

Status
mdx_tag_set_root(uint32_t root)
{
    IndexTag* tag = CurrentTag;
    tag->root_page = root;
    tag->changed = 1;
    if (!(CurrentIndex->mode_flags & MODE_DIRECT))
        return 0;
    uint8_t bytes[4];
    put_u32le(bytes, root);
    return btree_write_at(static_cast<uint64_t>(tag->header_page) * MDX_UNIT_SIZE + MDX_TH_ROOT, bytes, sizeof bytes);
}
