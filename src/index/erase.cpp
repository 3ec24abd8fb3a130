// Erasing a tag: its entry leaves the tag table, then its header page and
// every page of its tree join the free list.
//
// A freed page keeps its bytes except the link word at offset 4, which
// names the next free page; the header counters at offsets 36 (free-list
// head) and 40 (units available) follow each page. The header page is freed
// first, then the tree depth first, children in order before their parent,
// so the root is freed last and ends as the head of the list.
//
// The tree is walked and checked in full before anything is changed: a page
// outside the file, a key count that does not fit the page, a page reached
// twice or a tree deeper than any real one leaves the tag as it was and
// gives -206.
#include <cstring>

#include "index/index.h"

static constexpr const char* UNIT = "C_ALL/MTERASE";

// Deeper than any tree of pages holding two keys or more over 2^31 keys.
static constexpr int32_t ERASE_MAX_DEPTH = 40;

struct FreedPage {
    uint32_t page;
    uint32_t key_count;  // the first 4 bytes of the page, kept when freed
};

struct TreeWalk {
    uint32_t entry_length;
    uint32_t bound;       // pages below this unit can exist
    uint8_t* visited;     // one bit per unit below bound
    FreedPage* order;     // the pages in the order they are freed
    uint32_t count;
};

static Status
read_bytes(uint32_t page, uint32_t offset, uint8_t* out, uint32_t length)
{
    if (mdx_seek(page, offset) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(CurrentIndex->file, out, length) < 0)
        return XDB_FAIL(LastStatus);
    return 0;
}

static Status
visit(TreeWalk& walk, uint32_t page)
{
    if (page < MDX_FIRST_TREE_PAGE || page >= walk.bound)
        return XDB_FAIL(XDB_E_CORRUPTED);
    uint8_t& bits = walk.visited[page / 8];
    uint8_t bit = static_cast<uint8_t>(1u << (page % 8));
    if (bits & bit)
        return XDB_FAIL(XDB_E_CORRUPTED);
    bits |= bit;
    return 0;
}

// Collects the pages of the tree under `root` in freeing order.
static Status
walk_tree(TreeWalk& walk, uint32_t root)
{
    struct Level {
        uint32_t page;
        uint32_t key_count;
        uint32_t next_child;
        bool branch;
    };
    Level stack[ERASE_MAX_DEPTH];
    int32_t top = -1;
    const uint32_t page_size = CurrentIndex->page_size;

    uint32_t page = root;
    for (;;) {
        // Descend into `page`.
        if (visit(walk, page) < 0)
            return LastStatus;
        if (top + 1 >= ERASE_MAX_DEPTH)
            return XDB_FAIL(XDB_E_CORRUPTED);
        uint8_t head[4];
        if (read_bytes(page, PAGE_KEY_COUNT, head, sizeof head) < 0)
            return LastStatus;
        uint32_t key_count = get_u32le(head);
        uint64_t last_entry = PAGE_HEADER_SIZE + static_cast<uint64_t>(key_count & 0xFFFF) * walk.entry_length;
        if (key_count > 0xFFFF || last_entry + ENTRY_NUMBER_SIZE > page_size)
            return XDB_FAIL(XDB_E_CORRUPTED);
        uint8_t number[4];
        if (read_bytes(page, static_cast<uint32_t>(last_entry), number, sizeof number) < 0)
            return LastStatus;
        stack[++top] = Level{page, key_count, 0, get_u32le(number) != 0};

        // Go up past finished pages until one has a child left to visit.
        for (;;) {
            Level& level = stack[top];
            if (level.branch && level.next_child <= level.key_count) {
                uint32_t at = PAGE_HEADER_SIZE + level.next_child * walk.entry_length;
                ++level.next_child;
                if (read_bytes(level.page, at, number, sizeof number) < 0)
                    return LastStatus;
                page = get_u32le(number);
                break;
            }
            walk.order[walk.count++] = FreedPage{level.page, level.key_count};
            if (--top < 0)
                return 0;
        }
    }
}

// The page joins the free list: its first 8 bytes (count and link), then
// the list head and units available.
static Status
free_page(const FreedPage& freed)
{
    IndexFile* index = CurrentIndex;
    uint8_t head[8];
    put_u32le(head + PAGE_KEY_COUNT, freed.key_count);
    put_u32le(head + PAGE_LINK, index->free_list_head);
    if (mdx_seek(freed.page, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, head, sizeof head, index->flush) < 0)
        return XDB_FAIL(LastStatus);
    index->free_list_head = freed.page;
    ++index->units_available;
    uint8_t counters[8];
    put_u32le(counters, index->free_list_head);
    put_u32le(counters + 4, index->units_available);
    if (file_seek(index->file, static_cast<int64_t>(MDX_HDR_FREE_HEAD)) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, counters, sizeof counters, index->flush) < 0)
        return XDB_FAIL(LastStatus);
    return 0;
}

