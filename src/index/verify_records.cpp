// The keys-versus-records check: a tag holds exactly the keys that its key
// expression makes for the records of its table.
//
// Both sides become lists of (key, record number) in the stored key form:
// character keys blank-filled to the key length, numeric keys in the form
// that every key of their value shares (other writers keep bits of their
// own in byte 1 and store zero with another exponent). Both
// lists are sorted by key bytes and record number and compared. A tag that
// is not unique holds every pair; a unique tag holds one entry for each
// distinct key, of one of the records that make it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "index/btree.h"
#include "index/key_encoding.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/MTINFO";

namespace {

struct EntryList {
    uint8_t* bytes;     // count entries of `width` bytes: record number, key
    uint32_t* order;    // sorted positions
    uint32_t count;
    uint32_t capacity;
    size_t width;
};

Status
list_add(EntryList& list, const uint8_t* key, uint16_t key_length, uint32_t record)
{
    if (list.count == list.capacity) {
        uint64_t grown = list.capacity ? 2ull * list.capacity : 256u;
        if (grown * list.width > 0x7FFFFFFFu)
            return XDB_FAIL(XDB_E_MEMORY);
        void* block = list.bytes;
        if (mem_realloc(&block, static_cast<size_t>(grown * list.width)) < 0)
            return XDB_PASS(LastStatus);
        list.bytes = static_cast<uint8_t*>(block);
        list.capacity = static_cast<uint32_t>(grown);
    }
    uint8_t* entry = list.bytes + static_cast<size_t>(list.count) * list.width;
    put_u32le(entry, record);
    std::memcpy(entry + 4, key, key_length);
    ++list.count;
    return 0;
}

const uint8_t*
entry_of(const EntryList& list, uint32_t position)
{
    return list.bytes + static_cast<size_t>(list.order[position]) * list.width;
}

int
compare_keys(const uint8_t* a, const uint8_t* b, size_t key_length)
{
    return std::memcmp(a + 4, b + 4, key_length);
}

Status
list_sort(EntryList& list, size_t key_length)
{
    if (list.count == 0)
        return 0;
    if (mem_alloc_n(&list.order, list.count) < 0)
        return XDB_PASS(LastStatus);
    for (uint32_t i = 0; i < list.count; ++i)
        list.order[i] = i;
    const uint8_t* bytes = list.bytes;
    size_t width = list.width;
    std::sort(list.order, list.order + list.count, [bytes, width, key_length](uint32_t x, uint32_t y) {
        const uint8_t* a = bytes + static_cast<size_t>(x) * width;
        const uint8_t* b = bytes + static_cast<size_t>(y) * width;
        int order = compare_keys(a, b, key_length);
        return order != 0 ? order < 0 : get_u32le(a) < get_u32le(b);
    });
    return 0;
}

void
list_free(EntryList& list)
{
    if (list.bytes)
        (void)mem_free(list.bytes);
    if (list.order)
        (void)mem_free(list.order);
}

// The stored form of a key as the comparison sees it.
void
normalize(uint8_t* key, uint8_t key_type, uint16_t key_length)
{
    if (key_type == 'F')
        key_number_normalize(key, key_length);
}

struct Report {
    char* text;
    size_t capacity;
};

Status
fault(const Report& report, const char* format, ...)
{
    if (report.text && report.capacity > 0) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(report.text, report.capacity, format, arguments);
        va_end(arguments);
    }
    return XDB_FAIL(XDB_E_CORRUPTED);
}

