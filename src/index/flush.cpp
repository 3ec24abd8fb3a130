// Flushes: the points at which a buffered index file that this process
// holds alone takes its changes, and the marks that tell a tree left in the
// middle of a write.
//
// Such a file defers its writes: a changed page stays in the cache, and
// when the cache pushes it out it waits among the pending pages, so that
// between flushes the trees on the file are those of the last flush. A
// flush writes, in this order:
//
//   1. the mark MDX_TAG_WRITING into the reserved word of each changed
//      tag's header (offset 4, 4 bytes);
//   2. the changed pages, pending and cached: leaves first, every branch
//      page after the changed pages it points to, adjacent units of the
//      same height in one write;
//   3. the header counters (16 bytes at offset 28), when they changed;
//   4. each tag's root page and the word that stood at offset 4 before
//      (8 bytes at the start of its header), which takes the mark away.
//
// A writer that stops between flushes leaves every tag as the last flush
// wrote it; one that stops inside a flush leaves the tags it was writing
// marked, and mdx_open then warns. A page that must reach the file out of
// turn (no room among the pending pages, a page given to the free list)
// puts its tag's mark on the file first.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MOPEN";

namespace {

// Pages written in one piece at most.
constexpr uint32_t RUN_PAGES = 16;
// Heights stop rising here: no tree of a 32-bit file is as deep.
constexpr uint16_t HEIGHT_LIMIT = 64;

struct FlushItem {
    uint32_t page;
    uint16_t tag_slot;
    uint16_t height;  // 0 for a leaf; above every changed child for a branch
    const uint8_t* buffer;
};

// Calls `visit` with the position in `items` (sorted by page) of each
// changed page that the branch page `item` names. Nothing for a leaf, or a
// page whose key count does not fit its tag.
template <typename Visit>
void
each_changed_child(const FlushItem& item, const FlushItem* items, uint32_t count, Visit visit)
{
    if (item.tag_slot < 1 || item.tag_slot >= MDX_TAG_SLOTS || !CurrentIndex->tags[item.tag_slot])
        return;
    const IndexTag* tag = CurrentIndex->tags[item.tag_slot];
    uint32_t keys = get_u16le(item.buffer + PAGE_KEY_COUNT);
    if (keys > tag->keys_per_page)
        return;
    auto number_of = [&](uint32_t i) {
        return get_u32le(item.buffer + PAGE_HEADER_SIZE + static_cast<size_t>(i) * tag->entry_length);
    };
    if (number_of(keys) == 0)
        return;
    for (uint32_t i = 0; i <= keys; ++i) {
        uint32_t child = number_of(i);
        uint32_t low = 0, high = count;
        while (low < high) {
            uint32_t middle = (low + high) / 2;
            if (items[middle].page < child)
                low = middle + 1;
            else
                high = middle;
        }
        if (low < count && items[low].page == child)
            visit(low);
    }
}

bool
comes_before(const FlushItem& a, const FlushItem& b, bool by_height)
{
    if (by_height && a.height != b.height)
        return a.height < b.height;
    return a.page < b.page;
}

void
sort_items(FlushItem* items, uint32_t count, bool by_height)
{
    // Insertion sort: a flush holds few pages.
    for (uint32_t i = 1; i < count; ++i) {
        FlushItem held = items[i];
        uint32_t j = i;
        while (j > 0 && comes_before(held, items[j - 1], by_height)) {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = held;
    }
}

// Heights: a branch stands above every changed page it points to. A
// damaged page that points in a circle stops rising at the limit.
void
set_heights(FlushItem* items, uint32_t count)
{
    sort_items(items, count, false);
    for (uint16_t round = 0; round < HEIGHT_LIMIT; ++round) {
        bool rose = false;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t height = items[i].height;
            each_changed_child(items[i], items, count, [&](uint32_t child) {
                if (child != i && items[child].height + 1 > height && items[child].height < HEIGHT_LIMIT)
                    height = static_cast<uint16_t>(items[child].height + 1);
            });
            if (height != items[i].height) {
                items[i].height = height;
                rose = true;
            }
        }
        if (!rose)
            break;
    }
    sort_items(items, count, true);
}

// The tag's reserved word, with its root page before it when `with_root`.
Status
write_tag_word(const IndexTag* tag, bool with_root, uint32_t word)
{
    uint8_t bytes[8];
    put_u32le(bytes, tag->root_page);
    put_u32le(bytes + 4, word);
    uint64_t at = static_cast<uint64_t>(tag->header_page) * MDX_UNIT_SIZE;
    if (with_root)
        return btree_write_at(at + MDX_TH_ROOT, bytes, sizeof bytes);
    return btree_write_at(at + MDX_TH_WRITING, bytes + 4, 4);
}

// Writes items[first, first + n), adjacent pages, in one write.
Status
write_run(const FlushItem* items, uint32_t first, uint32_t n, uint8_t* joined)
{
    IndexFile* index = CurrentIndex;
    const uint8_t* bytes = items[first].buffer;
    if (n > 1) {
        for (uint32_t i = 0; i < n; ++i)
            std::memcpy(joined + static_cast<size_t>(i) * index->page_size, items[first + i].buffer,
                        index->page_size);
        bytes = joined;
    }
    LastStatus = 0;
    if (mdx_seek(items[first].page, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, bytes, n * index->page_size, index->flush) < 0) {
        mdx_note_write_failure(LastStatus);
        return XDB_FAIL(LastStatus);
    }
    return 0;
}

// Removes pending entry i, keeping its buffer for reuse at the end.
void
remove_pending(IndexFile* index, uint16_t i)
{
    PendingPage held = index->pending[i];
    for (uint16_t k = i; k + 1 < index->pending_count; ++k)
        index->pending[k] = index->pending[k + 1];
    --index->pending_count;
    index->pending[index->pending_count] = held;
}

}  // namespace

