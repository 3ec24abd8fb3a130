// Keys of tags against the records: walking a tag, building a record's key,
// rebuilding a tag and checking one.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/key_encoding.h"
#include "table/table.h"
#include "tool.h"

namespace xdbtool {

namespace {

// tag_entries hands a buffer of this size to key_go_first and key_go_next, which are not told how
// large it is, so it has to hold the longest key that a tag may have.
constexpr size_t KEY_BUFFER_SIZE = MDX_KEY_LENGTH_MAX + 8;
constexpr size_t FAULTS_SHOWN = 5;

// Gives a key as it appears in a fault message. A character key loses its filling blanks and is
// quoted, so "SMITH   " shows as "SMITH"; another key type becomes two hex digits per byte, so the
// bytes 10 and 255 show as 0AFF.
std::string
show_key(const std::string& key, const TagFacts& facts)
{
    if (facts.compare_type == TAG_KEY_CHARACTER) {
        std::string text = key;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return "\"" + sanitize_utf8(text) + "\"";
    }
    std::string hex;
    char byte[4];
    for (unsigned char c : key) {
        std::snprintf(byte, sizeof byte, "%02X", c);
        hex += byte;
    }
    return hex;
}

}  // namespace

// Walks the tag from its first key to its last and copies each key, cut to the tag's key length,
// with its record number. An empty tag gives an empty list. A walk that fails or does not end
// raises a failure instead of returning part of the keys.
std::vector<TagEntry>
tag_entries(int32_t tag_handle, const TagFacts& facts)
{
    std::vector<TagEntry> entries;
    uint8_t key[KEY_BUFFER_SIZE] = {};
    uint32_t record = 0;
    Status status = key_go_first(tag_handle, key, &record);
    if (status == XDB_W_FILE_EMPTY)
        return entries;
    // A tree has at most one key per entry of every page of the file; a walk
    // beyond that count is going round in a circle.
    Status selected = mdx_tag_select(tag_handle);
    if (selected < 0)
        fail_status("xdb", selected);
    // CurrentIndex is read after mdx_tag_select has succeeded for this handle. The bound is the
    // file's length in bytes, multiplied in 64 bits so that a large file does not wrap it.
    uint64_t bound = static_cast<uint64_t>(CurrentIndex->file_units) * MDX_UNIT_SIZE;
    size_t length = static_cast<size_t>(facts.key_length);
    while (status == 0) {
        entries.push_back({std::string(reinterpret_cast<char*>(key), length), record});
        if (entries.size() > bound)
            fail(CurrentIndex->file_name, "tag " + facts.name + ": the keys do not end");
        status = key_go_next(tag_handle, key, &record);
    }
    // A positive status ends the walk normally; a negative one means that the list is incomplete.
    if (status < 0)
        fail(CurrentIndex->file_name, "tag " + facts.name + ": " + status_text(status));
    return entries;
}

// Returns 0 with key and deleted filled in, or the negative status of the call that failed; key is
// then not set. The deleted mark must be taken from the read's status before key_build overwrites
// it.
int32_t
record_key(int32_t table_handle, int32_t tag_handle, const TagFacts& facts, int32_t number, std::string& key,
           bool& deleted)
{
    Status status = dbf_read_record(table_handle, nullptr, number);
    if (status < 0)
        return status;
    deleted = status == XDB_W_RECORD_DELETED;
    uint8_t* built = nullptr;
    status = key_build(table_handle, tag_handle, &built);
    if (status < 0)
        return status;
    size_t length = static_cast<size_t>(facts.key_length);
    if (facts.compare_type == TAG_KEY_CHARACTER) {
        // A character key is stored filled with blanks to the key length.
        size_t text = strnlen(reinterpret_cast<char*>(built), length);
        // The text ends at the first zero byte or at the key length. With a key length of 10, a
        // built "ABC" gives 3 bytes and then 7 blanks, the form in which the stored key is
        // compared.
        key.assign(reinterpret_cast<char*>(built), text);
        key.resize(length, ' ');
    } else {
        key.assign(reinterpret_cast<char*>(built), length);
    }
    mem_free(built);
    return 0;
}

// Empties the tag and inserts the key of each record not marked deleted. The caller's handle is
// closed first and must not be used afterwards, whichever way this returns. False means that the
// tree could not be walked and nothing was inserted.
bool
rebuild_tag(Table& table, const TagFacts& facts, int32_t tag_handle)
{
    const std::string& index = table.index_path();
    if (tag_handle > 0)
        check(index, XDBCloseTag(tag_handle));
    int32_t index_handle = table.index_handle();
    // Emptying walks the whole tree first; a tree too damaged to walk is left
    // as it was.
    Status status = mdx_tag_empty(index_handle, facts.name.c_str());
    if (status == XDB_E_CORRUPTED || status == XDB_E_REPOSITION) {
        eng_set_status(0);
        return false;
    }
    if (status < 0)
        fail(index, "tag " + facts.name + ": " + status_text(status));
    int32_t handle = -1;
    check(index, XDBOpenTag(facts.name.c_str(), index_handle, &handle, -1));
    int32_t count = table.record_count();
    for (int32_t number = 1; number <= count; ++number) {
        std::string key;
        bool deleted = false;
        status = record_key(table.table_handle(), handle, facts, number, key, deleted);
        if (status < 0)
            fail(table.path(), "record " + std::to_string(number) + ": key of tag " + facts.name + ": " +
                                   status_text(status));
        // Deleted records keep no keys, as XDBDeleteRecord leaves them.
        if (deleted)
            continue;
        status = key_insert(handle, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(number));
        if (status < 0)
            fail(index, "tag " + facts.name + ": record " + std::to_string(number) + ": " + status_text(status));
    }
    check(index, XDBCloseTag(handle));
    return true;
}

// Checks the tree's structure first, since the comparison needs a walk that can be relied on, then
// compares keys and records in both directions. A structural fault returns at once, and a record
// whose key cannot be built sets unchecked and returns with depth and key count already filled in.
TagCheck
check_tag(Table& table, int32_t tag_handle, bool strict)
{
    TagCheck result;
    TagFacts facts = tag_facts(tag_handle);
    char description[256] = {};
    Status status = mdx_tag_verify(tag_handle, strict ? VERIFY_STRICT : VERIFY_TOLERANT, description,
                                   sizeof description);
    if (status < 0) {
        result.faults.push_back(std::string("B-tree: ") + (description[0] ? description : status_text(status).c_str()));
        return result;
    }
    result.depth = tag_depth(tag_handle);
    std::vector<TagEntry> entries = tag_entries(tag_handle, facts);
    result.keys = static_cast<int64_t>(entries.size());

    int32_t count = table.records_in_file();
    // Both lists are indexed by record number, which starts at 1, so they have one slot more than
    // there are records and slot 0 stays unused.
    std::vector<std::string> built(static_cast<size_t>(count) + 1);
    std::vector<bool> deleted(static_cast<size_t>(count) + 1);
    for (int32_t number = 1; number <= count; ++number) {
        bool is_deleted = false;
        status = record_key(table.table_handle(), tag_handle, facts, number, built[static_cast<size_t>(number)],
                            is_deleted);
        if (status < 0) {
            result.unchecked = "keys not compared with the records: record " + std::to_string(number) + ": " +
                               status_text(status);
            return result;
        }
        deleted[static_cast<size_t>(number)] = is_deleted;
    }

    // Numeric keys carry writer-specific bits in byte 1 beside the sign, and
    // zero with another exponent; a key is compared by the value it stands
    // for.
    if (facts.compare_type == 'F') {
        auto normalize = [](std::string& key) {
            key_number_normalize(reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        };
        for (TagEntry& entry : entries)
            normalize(entry.key);
        for (std::string& key : built)
            normalize(key);
    }

    size_t faults = 0;
    // Counts every fault but keeps the text of the first five: 8 faults give five lines and "and 3
    // more".
    auto fault = [&](const std::string& text) {
        if (faults++ < FAULTS_SHOWN)
            result.faults.push_back(text);
    };
    // Every key names a record, agrees with it, and is there once.
    std::set<std::pair<std::string, uint32_t>> seen;
    std::set<std::string> values;
    for (const TagEntry& entry : entries) {
        // This test must come before built is indexed. With 10 records, an entry that names record
        // 0 or 11 is reported and skipped.
        if (entry.record < 1 || entry.record > static_cast<uint32_t>(count)) {
            fault("key " + show_key(entry.key, facts) + " names record " + std::to_string(entry.record) +
                  ", beyond the " + std::to_string(count) + " records");
            continue;
        }
        if (built[entry.record] != entry.key)
            fault("key " + show_key(entry.key, facts) + " of record " + std::to_string(entry.record) +
                  " does not match the record, whose key is " + show_key(built[entry.record], facts));
        if (!seen.insert({entry.key, entry.record}).second)
            fault("key " + show_key(entry.key, facts) + " of record " + std::to_string(entry.record) +
                  " is there twice");
        else if (facts.unique && !values.insert(entry.key).second)
            fault("key " + show_key(entry.key, facts) + " is there twice in a unique tag");
    }
    // Every live record has its key; in a unique tag, one record of each
    // key value holds it.
    std::set<std::string> held;
    for (const TagEntry& entry : entries)
        held.insert(entry.key);
    for (int32_t number = 1; number <= count; ++number) {
        if (deleted[static_cast<size_t>(number)])
            continue;
        const std::string& key = built[static_cast<size_t>(number)];
        // If records 3 and 7 of a unique tag both give "SMITH", one entry serves both, so the
        // value alone is looked up. In another tag each record needs its own pair of key and
        // number.
        bool present = facts.unique ? held.count(key) != 0 : seen.count({key, static_cast<uint32_t>(number)}) != 0;
        if (!present)
            fault("record " + std::to_string(number) + " has no key " + show_key(key, facts));
    }
    if (faults > FAULTS_SHOWN)
        result.faults.push_back("and " + std::to_string(faults - FAULTS_SHOWN) + " more");
    return result;
}

}  // namespace xdbtool