// Every entry of the tag, in tree order.
Status
collect_tree(int32_t tag_handle, EntryList& tree)
{
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* tag = CurrentTag;
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t record = 0;
    uint64_t steps_left = (static_cast<uint64_t>(CurrentIndex->file_units) + 1) * (tag->keys_per_page + 1u);
    Status status = key_step_first(key, &record);
    while (status == 0) {
        normalize(key, tag->key_type, tag->key_length);
        if ((status = list_add(tree, key, tag->key_length, record)) < 0)
            return status;
        if (steps_left-- == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        status = key_step_next(key, &record);
    }
    return status < 0 ? XDB_PASS(status) : 0;
}

// The key of every record (of the records not deleted, unless deleted
// records keep keys).
Status
collect_records(int32_t tag_handle, int32_t table_handle, bool deleted_keep_keys, EntryList& built)
{
    uint32_t records = 0;
    if (dbf_record_count(table_handle, &records) < 0)
        return XDB_PASS(LastStatus);
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    const uint16_t key_length = CurrentTag->key_length;
    const uint8_t key_type = CurrentTag->key_type;
    uint8_t stored[MDX_KEY_LENGTH_MAX];
    for (uint32_t r = 1; r <= records && r <= 0x7FFFFFFFu; ++r) {
        Status status = dbf_read_record(table_handle, nullptr, static_cast<int32_t>(r));
        if (status < 0)
            return XDB_PASS(status);
        if (status == XDB_W_RECORD_DELETED && !deleted_keep_keys)
            continue;
        uint8_t* key = nullptr;
        if (key_build(table_handle, tag_handle, &key) < 0)
            return XDB_PASS(LastStatus);
        std::memcpy(stored, key, key_length);
        if (key_type == TAG_KEY_CHARACTER) {
            size_t text = strnlen(reinterpret_cast<const char*>(key), key_length);
            std::memset(stored + text, ' ', key_length - text);
        }
        (void)mem_free(key);
        normalize(stored, key_type, key_length);
        if ((status = list_add(built, stored, key_length, r)) < 0)
            return status;
    }
    return 0;
}

Status
compare_all(const EntryList& tree, const EntryList& built, size_t key_length, const Report& report)
{
    uint32_t i = 0;
    for (; i < tree.count && i < built.count; ++i) {
        const uint8_t* t = entry_of(tree, i);
        const uint8_t* b = entry_of(built, i);
        int order = compare_keys(t, b, key_length);
        if (order == 0 && get_u32le(t) == get_u32le(b))
            continue;
        if (order < 0 || (order == 0 && get_u32le(t) < get_u32le(b)))
            return fault(report, "the entry of record %u is not the key of that record", get_u32le(t));
        return fault(report, "the key of record %u is missing from the tag", get_u32le(b));
    }
    if (i < tree.count)
        return fault(report, "the entry of record %u is not the key of that record", get_u32le(entry_of(tree, i)));
    if (i < built.count)
        return fault(report, "the key of record %u is missing from the tag", get_u32le(entry_of(built, i)));
    return 0;
}

Status
compare_unique(const EntryList& tree, const EntryList& built, size_t key_length, const Report& report)
{
    uint32_t t = 0;
    uint32_t b = 0;
    while (b < built.count) {
        // The records of one distinct key: built positions b..group_end-1.
        uint32_t group_end = b + 1;
        while (group_end < built.count && compare_keys(entry_of(built, b), entry_of(built, group_end), key_length) == 0)
            ++group_end;
        if (t == tree.count || compare_keys(entry_of(tree, t), entry_of(built, b), key_length) > 0)
            return fault(report, "the key of record %u is missing from the tag", get_u32le(entry_of(built, b)));
        const uint8_t* entry = entry_of(tree, t);
        if (compare_keys(entry, entry_of(built, b), key_length) < 0)
            return fault(report, "the entry of record %u is the key of no record", get_u32le(entry));
        bool owned = false;
        for (uint32_t k = b; k < group_end && !owned; ++k)
            owned = get_u32le(entry_of(built, k)) == get_u32le(entry);
        if (!owned)
            return fault(report, "the entry of record %u is not the key of that record", get_u32le(entry));
        ++t;
        if (t < tree.count && compare_keys(entry_of(tree, t), entry, key_length) == 0)
            return fault(report, "the unique tag holds the key of record %u twice", get_u32le(entry));
        b = group_end;
    }
    if (t < tree.count)
        return fault(report, "the entry of record %u is the key of no record", get_u32le(entry_of(tree, t)));
    return 0;
}

}  // namespace

Status
mdx_tag_verify_records(int32_t tag_handle, int32_t table_handle, uint32_t switches, char* description,
                       size_t capacity)
{
    if (description && capacity > 0)
        description[0] = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    const size_t key_length = CurrentTag->key_length;
    const bool unique = (CurrentTag->flags & TAG_UNIQUE) != 0;

    EntryList tree{nullptr, nullptr, 0, 0, 4 + key_length};
    EntryList built{nullptr, nullptr, 0, 0, 4 + key_length};
    Report report{description, capacity};
    Status status = collect_tree(tag_handle, tree);
    if (status >= 0)
        status = collect_records(tag_handle, table_handle, (switches & VERIFY_DELETED_RECORDS) != 0, built);
    if (status >= 0)
        status = list_sort(tree, key_length);
    if (status >= 0)
        status = list_sort(built, key_length);
    if (status >= 0)
        status = unique ? compare_unique(tree, built, key_length, report) : compare_all(tree, built, key_length, report);
    list_free(tree);
    list_free(built);
    if (mdx_tag_select(tag_handle) >= 0)
        mdx_tag_forget_pages();
    if (status < 0)
        return status;
    LastStatus = 0;
    return 0;
}