bool
mdx_defers_writes(const IndexFile* index)
{
    return index && !(index->mode_flags & (MODE_READ_ONLY | MODE_DIRECT | MODE_SHARED));
}

Status
mdx_tag_mark(uint16_t slot)
{
    if (slot < 1 || slot >= MDX_TAG_SLOTS || !CurrentIndex->tags[slot])
        return 0;
    IndexTag* tag = CurrentIndex->tags[slot];
    if (tag->marked_on_disk)
        return 0;
    if (write_tag_word(tag, false, MDX_TAG_WRITING) < 0)
        return XDB_PASS(LastStatus);
    tag->marked_on_disk = 1;
    return 0;
}

bool
mdx_pending_keep(const CacheEntry& entry)
{
    IndexFile* index = CurrentIndex;
    Status saved = LastStatus;
    if (!index->pending && mem_alloc_n(&index->pending, MDX_PENDING_MAX) < 0) {
        LastStatus = saved;
        return false;
    }
    if (index->pending_count >= MDX_PENDING_MAX)
        return false;
    PendingPage& kept = index->pending[index->pending_count];
    if (!kept.buffer && mem_alloc_n(&kept.buffer, index->page_size) < 0) {
        LastStatus = saved;
        return false;
    }
    std::memcpy(kept.buffer, entry.buffer, index->page_size);
    kept.page = entry.page;
    kept.tag_slot = entry.tag_slot;
    ++index->pending_count;
    return true;
}

bool
mdx_pending_take(uint32_t page, uint8_t* buffer)
{
    IndexFile* index = CurrentIndex;
    for (uint16_t i = 0; i < index->pending_count; ++i)
        if (index->pending[i].page == page) {
            std::memcpy(buffer, index->pending[i].buffer, index->page_size);
            remove_pending(index, i);
            return true;
        }
    return false;
}

void
mdx_pending_drop_slot(uint16_t slot)
{
    IndexFile* index = CurrentIndex;
    for (int32_t i = index->pending_count - 1; i >= 0; --i)
        if (index->pending[i].tag_slot == slot)
            remove_pending(index, static_cast<uint16_t>(i));
}

void
mdx_pending_free(IndexFile* index)
{
    if (!index->pending)
        return;
    for (uint16_t i = 0; i < MDX_PENDING_MAX; ++i)
        if (index->pending[i].buffer)
            (void)mem_free(index->pending[i].buffer);
    (void)mem_free(index->pending);
    index->pending = nullptr;
    index->pending_count = 0;
}

