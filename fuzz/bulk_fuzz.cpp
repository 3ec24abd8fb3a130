// Bulk target: the input gives a tag's form (key type, unique, descending,
// key length, page size) and a run of keys in record order. The keys are
// bulk-built into one fresh tag and inserted one by one into another of the
// same form: both trees must pass the strict checker and walk alike, entry
// for entry, and stay alike when every third entry is then deleted from
// both.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/key_encoding.h"

namespace {

constexpr uint32_t ENTRIES_AT_MOST = 6000;

using fuzz::Input;

// A stored key of the tag's type: C keys are texts of bytes 1 to 255
// padded with blanks (a zero byte would end the text that insertion pads);
// N keys are built from a number; D keys are day numbers as doubles.
bool
next_key(Input& in, char type, size_t key_length, uint8_t* key)
{
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    uint8_t shape = in.byte();
    if (type == 'C') {
        size_t length = shape % (key_length + 1);
        std::memset(key, ' ', key_length);
        // Few distinct letters so that runs of equal keys and shared
        // prefixes are common; the high bit of `shape` takes raw bytes.
        for (size_t i = 0; i < length; ++i) {
            uint8_t b = in.byte();
            key[i] = shape & 0x80 ? (b == 0 ? ' ' : b) : static_cast<uint8_t>('A' + b % 3);
        }
        return true;
    }
    double value = 0;
    if (shape & 1) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= static_cast<uint64_t>(in.byte()) << (8 * i);
        std::memcpy(&value, &bits, sizeof value);
        if (value != value || value - value != 0)  // NaN or infinite: no key
            return false;
    } else {
        value = static_cast<double>(static_cast<int8_t>(in.byte())) / (shape & 2 ? 4 : 1);
    }
    if (type == 'N')
        return key_from_number(key, value) == 0;
    value += 2451545.0;
    for (size_t i = 0; i < DATE_KEY_SIZE; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        key[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    return true;
}

struct Entry {
    std::vector<uint8_t> key;
    uint32_t record;
    bool operator==(const Entry& other) const { return key == other.key && record == other.record; }
};

std::vector<Entry>
walk(int32_t tag, size_t key_length)
{
    std::vector<Entry> entries;
    uint8_t key[MDX_KEY_LENGTH_MAX + 1] = {};
    uint32_t record = 0;
    Status status = key_go_first(tag, key, &record);
    while (status == 0) {
        entries.push_back({std::vector<uint8_t>(key, key + key_length), record});
        if (entries.size() > ENTRIES_AT_MOST)
            fuzz::fail("bulk", "the walk gives more entries than were given");
        status = key_go_next(tag, key, &record);
    }
    if (status < 0)
        fuzz::fail("bulk", "the walk fails");
    return entries;
}

void
verify(int32_t tag, const char* which)
{
    char text[200] = {};
    if (mdx_tag_verify(tag, VERIFY_STRICT, text, sizeof text) < 0) {
        std::fprintf(stderr, "%s tag: %s\n", which, text);
        fuzz::fail("bulk", "the strict checker finds a fault");
    }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("BULK.MDX");
    Input in(data, size);
    uint8_t form = in.byte();
    static constexpr char TYPES[] = {'C', 'N', 'D'};
    char type = TYPES[form % 3];
    uint32_t options = static_cast<uint32_t>(type) | (form & 0x10 ? TAG_OPTION_UNIQUE : 0) |
                       (form & 0x20 ? TAG_OPTION_DESCENDING : 0);
    int32_t length = type == 'C' ? 1 + in.byte() % MDX_KEY_LENGTH_MAX : 0;
    int32_t blocks = 1 + (form >> 6) % 2;

    if (mdx_create(path.c_str(), blocks, 0x200) < 0)
        fuzz::fail("bulk", "the index cannot be created");
    int32_t index = -1, bulk = -1, inserted = -1;
    if (mdx_open(&index, path.c_str(), 0) < 0)
        fuzz::fail("bulk", "the new index does not open");
    if (mdx_tag_create(index, "BULK", options, "NAME", length) < 0 ||
        mdx_tag_create(index, "INSERTED", options, "NAME", length) < 0)
        fuzz::fail("bulk", "the tags cannot be made");
    if (mdx_tag_open_by_name(&bulk, index, "BULK") < 0 || mdx_tag_open_by_name(&inserted, index, "INSERTED") < 0)
        fuzz::fail("bulk", "the new tags do not open");
    (void)mdx_tag_select(bulk);
    size_t key_length = CurrentTag->key_length;

    std::vector<uint8_t> packed;
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t count = 0;
    while (!in.empty() && count < ENTRIES_AT_MOST) {
        if (!next_key(in, type, key_length, key))
            continue;
        ++count;
        uint8_t number[4];
        put_u32le(number, count);
        packed.insert(packed.end(), number, number + 4);
        packed.insert(packed.end(), key, key + key_length);
        Status status = key_insert(inserted, key, count);
        if (status < 0)
            fuzz::fail("bulk", "an insertion fails");
    }
    if (key_bulk_build(bulk, packed.data(), count) < 0)
        fuzz::fail("bulk", "the bulk build fails");
    verify(bulk, "bulk-built");
    verify(inserted, "inserted");
    std::vector<Entry> built = walk(bulk, key_length);
    if (built != walk(inserted, key_length))
        fuzz::fail("bulk", "the bulk-built tag walks otherwise than the inserted one");

    // Every third entry deleted from both: the trees must stay alike.
    for (size_t i = 0; i < built.size(); i += 3) {
        std::memset(key, 0, sizeof key);
        std::memcpy(key, built[i].key.data(), key_length);
        if (key_delete(bulk, key, built[i].record) < 0 || key_delete(inserted, key, built[i].record) < 0)
            fuzz::fail("bulk", "a deletion fails");
    }
    verify(bulk, "bulk-built, after deletions");
    verify(inserted, "inserted, after deletions");
    if (walk(bulk, key_length) != walk(inserted, key_length))
        fuzz::fail("bulk", "after deletions the tags walk otherwise");

    if (mdx_close(index) < 0)
        fuzz::fail("bulk", "the index does not close");
    fuzz::expect_no_leaks("bulk");
    return 0;
}
