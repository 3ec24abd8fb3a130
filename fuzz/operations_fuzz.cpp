// Operations target: the input is decoded into a sequence of driver calls
// on a fresh table with a memo file and three tags: put and append with the
// keys of some tags, update, delete, search, read, memo fetch and drop.
// After every step that can change a tree, and once at the end, the tree
// checker proves every tag (a read that harmed a tree shows at the next
// proof). After a step that left everything the checker reads of a tag as
// it was at the tag's last proof (see IndexView) its verdict cannot have
// changed, and that tag is not proven again until the next step that
// changes it, or the end.
//
// Each step takes its bytes from the input: an operation byte, then what
// that operation needs. Names come from a three-letter alphabet so that
// keys repeat and long keys fill pages after a few appends.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/btree.h"
#include "os/memory_files.h"
#include "xdb.h"

namespace {

constexpr int32_t STEPS_AT_MOST = 600;
constexpr int32_t NAME_LENGTH = 60;
constexpr int32_t TAGS = 3;

using fuzz::Input;

struct Table {
    int32_t table = -1;
    int32_t memo = -1;
    int32_t index = -1;
    int32_t tag = -1;
    int32_t tags[TAGS] = {-1, -1, -1};
};

bool
create(const std::string& base)
{
    char name[] = "NAME", number[] = "NUM", born[] = "BORN", notes[] = "NOTES";
    HostFieldInfo fields[] = {
        {name, 'C', NAME_LENGTH, 0}, {number, 'N', 6, 0}, {born, 'D', 8, 0}, {notes, 'M', 10, 0}};
    HostFieldInfo* field_list[] = {&fields[0], &fields[1], &fields[2], &fields[3]};
    HostFieldInfo* name_key[] = {&fields[0]};
    HostFieldInfo* number_key[] = {&fields[1]};
    HostFieldInfo* name_born_key[] = {&fields[0], &fields[2]};
    HostTagDesc tags[] = {{"NAME", NAME_LENGTH, 1, name_key},
                          {"NUM", 6, 1, number_key},
                          {"NAMEBORN", NAME_LENGTH + 8, 2, name_born_key}};
    HostTagDesc* tag_list[] = {&tags[0], &tags[1], &tags[2]};
    std::string table = base + ".dbf";
    return XDBCreateTableNIndex(table.c_str(), 4, field_list, nullptr, TAGS, tag_list, 1) >= 0;
}

bool
open(const std::string& base, Table& t)
{
    std::string table = base + ".dbf", memo = base + ".dbt";
    if (XDBOpenForWriteAndRead(table.c_str(), memo.c_str(), nullptr, nullptr, &t.table, &t.memo, &t.index, &t.tag,
                               -1, 0) < 0)
        return false;
    const char* names[TAGS] = {"NAME", "NUM", "NAMEBORN"};
    for (int32_t i = 0; i < TAGS; ++i)
        if (XDBOpenTag(names[i], t.index, &t.tags[i], -1) < 0)
            return false;
    return true;
}

void
close(Table& t)
{
    for (int32_t& tag : t.tags)
        if (tag >= 0 && XDBCloseTag(tag) < 0)
            fuzz::fail("operations", "a tag does not close");
    if (XDBCloseDataFile(&t.table, &t.index, &t.memo, &t.tag, 0) < 0)
        fuzz::fail("operations", "the table does not close");
}

// A name of 1 to NAME_LENGTH letters A to C.
std::string
name_from(Input& in)
{
    uint8_t shape = in.byte();
    uint8_t letters = in.byte();
    size_t length = 1 + shape % NAME_LENGTH;
    std::string text(length, static_cast<char>('A' + letters % 3));
    text[length - 1] = static_cast<char>('A' + (letters / 3) % 3);
    return text;
}

void
put_values(Input& in, const Table& t)
{
    std::string name = name_from(in);
    (void)XDBPutFieldData(t.table, t.memo, name.c_str(), 'C', 0, "NAME", nullptr);
    double number = static_cast<double>(in.byte() % 50) - 10;
    (void)XDBPutFieldData(t.table, t.memo, &number, 'N', 0, "NUM", nullptr);
    uint8_t day = in.byte();
    char born[9];
    if (day == 0)
        std::memcpy(born, "        ", 9);
    else
        std::snprintf(born, sizeof born, "19%02d%02d%02d", day % 100, 1 + day % 12, 1 + day % 28);
    (void)XDBPutFieldData(t.table, t.memo, born, 'D', 0, "BORN", nullptr);
    if (in.byte() & 1) {
        std::string notes = "notes of " + name + std::string(in.byte() % 4 * 300, 'x');
        (void)XDBPutFieldData(t.table, t.memo, notes.c_str(), 'M', 0, "NOTES", nullptr);
    }
}

int32_t
record_count(const Table& t)
{
    int32_t count = 0;
    if (XDBNRecurringRecordsToRead(t.table, &count, 0) < 0)
        return 0;
    return count;
}

void
verify_tag(const Table& t, int32_t i, int32_t step)
{
    char description[200] = {};
    Status status = mdx_tag_verify(t.tags[i], VERIFY_STRICT, description, sizeof description);
    if (status < 0) {
        std::fprintf(stderr, "step %d: tag %d: %d %s\n", step, t.tags[i], status, description);
        fuzz::fail("operations", "the tree checker found a fault");
    }
}

void
verify_tags(const Table& t, int32_t step)
{
    for (int32_t i = 0; i < TAGS; ++i)
        verify_tag(t, i, step);
}

// What the tree checker reads of the index file, as bytes: the pages as a
// read sees them (the file's bytes, under the pending pages of a file that
// defers its writes, under the cached pages), the header counters and mode,
// the free list and the fields of each tag that shape its tree.
//
// The checker's verdict on one tag is a function of the header units (the
// tag table), the free list, the header counters, the units inside the
// file, the tag's fields and the pages of its tree. A tag proven sound
// whose pages and fields are as they were, in a file whose header units,
// counters and free list are as they were and that holds no fewer units,
// has the same verdict: it is not proven again after that step.
struct TagFields {
    const IndexTag* tag = nullptr;
    uint32_t header_page = 0, root_page = 0;
    uint16_t key_length = 0, depth = 0, half = 0, keys_per_page = 0, flags = 0;
    uint8_t entry_length = 0, key_type = 0, behind = 0;
    bool operator==(const TagFields&) const = default;
};

struct TagView {
    TagFields fields;
    std::vector<uint32_t> pages;  // of its tree, at its last proof
    bool walked = false;
};

struct IndexFields {
    uint32_t mode_flags = 0, free_list_head = 0, units_available = 0;
    uint16_t tag_count = 0, page_size = 0;
    bool operator==(const IndexFields&) const = default;
};

struct IndexView {
    std::vector<uint8_t> pages;
    IndexFields fields;
    std::vector<uint32_t> free_pages;
    uint64_t unit_limit = 0;
    uint16_t page_size = 0;
    TagView tags[TAGS];
    bool complete = false;  // false: a state the view does not capture
};

// Lays `page_size` bytes of `buffer` over the view at unit `page`; false
// for a page that no read reaches or that was laid there before (two copies
// of one page).
bool
lay_page(std::vector<uint8_t>& pages, std::vector<uint32_t>& laid, uint32_t file_units, uint32_t page,
         const uint8_t* buffer, size_t page_size)
{
    if (page < MDX_FIRST_TREE_PAGE || page >= file_units)
        return false;
    for (uint32_t before : laid)
        if (before == page)
            return false;
    laid.push_back(page);
    size_t at = static_cast<size_t>(page) * MDX_UNIT_SIZE;
    if (pages.size() < at + page_size)
        pages.resize(at + page_size);
    std::memcpy(pages.data() + at, buffer, page_size);
    return true;
}

// The page at `unit` in the view, or nullptr past its end.
const uint8_t*
view_page(const IndexView& view, uint32_t unit)
{
    size_t at = static_cast<size_t>(unit) * MDX_UNIT_SIZE;
    if (unit < MDX_FIRST_TREE_PAGE || at + view.page_size > view.pages.size())
        return nullptr;
    return view.pages.data() + at;
}

// The pages of a tag's tree in the view, from its root; called after the
// checker proved the tree, so each page is reached once. False for a walk
// that leaves the view.
bool
walk_tree(const IndexView& view, const IndexTag* tag, std::vector<uint32_t>& pages)
{
    pages.clear();
    if (tag->root_page == 0)
        return true;
    static std::vector<std::pair<uint32_t, uint16_t>> stack;
    stack.assign(1, {tag->root_page, 0});
    size_t units = view.pages.size() / MDX_UNIT_SIZE;
    while (!stack.empty()) {
        auto [unit, level] = stack.back();
        stack.pop_back();
        const uint8_t* page = view_page(view, unit);
        if (!page || level >= tag->depth || pages.size() >= units)
            return false;
        pages.push_back(unit);
        uint16_t count = page_count(page);
        if (count > tag->keys_per_page)
            return false;
        if (page_is_branch(page, tag, count))
            for (uint32_t i = 0; i <= count; ++i)
                stack.emplace_back(entry_number(page, tag, i), static_cast<uint16_t>(level + 1));
    }
    return true;
}

void
view_index(const Table& t, const std::string& mdx, IndexView& view)
{
    view.pages.clear();
    view.fields = {};
    view.free_pages.clear();
    view.complete = false;
    for (TagView& tag : view.tags) {
        tag.fields = {};
        tag.walked = false;
    }
    int64_t length = 0;
    const uint8_t* bytes = memory_file_bytes(mdx.c_str(), &length);
    if (!bytes || mdx_tag_select(t.tags[0]) < 0)
        return;
    const IndexFile* index = CurrentIndex;
    // Counters to be read again from the file: the checker rereads them.
    if (index->mode_flags & MODE_COUNTERS_STALE)
        return;
    // Pages past the file's end, not yet written, widen the view; a view
    // far wider than the file is not taken.
    if (static_cast<uint64_t>(index->file_units) * MDX_UNIT_SIZE > static_cast<uint64_t>(length) + (1u << 20))
        return;
    view.pages.assign(bytes, bytes + length);
    view.page_size = index->page_size;
    uint64_t real_units = static_cast<uint64_t>(length) / MDX_UNIT_SIZE;
    view.unit_limit = index->file_units < real_units ? index->file_units : real_units;
    view.fields = {index->mode_flags, index->free_list_head, index->units_available, index->tag_count,
                   index->page_size};

    // A read takes a page from the cache first, then from the pending pages.
    static std::vector<uint32_t> laid;
    laid.clear();
    for (int32_t i = 0; i < index->cache_in_use; ++i)
        if (!lay_page(view.pages, laid, index->file_units, index->cache[i].page, index->cache[i].buffer,
                      index->page_size))
            return;
    if (mdx_defers_writes(index))
        for (uint16_t i = 0; i < index->pending_count; ++i) {
            uint32_t page = index->pending[i].page;
            bool cached = false;
            for (int32_t k = 0; k < index->cache_in_use; ++k)
                cached = cached || index->cache[k].page == page;
            if (cached)
                continue;
            if (!lay_page(view.pages, laid, index->file_units, page, index->pending[i].buffer, index->page_size))
                return;
        }

    // The free list as the checker walks it, through its links.
    for (uint32_t unit = index->free_list_head; unit != 0;) {
        const uint8_t* page = view_page(view, unit);
        if (!page || view.free_pages.size() > view.pages.size() / MDX_UNIT_SIZE)
            return;
        view.free_pages.push_back(unit);
        unit = get_u32le(page + PAGE_LINK);
    }

    for (int32_t i = 0; i < TAGS; ++i) {
        if (mdx_tag_select(t.tags[i]) < 0)
            return;
        const IndexTag* tag = CurrentTag;
        view.tags[i].fields = {tag,        tag->header_page,   tag->root_page, tag->key_length,
                               tag->depth, tag->half,          tag->keys_per_page, tag->flags,
                               tag->entry_length, tag->key_type, tag->behind};
    }
    view.complete = true;
}

// The header units, counters and free list alike, and no fewer units.
bool
same_context(const IndexView& now, const IndexView& proven)
{
    size_t header = static_cast<size_t>(MDX_FIRST_TREE_PAGE) * MDX_UNIT_SIZE;
    return now.complete && proven.complete && now.fields == proven.fields && now.free_pages == proven.free_pages &&
           now.unit_limit >= proven.unit_limit && now.pages.size() >= header && proven.pages.size() >= header &&
           std::memcmp(now.pages.data(), proven.pages.data(), header) == 0;
}

// Tag i has the fields and the pages it had when it was proven.
bool
same_tag(const IndexView& now, const IndexView& proven, int32_t i)
{
    const TagView& was = proven.tags[i];
    if (!was.walked || now.tags[i].fields != was.fields)
        return false;
    for (uint32_t unit : was.pages) {
        const uint8_t* a = view_page(now, unit);
        const uint8_t* b = view_page(proven, unit);
        if (!a || !b || std::memcmp(a, b, now.page_size) != 0)
            return false;
    }
    return true;
}

// One step; true when it can have changed a tree.
bool
step(Input& in, Table& t)
{
    uint8_t operation = in.byte() % 8;
    int32_t count = record_count(t);
    int32_t tag = t.tags[in.byte() % TAGS];
    int32_t record = count > 0 ? 1 + in.byte() % count : 1;
    switch (operation) {
    case 0:
    case 1: {  // append with the keys of a subset of the tags
        put_values(in, t);
        uint8_t mask = in.byte();
        int32_t chosen[TAGS];
        int32_t n = 0;
        for (int32_t i = 0; i < TAGS; ++i)
            if (mask & (1 << i) || operation == 0)
                chosen[n++] = t.tags[i];
        int32_t number = 0;
        (void)XDBInsertRecordAndTagsForVRN(t.table, nullptr, &number, 0, chosen, n);
        return true;
    }
    case 2:  // rewrite with the key of one tag kept current
        put_values(in, t);
        (void)XDBUpdateRecord(t.table, tag, nullptr, record, 0);
        return true;
    case 3:  // delete a record and its key of one tag
        (void)XDBDeleteRecord(&t.table, &tag, nullptr, &record, 0);
        return true;
    case 4: {  // search by a name, then walk on
        std::string name = name_from(in);
        char values[NAME_LENGTH + 1] = {};
        std::memcpy(values, name.data(), name.size());
        KeyPartDesc part{0, 11, static_cast<int32_t>(name.size()), 0};
        KeyPartDesc* parts[] = {&part};
        KeyDesc key{1, parts};
        int32_t modes[] = {1, 2, 11, 12, 13, 14, 15, 'A', 'B'};
        int32_t mode = modes[in.byte() % 9];
        int16_t found = 0, record_found = 0;
        int32_t number = 0;
        int32_t name_tag = t.tags[0];
        (void)XDBReadOrSearchRecordByKey(&t.table, &name_tag, values, 0, mode, &key, &found, nullptr, nullptr,
                                         nullptr, &number, &record_found, in.byte() & 1);
        break;
    }
    case 5: {  // read by number
        char buffer[256];
        char name_field[] = "NAME";
        HostFieldDesc fields[4] = {{name_field, 7, 0, 0}, {nullptr, 7, 0, 64}, {nullptr, 7, 0, 80},
                                   {nullptr, 7, 0, 96}};
        HostFieldDesc* list[] = {&fields[0], &fields[1], &fields[2], &fields[3]};
        int16_t nulls[4];
        int16_t found = 0;
        (void)XDBReadRecordByRecnoOrKey(&t.table, 0, 0, 0, 0, 0, buffer, list, nulls, &record, &found);
        break;
    }
    case 6: {  // memo fetch of a block named by the input
        int32_t block = static_cast<int8_t>(in.byte());
        char* text = nullptr;
        char length_text[12] = {};
        if (XDBFetchPersistentMemoField(t.memo, block, &text, length_text) >= 0 && text)
            (void)XDBFreePersistentMemoField(&text, 0, block <= 0);
        break;
    }
    case 7:  // rarely: empty the table
        if (in.byte() == 0xFF) {
            (void)XDBDropTable(&t.table, 0);
            return true;
        }
        break;
    }
    return false;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver starts once, the table is created once, and each input
    // starts from a copy of its files.
    static const std::string base = fuzz::memory_file("ops");
    static fuzz::Snapshot fresh;
    static bool started = false;
    if (!started) {
        fuzz::use_memory_files();
        if (XDBInitXbase(0) < 0)
            fuzz::fail("operations", "the driver does not start");
        if (!create(base))
            fuzz::fail("operations", "the table cannot be created");
        fresh = fuzz::take_snapshot({base + ".dbf", base + ".dbt", base + ".mdx"});
        started = true;
    }
    fuzz::restore(fresh);
    Table t;
    if (!open(base, t))
        fuzz::fail("operations", "the new table does not open");

    // The view of the last proof, and the view after a step.
    static IndexView views[2];
    IndexView* proven = &views[0];
    IndexView* now = &views[1];
    static const std::string mdx = base + ".mdx";
    proven->complete = false;
    Input in(data, size);
    int32_t n = 0;
    for (; n < STEPS_AT_MOST && !in.empty(); ++n) {
        if (!step(in, t))
            continue;
        view_index(t, mdx, *now);
        bool context = same_context(*now, *proven);
        for (int32_t i = 0; i < TAGS; ++i) {
            if (context && same_tag(*now, *proven, i)) {
                // Its pages are as they were: the walk of its tree too.
                now->tags[i].pages.swap(proven->tags[i].pages);
                now->tags[i].walked = true;
                continue;
            }
            verify_tag(t, i, n);
            if (now->complete && mdx_tag_select(t.tags[i]) >= 0)
                now->tags[i].walked = walk_tree(*now, CurrentTag, now->tags[i].pages);
        }
        std::swap(proven, now);
    }
    verify_tags(t, n);
    close(t);
    fuzz::expect_no_leaks("operations");
    return 0;
}