Status
mdx_flush()
{
    IndexFile* index = CurrentIndex;
    if (!mdx_defers_writes(index))
        return 0;
    if (index->write_failure < 0)
        return XDB_FAIL(index->write_failure);

    uint32_t count = index->pending_count;
    for (int32_t i = 0; i < index->cache_in_use; ++i)
        if (index->cache[i].flags & CACHE_CHANGED)
            ++count;
    bool tags_changed = false;
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot) {
        const IndexTag* tag = index->tags[slot];
        if (tag && (tag->changed || (tag->marked_on_disk && !tag->behind)))
            tags_changed = true;
    }
    if (count == 0 && !tags_changed && !index->counters_changed)
        return 0;

    FlushItem* items = nullptr;
    uint8_t* joined = nullptr;
    if (count > 0 && (mem_alloc_n(&items, count) < 0 ||
                      mem_alloc_n(&joined, static_cast<size_t>(RUN_PAGES) * index->page_size) < 0)) {
        (void)mem_free(items);
        return XDB_PASS(LastStatus);
    }
    uint32_t n = 0;
    for (uint16_t i = 0; i < index->pending_count; ++i)
        items[n++] = {index->pending[i].page, index->pending[i].tag_slot, 0, index->pending[i].buffer};
    for (int32_t i = 0; i < index->cache_in_use; ++i) {
        const CacheEntry& entry = index->cache[i];
        if (entry.flags & CACHE_CHANGED)
            items[n++] = {entry.page, entry.tag_slot, 0, entry.buffer};
    }

    // 1. The marks of the tags whose pages are written.
    Status status = 0;
    for (int32_t slot = 1; status >= 0 && slot < MDX_TAG_SLOTS; ++slot) {
        IndexTag* tag = index->tags[slot];
        bool owns = false;
        for (uint32_t i = 0; !owns && i < n; ++i)
            owns = items[i].tag_slot == slot;
        if (tag && (tag->changed || owns))
            status = mdx_tag_mark(static_cast<uint16_t>(slot));
    }
    // 2. The pages, children first, adjacent ones together.
    if (status >= 0 && n > 0) {
        set_heights(items, n);
        uint32_t blocks = index->page_size / MDX_UNIT_SIZE;
        for (uint32_t first = 0; status >= 0 && first < n;) {
            uint32_t length = 1;
            while (first + length < n && length < RUN_PAGES && items[first + length].height == items[first].height &&
                   items[first + length].page == items[first + length - 1].page + blocks)
                ++length;
            status = write_run(items, first, length, joined);
            first += length;
        }
    }
    (void)mem_free(joined);
    (void)mem_free(items);
    // 3. The counters.
    if (status >= 0 && index->counters_changed) {
        status = mdx_write_counters(0);
        if (status < 0)
            mdx_note_write_failure(status);
        else
            index->counters_changed = 0;
    }
    // 4. The roots, and the marks taken away; a tag found behind at its open
    // keeps its mark until it is rebuilt.
    for (int32_t slot = 1; status >= 0 && slot < MDX_TAG_SLOTS; ++slot) {
        IndexTag* tag = index->tags[slot];
        if (!tag || !(tag->changed || (tag->marked_on_disk && !tag->behind)))
            continue;
        status = write_tag_word(tag, true, tag->behind ? MDX_TAG_WRITING : tag->writing_word);
        if (status >= 0) {
            tag->changed = 0;
            tag->marked_on_disk = tag->behind;
        }
    }
    // After a flush that stopped part way the trees in memory and on the
    // file disagree: the file takes no more changes (see write_failure).
    if (status < 0) {
        mdx_note_write_failure(status);
        return eng_set_status(status);
    }
    for (int32_t i = 0; i < index->cache_in_use; ++i)
        index->cache[i].flags &= static_cast<uint8_t>(~CACHE_CHANGED);
    index->pending_count = 0;
    LastStatus = 0;
    return 0;
}

Status
mdx_flush_all()
{
    IndexFile* saved_index = CurrentIndex;
    IndexTag* saved_tag = CurrentTag;
    int32_t saved_handle = CurrentIndexHandle;
    int32_t saved_slot = CurrentTagSlot;
    Status saved = LastStatus;
    Status failure = 0;
    // The walk ends at the last slot in use: the table holds thousands of
    // slots, and this runs after every record written back.
    for (int32_t handle = 0; handle < Engine.slots_high; ++handle) {
        const HandleSlot& slot = Engine.handle_slots[handle];
        if (slot.kind != KIND_INDEX || !slot.block)
            continue;
        auto* index = static_cast<IndexFile*>(slot.block);
        if (!mdx_defers_writes(index) || index->write_failure < 0)
            continue;
        CurrentIndex = index;
        CurrentIndexHandle = handle;
        Status status = mdx_flush();
        if (status < 0 && failure == 0)
            failure = status;
    }
    CurrentIndex = saved_index;
    CurrentTag = saved_tag;
    CurrentIndexHandle = saved_handle;
    CurrentTagSlot = saved_slot;
    LastStatus = failure < 0 ? failure : saved;
    return failure;
}

Status
mdx_tag_left_behind(uint32_t header_page, uint32_t* word, bool* behind)
{
    IndexFile* index = CurrentIndex;
    *word = 0;
    *behind = false;
    int64_t size = 0;
    LastStatus = 0;
    if (file_size(index->file, &size) < 0)
        return XDB_PASS(LastStatus);
    // What lies past the file's end is not read: its open reports that.
    auto inside = [&](uint32_t unit, uint32_t bytes) {
        return static_cast<uint64_t>(unit) * MDX_UNIT_SIZE + bytes <= static_cast<uint64_t>(size);
    };
    uint8_t header[16];
    if (!inside(header_page, sizeof header))
        return 0;
    if (mdx_seek(header_page, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, header, sizeof header) < 0)
        return XDB_FAIL(LastStatus);
    *word = get_u32le(header + MDX_TH_WRITING);
    uint32_t root = get_u32le(header + MDX_TH_ROOT);
    uint16_t keys_per_page = get_u16le(header + MDX_TH_KEYS_PER_PAGE);
    if (*word == MDX_TAG_WRITING || root < MDX_FIRST_TREE_PAGE || root >= index->file_units) {
        *behind = true;
        return 0;
    }
    uint8_t count[2];
    if (!inside(root, sizeof count))
        return 0;
    if (mdx_seek(root, PAGE_KEY_COUNT) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, count, sizeof count) < 0)
        return XDB_FAIL(LastStatus);
    *behind = get_u16le(count) > keys_per_page;
    return 0;
}
