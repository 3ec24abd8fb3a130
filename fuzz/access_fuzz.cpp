// Access target: a table with a memo file and four tags (one over two
// fields) is made and filled with records from the input, then its files
// are damaged at places the input names. The damaged table is opened
// read-only with damage tolerated and read every way the access layer
// reads (records, walks, searches by key and by parts, tag entries, the
// tree checker, the file checker); then opened for writing, where a
// sequence of appends, rewrites, deletions and recalls decided by the input
// runs. A tag whose tree was sound when the table opened must stay sound
// after every write; a table that checked clean before the writes must
// check clean after them. Last, a table of fields and tags chosen by the
// input is created: refused, or made so that it checks clean.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access.h"
#include "fuzz_support.h"

namespace {

constexpr int32_t RECORDS_AT_MOST = 40;
constexpr int32_t PATCHES_AT_MOST = 24;
constexpr int32_t STEPS_AT_MOST = 80;
constexpr int32_t WALK_AT_MOST = 200;
constexpr int32_t FIELDS = 5;

using fuzz::Input;

// The values of one record, decided by the input; the buffers live here.
struct Values {
    std::string name, decimal, notes;
    AccessInput inputs[FIELDS] = {};

    void from(Input& in)
    {
        uint8_t shape = in.byte();
        name.assign(1 + shape % 20, static_cast<char>('A' + in.byte() % 3));
        static const char* const NUMBERS[] = {"0", "-1.5", "12345.67", "99999.999", "1e3", "-0", "x", "123456789"};
        decimal = NUMBERS[in.byte() % 8];
        uint8_t notes_length = in.byte();
        notes.assign(static_cast<size_t>(notes_length % 4) * 300 + notes_length % 7, 'n');
        uint8_t day = in.byte();
        inputs[0] = {ACCESS_INPUT_TEXT, reinterpret_cast<const uint8_t*>(name.data()),
                     static_cast<uint32_t>(name.size()), nullptr, 0, 0, 0, false};
        inputs[1] = {ACCESS_INPUT_NUMBER, nullptr, 0, decimal.c_str(), 0, 0, 0, false};
        inputs[2] = {day == 0 ? ACCESS_INPUT_BLANK : ACCESS_INPUT_DATE, nullptr, 0, nullptr,
                     1900 + day % 120, 1 + day % 12, 1 + day % 31, false};
        inputs[3] = {ACCESS_INPUT_LOGICAL, nullptr, 0, nullptr, 0, 0, 0, (shape & 0x40) != 0};
        inputs[4] = {notes.empty() ? ACCESS_INPUT_BLANK : ACCESS_INPUT_MEMO,
                     reinterpret_cast<const uint8_t*>(notes.data()), static_cast<uint32_t>(notes.size()), nullptr,
                     0, 0, 0, false};
        // Now and then a field is kept or given a value of the wrong kind.
        if (shape & 0x80)
            inputs[in.byte() % FIELDS].kind = static_cast<int32_t>(in.byte() % 8);
    }
};

bool
create_base(const std::string& name)
{
    const AccessFieldSpec fields[FIELDS] = {
        {"NAME", 'C', 20, 0}, {"NUM", 'N', 9, 2}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTES", 'M', 10, 0}};
    const AccessTagSpec tags[] = {{"NAME", "NAME", 'C', 20, false, false, nullptr},
                                  {"NUM", "NUM", 'N', 0, false, true, nullptr},
                                  {"BORN", "BORN", 'D', 0, true, false, nullptr},
                                  {"NAMEBORN", "NAME+DTOS(BORN)", 'C', 28, false, false, nullptr}};
    return acc_create(name.c_str(), fields, FIELDS, tags, 4, 0x02) == 0;
}

// Patches: a file (table, memo, index), an offset within it, a byte, or
// now and then a cut of the file at that offset.
void
damage(Input& in, const std::string files[3])
{
    int32_t patches = in.byte() % (PATCHES_AT_MOST + 1);
    std::vector<uint8_t> bytes;
    for (int32_t p = 0; p < patches; ++p) {
        uint8_t which = in.byte();
        uint16_t offset = in.u16();
        uint8_t value = in.byte();
        const std::string& path = files[which % 3];
        bytes = fuzz::read_bytes(path);
        if (bytes.empty())
            continue;
        size_t at = offset % bytes.size();
        if (std::getenv("XDB_FUZZ_VERBOSE"))
            std::fprintf(stderr, "patch file %d at %zu of %zu: %02x -> %02x%s\n", which % 3, at, bytes.size(), bytes[at],
                         value, which >= 0xF8 ? " (cut)" : "");
        if (which >= 0xF8)
            bytes.resize(at);
        else
            bytes[at] = value;
        if (!fuzz::write_bytes(path, bytes.data(), bytes.size()))
            fuzz::fail("access", "a damaged file cannot be written");
    }
}

// A search value for tag `tag` of the table's key types.
struct SearchValue {
    std::string text;
    AccessKey key{};
};

void
search_value(Input& in, char key_type, SearchValue& value)
{
    uint8_t b = in.byte();
    value.key = {};
    switch (key_type) {
    case 'N':
        value.text = std::to_string(static_cast<int8_t>(b)) + (b & 1 ? ".5" : "");
        value.key.kind = ACCESS_VALUE_NUMBER;
        value.key.decimal = value.text.c_str();
        break;
    case 'D':
        value.key.kind = ACCESS_VALUE_DATE;
        value.key.year = 1900 + b % 120;
        value.key.month = 1 + b % 12;
        value.key.day = 1 + b % 31;
        break;
    default:
        value.text.assign(b % 30, static_cast<char>('A' + in.byte() % 3));
        value.key.kind = ACCESS_VALUE_TEXT;
        value.key.bytes = reinterpret_cast<const uint8_t*>(value.text.data());
        value.key.length = static_cast<uint32_t>(value.text.size());
        break;
    }
}

void
read_everything(Input& in, const AccessTable& table)
{
    AccessHeader header{};
    AccessMemoFacts facts{};
    AccessField field{};
    (void)acc_header(&table, &header);
    (void)acc_memo_facts(&table, &facts);
    for (int32_t f = 0; f <= header.field_count; ++f)
        (void)acc_field(&table, f, &field);
    AccessRecord record{};
    uint32_t count = header.record_count < 200 ? header.record_count : 200;
    for (uint32_t r = 0; r <= count + 1; ++r)
        (void)acc_read(&table, r, &record);
    for (int32_t t = 0; t <= table.tag_count; ++t) {
        AccessTag tag{};
        AccessTagEntry entry{};
        uint32_t keys = 0;
        char text[200];
        (void)acc_tag(&table, t, &tag);
        (void)acc_tag_entry(&table, t, &entry);
        (void)acc_tag_key_count(&table, t, &keys);
        (void)acc_tag_verify(&table, t, ACCESS_CHECK_TOLERANT, text, sizeof text);
        (void)acc_tag_verify(&table, t, ACCESS_CHECK_STRICT, text, sizeof text);
        for (int32_t step : {ACCESS_FIRST, ACCESS_LAST}) {
            if (acc_walk(&table, t, step, &record) != 0)
                continue;
            int32_t onward = step == ACCESS_FIRST ? ACCESS_NEXT : ACCESS_PREVIOUS;
            for (int32_t n = 0; n < WALK_AT_MOST && acc_walk(&table, t, onward, &record) == 0; ++n) {
            }
        }
        SearchValue values[2];
        search_value(in, tag.key_type, values[0]);
        search_value(in, 'D', values[1]);
        AccessKey keys_given[2] = {values[0].key, values[1].key};
        int32_t mode = 1 + in.byte() % 6;
        (void)acc_search(&table, t, &values[0].key, mode, &record);
        AccessKeyPart parts[4];
        int32_t part_count = 0;
        (void)acc_tag_parts(&table, t, parts, 4, &part_count);
        AccessSearchKey search{};
        if (acc_search_key(&table, t, keys_given, 1 + in.byte() % 2, mode, &search) >= 0 &&
            acc_search_find(&table, &search, &record) == 0) {
            for (int32_t n = 0; n < WALK_AT_MOST && acc_search_step(&table, &search, ACCESS_NEXT, &record) == 0; ++n) {
            }
        }
    }
    acc_record_free(&record);
}

// The faults the strict check finds, -1 when it cannot tell.
int32_t
faults_of(const std::string& name)
{
    AccessCheck check{};
    if (acc_check(name.c_str(), ACCESS_CHECK_STRICT, &check) < 0)
        return -1;
    // A part that could not be checked may hide a fault: such a table is
    // not known to be clean.
    int32_t faults = check.not_checked > 0 ? -1 : check.faults;
    if (faults > 0 && std::getenv("XDB_FUZZ_VERBOSE"))
        for (int32_t i = 0; i < check.count; ++i)
            std::fprintf(stderr, "finding %d: %d %d %s %s\n", i, check.findings[i].subject, check.findings[i].outcome,
                         check.findings[i].name, check.findings[i].text);
    acc_check_free(&check);
    return faults;
}

// False when a write left a tag unsound that was sound when the table
// opened.
bool
sound_tags_hold(const AccessTable& table, const bool* sound, int32_t step)
{
    for (int32_t t = 0; t < table.tag_count; ++t) {
        char text[200] = {};
        if (sound[t] && acc_tag_verify(&table, t, ACCESS_CHECK_STRICT, text, sizeof text) != 0) {
            std::fprintf(stderr, "step %d: tag %d: %s\n", step, t, text);
            return false;
        }
    }
    return true;
}

// The writes the input decides; false when one left a sound tag unsound.
bool
write_steps(Input& in, AccessTable& table)
{
    bool sound[ACCESS_MAX_TAGS] = {};
    for (int32_t t = 0; t < table.tag_count; ++t)
        sound[t] = acc_tag_verify(&table, t, ACCESS_CHECK_STRICT, nullptr, 0) == 0;
    if (std::getenv("XDB_FUZZ_VERBOSE"))
        for (int32_t t = 0; t < table.tag_count; ++t) {
            AccessTag tag{};
            (void)acc_tag(&table, t, &tag);
            std::fprintf(stderr, "tag %d %s: %s\n", t, tag.name, sound[t] ? "sound" : "unsound");
        }
    Values values;
    AccessRecord record{};
    int32_t steps = std::getenv("XDB_FUZZ_STEPS") ? std::atoi(std::getenv("XDB_FUZZ_STEPS")) : STEPS_AT_MOST;
    for (int32_t n = 0; n < steps && !in.empty(); ++n) {
        AccessHeader header{};
        (void)acc_header(&table, &header);
        uint8_t operation = in.byte() % 6;
        uint32_t number = header.record_count > 0 ? 1 + in.byte() % (header.record_count + 1) : 1;
        uint32_t appended = 0;
        int32_t at_fault = 0;
        Status status = 0;
        switch (operation) {
        case 0:
        case 1:
            values.from(in);
            status = acc_append(&table, values.inputs, FIELDS, &appended, &at_fault);
            break;
        case 2:
            values.from(in);
            status = acc_rewrite(&table, number, values.inputs, FIELDS, &at_fault);
            break;
        case 3:
            status = acc_delete(&table, number);
            break;
        case 4:
            status = acc_undelete(&table, number);
            break;
        case 5:
            (void)acc_read(&table, number, &record);
            if (table.tag_count > 0)
                (void)acc_walk(&table, in.byte() % table.tag_count, ACCESS_NEXT, &record);
            continue;
        }
        if (std::getenv("XDB_FUZZ_VERBOSE"))
            std::fprintf(stderr, "step %d: operation %d on record %u: %d\n", n, operation,
                         operation < 2 ? appended : number, status);
        if (!sound_tags_hold(table, sound, n)) {
            acc_record_free(&record);
            return false;
        }
        if (std::getenv("XDB_FUZZ_VERBOSE")) {
            AccessMemoFacts facts{};
            (void)acc_memo_facts(&table, &facts);
            std::fprintf(stderr, "step %d: operation %d record %u (count %u): %d; next free %u blocks %u\n", n,
                         operation, operation < 2 ? appended : number, header.record_count, status, facts.next_free,
                         facts.block_count);
        }
    }
    acc_record_free(&record);
    return true;
}

// A table of fields and tags the input chooses among names, types and
// expressions that are partly wrong.
void
create_chosen(Input& in, const std::string& name)
{
    static const char* const FIELD_NAMES[] = {"A", "B", "NAME", "", "A_VERY_LONG_NAME", "9X"};
    static const char TYPES[] = {'C', 'N', 'F', 'D', 'L', 'M', 'B', 'X'};
    static const char* const EXPRESSIONS[] = {"A", "B", "A+B", "UPPER(NAME)", "STR(B,5)", "DTOS(A)", "A+", ""};
    AccessFieldSpec fields[6];
    int32_t field_count = 1 + in.byte() % 6;
    for (int32_t f = 0; f < field_count; ++f)
        fields[f] = {FIELD_NAMES[in.byte() % 6], TYPES[in.byte() % 8], static_cast<int32_t>(in.byte()) - 8,
                     in.byte() % 4};
    AccessTagSpec tags[3];
    int32_t tag_count = in.byte() % 4;
    for (int32_t t = 0; t < tag_count; ++t)
        tags[t] = {FIELD_NAMES[in.byte() % 6], EXPRESSIONS[in.byte() % 8], TYPES[in.byte() % 4],
                   static_cast<int32_t>(in.byte() % 110), (in.byte() & 1) != 0, false, nullptr};
    if (acc_create(name.c_str(), fields, field_count, tags, tag_count, 0) == 0 && faults_of(name) != 0)
        fuzz::fail("access", "a table as created does not check clean");
}

void
save_files(const std::string files[3], const char* folder)
{
    const char* save = std::getenv("XDB_FUZZ_SAVE");
    if (save == nullptr)
        return;
    std::string into = std::string(save) + folder;
    std::error_code ignored;
    std::filesystem::create_directories(into, ignored);
    for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes = fuzz::read_bytes(files[i]);
        std::string leaf = files[i].substr(files[i].find_last_of('/') + 1);
        if (std::FILE* f = std::fopen((into + "/" + leaf).c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The engine starts once, the table is created once, and each input
    // starts from a copy of its files.
    static const std::string name = fuzz::memory_file("ACC.dbf");
    static const std::string files[3] = {name, fuzz::memory_file("ACC.dbt"), fuzz::memory_file("ACC.mdx")};
    static fuzz::Snapshot fresh;
    static bool started = false;
    if (!started) {
        fuzz::use_memory_files();
        if (acc_start(2000) < 0)
            fuzz::fail("access", "the engine does not start");
        if (!create_base(name))
            fuzz::fail("access", "the table cannot be created");
        fresh = fuzz::take_snapshot({files[0], files[1], files[2]});
        started = true;
    }
    fuzz::restore(fresh);
    Input in(data, size);
    AccessTable table{};
    if (acc_open(&table, name.c_str(), ACCESS_EXCLUSIVE, 0) < 0)
        fuzz::fail("access", "the new table does not open");
    Values values;
    int32_t records = in.byte() % (RECORDS_AT_MOST + 1);
    for (int32_t r = 0; r < records; ++r) {
        values.from(in);
        uint32_t number = 0;
        int32_t at_fault = 0;
        (void)acc_append(&table, values.inputs, FIELDS, &number, &at_fault);
    }
    if (acc_close(&table) < 0)
        fuzz::fail("access", "the new table does not close");

    damage(in, files);
    // XDB_FUZZ_SAVE=folder keeps the damaged files there, for a look, and the
    // files as the writes leave them in its folder "after".
    save_files(files, "");
    // The damaged table is opened as the tool and the Python package open
    // it: with the index file beside it even when header byte 28 (which the
    // damage may clear) does not name it, the file the checker checks.
    if (acc_open(&table, name.c_str(), ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE | ACCESS_TOLERATE_DAMAGE, 0) >= 0) {
        read_everything(in, table);
        if (acc_close(&table) < 0)
            fuzz::fail("access", "a read-only table does not close");
    }
    int32_t faults_before = faults_of(name);
    if (acc_open(&table, name.c_str(), ACCESS_EXCLUSIVE | ACCESS_INDEX_BESIDE, 0) >= 0) {
        bool held = write_steps(in, table);
        Status closed = acc_close(&table);
        save_files(files, "/after");
        if (!held)
            fuzz::fail("access", "a write left a sound tag unsound");
        if (std::getenv("XDB_FUZZ_VERBOSE"))
            std::fprintf(stderr, "faults before %d, close %d\n", faults_before, closed);
        if (faults_before == 0 && (closed < 0 || faults_of(name) != 0))
            fuzz::fail("access", "a table that checked clean does not after the writes");
    }
    fuzz::expect_no_leaks("access");
    create_chosen(in, fuzz::memory_file("NEW.dbf"));
    fuzz::expect_no_leaks("access");
    return 0;
}