// Finds and checks the tree of tag-table entry j: its header page, its
// root, and in walk->order every page under the header in the order an
// erasure frees them. `root_units` units from the root on must lie in the
// file (0: the walk's own checks alone). On success walk->order belongs to
// the caller (mem_free); on failure nothing is left allocated.
static Status
walk_entry(const uint8_t* table, int32_t j, uint32_t root_units, TreeWalk* walk, uint32_t* header_page,
           uint32_t* root)
{
    IndexFile* index = CurrentIndex;
    *header_page = get_u32le(table + j * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
    uint8_t tag_header[20];
    if (*header_page < MDX_FIRST_TREE_PAGE || *header_page >= index->file_units)
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (read_bytes(*header_page, 0, tag_header, sizeof tag_header) < 0)
        return LastStatus;
    *root = get_u32le(tag_header + MDX_TH_ROOT);
    uint32_t entry_length = get_u16le(tag_header + MDX_TH_ENTRY_LENGTH);
    if (entry_length <= ENTRY_NUMBER_SIZE || entry_length > index->page_size)
        return XDB_FAIL(XDB_E_CORRUPTED);

    // Pages can only lie in the file as it is.
    int64_t size = 0;
    if (file_size(index->file, &size) < 0)
        return XDB_PASS(LastStatus);
    uint64_t units = static_cast<uint64_t>(size) / MDX_UNIT_SIZE + 1;
    uint32_t bound = units < index->file_units ? static_cast<uint32_t>(units) : index->file_units;
    if (root_units > 0 && static_cast<uint64_t>(*root) + root_units > bound)
        return XDB_FAIL(XDB_E_CORRUPTED);

    *walk = TreeWalk{entry_length, bound, nullptr, nullptr, 0};
    Status status = mem_alloc_n(&walk->visited, bound / 8 + 1);
    if (status >= 0)
        status = mem_alloc_n(&walk->order, bound);
    if (status >= 0 && visit(*walk, *header_page) >= 0) {
        status = walk_tree(*walk, *root);
    } else if (status >= 0) {
        status = LastStatus;
    }
    (void)mem_free(walk->visited);
    walk->visited = nullptr;
    if (status < 0) {
        (void)mem_free(walk->order);
        walk->order = nullptr;
        return XDB_PASS(status);
    }
    return 0;
}

static Status
erase_entry(uint8_t* table, int32_t j)
{
    IndexFile* index = CurrentIndex;
    TreeWalk walk{};
    uint32_t header_page = 0;
    uint32_t root = 0;
    Status status = walk_entry(table, j, 0, &walk, &header_page, &root);
    if (status < 0)
        return XDB_PASS(status);

    // The last entry takes the erased one's place; entries 0..count-1 are
    // sorted again. The former last entry's bytes stay beyond the count.
    std::memcpy(table + j * MDX_TAG_ENTRY_SIZE, table + index->tag_count * MDX_TAG_ENTRY_SIZE, MDX_TAG_ENTRY_SIZE);
    mdx_sort_tag_table(table, index->tag_count - 1);
    --index->tag_count;
    uint8_t count[2];
    put_u16le(count, index->tag_count);
    LastStatus = 0;
    if (file_seek(index->file, static_cast<int64_t>(MDX_TAG_TABLE_OFFSET)) < 0 ||
        file_write(index->file, table, MDX_TAG_TABLE_SIZE, index->flush) < 0 ||
        file_seek(index->file, static_cast<int64_t>(MDX_HDR_TAG_COUNT)) < 0 ||
        file_write(index->file, count, sizeof count, index->flush) < 0) {
        status = LastStatus;
        (void)mem_free(walk.order);
        return XDB_FAIL(status);
    }

    status = free_page(FreedPage{header_page, 0});
    for (uint32_t i = 0; i < walk.count && status >= 0; ++i)
        status = free_page(walk.order[i]);
    (void)mem_free(walk.order);
    if (status < 0)
        return XDB_PASS(status);
    return 0;
}

// The checks that erasing and emptying a tag make first: a name of 1 to 10
// characters, an index file open for writing (it becomes CurrentIndex),
// and on a shared file the counters that another process may have changed,
// read again.
static Status
select_for_tag_work(int32_t index_handle, const char* name)
{
    if (!name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    size_t name_length = std::strlen(name);
    if (name_length < 1 || name_length > static_cast<size_t>(MDX_TAG_NAME_MAX))
        return XDB_FAIL(XDB_E_TAG_NAME);
    LastStatus = 0;
    Status status = mdx_select(index_handle);
    if (status < 0)
        return XDB_PASS(status);
    IndexFile* index = CurrentIndex;
    if (index->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    if ((index->mode_flags & MODE_COUNTERS_STALE) && index->lock_state != MDX_LOCK_HELD) {
        if ((status = mdx_reread_counters()) < 0)
            return XDB_PASS(status);
    }
    return 0;
}

Status
mdx_tag_erase(int32_t index_handle, const char* name)
{
    Status selected = select_for_tag_work(index_handle, name);
    if (selected < 0)
        return selected;
    IndexFile* index = CurrentIndex;
    uint8_t table[MDX_TAG_TABLE_SIZE];
    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    int32_t j = mdx_find_tag_entry(table, index->tag_count, name);
    if (j == 0)
        return XDB_FAIL(XDB_E_TAG_NAME);
    if (mdx_tag_name_open(name))
        return XDB_FAIL(XDB_E_TAG_IN_USE);

    bool locked_here = false;
    if ((index->mode_flags & MODE_AUTO_LOCK) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
        locked_here = true;
        // The counters and the tag table may have changed meanwhile.
        if (mdx_read_tag_table(table) < 0 || (j = mdx_find_tag_entry(table, index->tag_count, name)) == 0) {
            Status status = LastStatus < 0 ? LastStatus : XDB_FAIL(XDB_E_TAG_NAME);
            (void)mdx_unlock();
            return eng_set_status(status);
        }
    }
    Status status = erase_entry(table, j);
    if (locked_here)
        status = eng_first_failure(status, mdx_unlock());
    LastStatus = status < 0 ? status : 0;
    return LastStatus;
}

// Emptying a tag in place: the pages of its tree below the root join the
// free list and the root becomes an empty leaf. The tag header and the
// tag-table entry are not written at all, so the tag keeps its number, its
// header page and every byte its writer stored there. The root is emptied
// first, so that a failed write at any point leaves a tag that opens (at
// worst with pages that are neither in the tree nor on the free list).
static Status
empty_entry(const uint8_t* table, int32_t j)
{
    IndexFile* index = CurrentIndex;
    // The whole root page must lie in the file, as the empty leaf is written
    // over all of it.
    uint32_t units = index->page_size / MDX_UNIT_SIZE;
    TreeWalk walk{};
    uint32_t header_page = 0;
    uint32_t root = 0;
    Status status = walk_entry(table, j, units, &walk, &header_page, &root);
    if (status < 0)
        return XDB_PASS(status);

    // The root, freed last by an erasure, is the last page of the walk.
    static constexpr uint8_t zeros[MDX_UNIT_SIZE] = {};
    mdx_page_forget(root);
    LastStatus = 0;
    if (mdx_seek(root, 0) < 0) {
        (void)mem_free(walk.order);
        return XDB_PASS(LastStatus);
    }
    for (uint32_t unit = 0; unit < units && status >= 0; ++unit)
        if (file_write(index->file, zeros, sizeof zeros, index->flush) < 0)
            status = XDB_FAIL(LastStatus);
    for (uint32_t i = 0; i + 1 < walk.count && status >= 0; ++i) {
        mdx_page_forget(walk.order[i].page);
        status = free_page(walk.order[i]);
    }
    (void)mem_free(walk.order);
    if (status < 0)
        return XDB_PASS(status);
    // A tag left in the middle of a write loses its mark with its tree: the
    // empty leaf is a tree to trust (the word is 0 as tags are made).
    uint8_t word[4];
    LastStatus = 0;
    if (mdx_seek(header_page, MDX_TH_WRITING) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, word, sizeof word) < 0)
        return XDB_FAIL(LastStatus);
    if (get_u32le(word) == MDX_TAG_WRITING) {
        static constexpr uint8_t cleared[4] = {};
        if (mdx_seek(header_page, MDX_TH_WRITING) < 0)
            return XDB_PASS(LastStatus);
        if (file_write(index->file, cleared, sizeof cleared, index->flush) < 0)
            return XDB_FAIL(LastStatus);
    }
    return 0;
}

Status
mdx_tag_empty(int32_t index_handle, const char* name)
{
    Status selected = select_for_tag_work(index_handle, name);
    if (selected < 0)
        return selected;
    IndexFile* index = CurrentIndex;
    bool locked_here = false;
    if ((index->mode_flags & MODE_AUTO_LOCK) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
        locked_here = true;
    }
    uint8_t table[MDX_TAG_TABLE_SIZE];
    Status status = mdx_read_tag_table(table);
    int32_t j = 0;
    if (status >= 0 && (j = mdx_find_tag_entry(table, index->tag_count, name)) == 0)
        status = XDB_FAIL(XDB_E_TAG_NAME);
    if (status >= 0 && mdx_tag_name_open(name))
        status = XDB_FAIL(XDB_E_TAG_IN_USE);
    if (status >= 0)
        status = empty_entry(table, j);
    if (locked_here)
        status = eng_first_failure(status, mdx_unlock());
    LastStatus = status < 0 ? status : 0;
    return LastStatus;
}
