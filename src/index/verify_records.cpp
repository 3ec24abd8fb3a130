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
//
// Deleted records follow one of three rules: they have no entry (this
// engine's own deletion takes the keys out), every one keeps its key (other
// writers keep keys until a pack), or each may have its entry or not, record
// by record (a table written by both kinds of deletion). Under the last rule
// a record list entry of a deleted record is optional: the tree need not
// hold it, but whatever the tree holds must still be matched by a record's
// own key, once.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "index/btree.h"
#include "index/key_encoding.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/MTINFO";

namespace {

// One entry, `width` bytes:
//   offset  size        field
//   0       4           record number, little-endian
//   4       key length  key in its stored form
//   4 + kl  1           1 when the record is deleted (record list only)
struct EntryList {
    uint8_t* bytes;     // count entries of `width` bytes, laid out as above
    uint32_t* order;    // sorted positions
    uint32_t count;
    uint32_t capacity;
    size_t width;
};

Status
list_add(EntryList& list, const uint8_t* key, uint16_t key_length, uint32_t record, bool deleted)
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
    entry[list.width - 1] = deleted ? 1 : 0;
    ++list.count;
    return 0;
}

const uint8_t*
entry_of(const EntryList& list, uint32_t position)
{
    return list.bytes + static_cast<size_t>(list.order[position]) * list.width;
}

bool
is_deleted(const EntryList& list, const uint8_t* entry)
{
    return entry[list.width - 1] != 0;
}

int
compare_keys(const uint8_t* a, const uint8_t* b, size_t key_length)
{
    return std::memcmp(a + 4, b + 4, key_length);
}

// Key bytes, then record number.
int
compare_entries(const uint8_t* a, const uint8_t* b, size_t key_length)
{
    int order = compare_keys(a, b, key_length);
    if (order != 0)
        return order;
    uint32_t x = get_u32le(a);
    uint32_t y = get_u32le(b);
    return x < y ? -1 : x > y ? 1 : 0;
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
        return compare_entries(bytes + static_cast<size_t>(x) * width, bytes + static_cast<size_t>(y) * width,
                               key_length) < 0;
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
        if ((status = list_add(tree, key, tag->key_length, record, false)) < 0)
            return status;
        if (steps_left-- == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        status = key_step_next(key, &record);
    }
    return status < 0 ? XDB_PASS(status) : 0;
}

// The key of every record (of the records not deleted, unless
// `with_deleted`), each marked deleted or not. With `deleted_optional` a
// deleted record whose values make no key (a stored date that is no date)
// is left out, as a record without its entry; any other record whose key
// cannot be built stops the check.
Status
collect_records(int32_t tag_handle, int32_t table_handle, bool with_deleted, bool deleted_optional,
                EntryList& built)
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
        const bool deleted = status == XDB_W_RECORD_DELETED;
        if (deleted && !with_deleted)
            continue;
        uint8_t* key = nullptr;
        if ((status = key_build(table_handle, tag_handle, &key)) < 0) {
            if (deleted && deleted_optional && status != XDB_E_MEMORY)
                continue;
            return XDB_PASS(status);
        }
        std::memcpy(stored, key, key_length);
        if (key_type == TAG_KEY_CHARACTER) {
            size_t text = strnlen(reinterpret_cast<const char*>(key), key_length);
            std::memset(stored + text, ' ', key_length - text);
        }
        (void)mem_free(key);
        normalize(stored, key_type, key_length);
        if ((status = list_add(built, stored, key_length, r, deleted)) < 0)
            return status;
    }
    return 0;
}

// Every pair of the record list in the tree and nothing else; with
// `deleted_optional` the pairs of deleted records may be absent.
Status
compare_all(const EntryList& tree, const EntryList& built, size_t key_length, bool deleted_optional,
            const Report& report)
{
    uint32_t t = 0;
    uint32_t b = 0;
    while (t < tree.count || b < built.count) {
        // Below 0: the tree's entry has no record pair; above 0: the
        // record's pair is not in the tree.
        int order = t == tree.count    ? 1
                    : b == built.count ? -1
                                       : compare_entries(entry_of(tree, t), entry_of(built, b), key_length);
        if (order == 0) {
            ++t;
            ++b;
            continue;
        }
        if (order > 0) {
            const uint8_t* missing = entry_of(built, b);
            if (!(deleted_optional && is_deleted(built, missing)))
                return fault(report, "the key of record %u is missing from the tag", get_u32le(missing));
            ++b;
            continue;
        }
        const uint8_t* extra = entry_of(tree, t);
        if (t > 0 && compare_entries(entry_of(tree, t - 1), extra, key_length) == 0)
            return fault(report, "the tag holds the key of record %u twice", get_u32le(extra));
        return fault(report, "the entry of record %u is not the key of that record", get_u32le(extra));
    }
    return 0;
}

// One entry for each distinct key of the record list, of a record that
// makes it; with `deleted_optional` a key that only deleted records make
// may also have none.
Status
compare_unique(const EntryList& tree, const EntryList& built, size_t key_length, bool deleted_optional,
               const Report& report)
{
    uint32_t t = 0;
    uint32_t b = 0;
    while (b < built.count) {
        // The records of one distinct key: built positions b..group_end-1.
        uint32_t group_end = b + 1;
        while (group_end < built.count && compare_keys(entry_of(built, b), entry_of(built, group_end), key_length) == 0)
            ++group_end;
        // The first record of the group whose key the tag must hold.
        uint32_t required = b;
        while (deleted_optional && required < group_end && is_deleted(built, entry_of(built, required)))
            ++required;
        if (t == tree.count || compare_keys(entry_of(tree, t), entry_of(built, b), key_length) > 0) {
            if (required == group_end) {
                b = group_end;
                continue;
            }
            return fault(report, "the key of record %u is missing from the tag", get_u32le(entry_of(built, required)));
        }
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

    const bool deleted_optional = (switches & VERIFY_DELETED_MAY_KEEP) != 0;
    const bool with_deleted = deleted_optional || (switches & VERIFY_DELETED_RECORDS) != 0;

    EntryList tree{nullptr, nullptr, 0, 0, 5 + key_length};
    EntryList built{nullptr, nullptr, 0, 0, 5 + key_length};
    Report report{description, capacity};
    Status status = collect_tree(tag_handle, tree);
    if (status >= 0)
        status = collect_records(tag_handle, table_handle, with_deleted, deleted_optional, built);
    if (status >= 0)
        status = list_sort(tree, key_length);
    if (status >= 0)
        status = list_sort(built, key_length);
    if (status >= 0)
        status = unique ? compare_unique(tree, built, key_length, deleted_optional, report)
                        : compare_all(tree, built, key_length, deleted_optional, report);
    list_free(tree);
    list_free(built);
    if (mdx_tag_select(tag_handle) >= 0)
        mdx_tag_forget_pages();
    if (status < 0)
        return status;
    LastStatus = 0;
    return 0;
}
