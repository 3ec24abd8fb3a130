// Operations target: the input is decoded into a sequence of driver calls
// on a fresh table with a memo file and three tags: put and append with the
// keys of some tags, update, delete, search, read, memo fetch and drop.
// After every step that can change a tree, and once at the end, the tree
// checker proves every tag (a read that harmed a tree shows at the next
// proof).
//
// Each step takes its bytes from the input: an operation byte, then what
// that operation needs. Names come from a three-letter alphabet so that
// keys repeat and long keys fill pages after a few appends.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "index/btree.h"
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
verify_tags(const Table& t, int32_t step)
{
    for (int32_t tag : t.tags) {
        char description[200] = {};
        Status status = mdx_tag_verify(tag, VERIFY_STRICT, description, sizeof description);
        if (status < 0) {
            std::fprintf(stderr, "step %d: tag %d: %d %s\n", step, tag, status, description);
            fuzz::fail("operations", "the tree checker found a fault");
        }
    }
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

    Input in(data, size);
    int32_t n = 0;
    for (; n < STEPS_AT_MOST && !in.empty(); ++n)
        if (step(in, t))
            verify_tags(t, n);
    verify_tags(t, n);
    close(t);
    fuzz::expect_no_leaks("operations");
    return 0;
}
