// Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/:
// tables, memo files and index files made through the driver exports and
// the engine, and a few key expressions. Run it from the source folder
// after changing what the writers produce:
//
//   build/fuzz/make_seeds fuzz/corpus
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"
#include "xdb.h"

// Gives back the file's bytes, or an empty vector when the file cannot be opened, so a caller
// cannot tell a missing file from an empty one.
static std::vector<uint8_t>
read_all(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Replaces whatever the path held. It makes no folders: the folder in the path must exist or the
// open fails.
static bool
save(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the expression so that the file is closed even after a short write;
    // a failed close counts too, since buffered bytes may reach the file only then.
    return std::fclose(f) == 0 && ok;
}

// An empty source counts as a failure, so a file that was not made never becomes an empty seed.
static bool
copy_to(const std::string& from, const std::string& to)
{
    std::vector<uint8_t> bytes = read_all(from);
    return !bytes.empty() && save(to, bytes);
}

// A table of `records` people with memos and three tags, through the
// exports; key length `name_length` sets how many keys fill a page.
static bool
people(const std::string& base, int32_t records, int32_t name_length)
{
    // Writable arrays, because the descriptors take the names as plain char pointers, which a
    // string literal does not convert to.
    char name[] = "NAME", born[] = "BORN", salary[] = "SALARY", active[] = "ACTIVE", notes[] = "NOTES";
    HostFieldInfo fields[] = {{name, 'C', name_length, 0}, {born, 'D', 8, 0}, {salary, 'N', 10, 2},
                              {active, 'L', 1, 0}, {notes, 'M', 10, 0}};
    HostFieldInfo* list[] = {&fields[0], &fields[1], &fields[2], &fields[3], &fields[4]};
    HostFieldInfo* k_name[] = {&fields[0]};
    HostFieldInfo* k_born[] = {&fields[1]};
    HostFieldInfo* k_salary[] = {&fields[2]};
    // Each key length equals the width of its one field: name_length, 8 and 10.
    HostTagDesc tags[] = {{"NAME", name_length, 1, k_name}, {"BORN", 8, 1, k_born}, {"SALARY", 10, 1, k_salary}};
    HostTagDesc* tag_list[] = {&tags[0], &tags[1], &tags[2]};
    std::string table = base + ".dbf", memo = base + ".dbt";
    if (XDBCreateTableNIndex(table.c_str(), 5, list, nullptr, 3, tag_list, 1) < 0)
        return false;
    int32_t t = -1, m = -1, i = -1, tag = -1;
    if (XDBOpenForWriteAndRead(table.c_str(), memo.c_str(), nullptr, nullptr, &t, &m, &i, &tag, -1, 0) < 0)
        return false;
    int32_t handles[3];
    const char* names[] = {"NAME", "BORN", "SALARY"};
    for (int k = 0; k < 3; ++k)
        if (XDBOpenTag(names[k], i, &handles[k], -1) < 0)
            return false;
    for (int32_t r = 1; r <= records; ++r) {
        char text[64], date[9], memo_text[80];
        // Names repeat, which gives the NAME tag duplicate keys. With 60 records the modulus is
        // 31, so records 1 and 32 both get N007; with 12 it is 7 and every name is N000.
        std::snprintf(text, sizeof text, "N%03d", (r * 7) % (records / 2 + 1));
        // The day stays within 1 to 28, so the date exists in every month: record 60 gives
        // 19600105. Eight digits and the zero fill date exactly.
        std::snprintf(date, sizeof date, "%04d%02d%02d", 1950 + r % 50, 1 + r % 12, 1 + r % 28);
        std::snprintf(memo_text, sizeof memo_text, "memo %d\r\nsecond line", r);
        double money = r * 12.25;
        char yes = (r & 1) ? 'T' : 'F';
        int32_t number = 0;
        // The values are put before the insert that appends them, and the insert gets all three
        // tag handles. The first failing call ends the seed.
        if (XDBPutFieldData(t, m, text, 'C', 0, "NAME", nullptr) < 0 ||
            XDBPutFieldData(t, m, date, 'D', 0, "BORN", nullptr) < 0 ||
            XDBPutFieldData(t, m, &money, 'N', 0, "SALARY", nullptr) < 0 ||
            XDBPutFieldData(t, m, &yes, 'L', 0, "ACTIVE", nullptr) < 0 ||
            XDBPutFieldData(t, m, memo_text, 'M', 0, "NOTES", nullptr) < 0 ||
            XDBInsertRecordAndTagsForVRN(t, nullptr, &number, 0, handles, 3) < 0)
            return false;
    }
    // Deletes record 2 with only the NAME handle passed; a failure here does not fail the seed.
    int32_t deleted = 2;
    (void)XDBDeleteRecord(&t, &handles[0], nullptr, &deleted, 0);
    for (int32_t h : handles)
        (void)XDBCloseTag(h);
    // The files are copied after this function returns, so the close has to succeed for the seed
    // to count.
    return XDBCloseDataFile(&t, &i, &m, &tag, 0) >= 0;
}

// A terminated-layout memo file with memos of one, two and several blocks.
static bool
terminated_memos(const std::string& path)
{
    if (dbt_create(path.c_str(), 1, 1) < 0)
        return false;
    int32_t memo = -1;
    if (dbt_open(&memo, path.c_str(), 1) < 0)
        return false;
    std::string texts[] = {"short", std::string(600, 'a'), std::string(1500, 'b') + "\r\nend"};
    for (const std::string& text : texts) {
        // Back to 0 for each text, so no write is handed the block of the memo before it.
        int32_t block = 0;
        if (dbt_write_text(memo, &block, text.c_str(), 0) < 0)
            return false;
    }
    return dbt_close(memo) >= 0;
}

int
main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS-FOLDER\n");
        return 2;
    }
    std::string out = argv[1];
    // mkdtemp writes the folder's real name over the X's, so this must be an array and not a
    // pointer to a literal.
    char scratch[] = "/tmp/xdb-seeds-XXXXXX";
    if (!mkdtemp(scratch) || XDBInitXbase(0) < 0)
        return 1;
    std::string dir = scratch;
    bool ok = people(dir + "/small", 12, 20) && people(dir + "/deep", 60, 60) &&
              terminated_memos(dir + "/three.dbt");
    if (ok) {
        ok = copy_to(dir + "/small.dbf", out + "/table/small.dbf") &&
             copy_to(dir + "/deep.dbf", out + "/table/deep.dbf") &&
             copy_to(dir + "/small.dbt", out + "/memo/small.dbt") &&
             copy_to(dir + "/three.dbt", out + "/memo/three.dbt") &&
             copy_to(dir + "/small.mdx", out + "/index/small.mdx") &&
             copy_to(dir + "/deep.mdx", out + "/index/deep.mdx");
    }
    const char* expressions[] = {"NAME", "UPPER(NAME)+DTOS(BORN)", "STR(AMOUNT,10,2)", "SUBSTR(NAME,2,3)+LEFT(NAME,2)",
                                 "DTOC(BORN)", "VAL(NAME)", "RIGHT(TRIM(NAME),4)", "LOWER(LTRIM(NAME))",
                                 "STR(COUNT)+NAME", "RATE", "ACTIVE"};
    int n = 0;
    for (const char* e : expressions) {
        std::string text = e;
        // Saved without a terminating zero, as e1 to e11. After a failure the short circuit also
        // stops the numbering.
        ok = ok && save(out + "/expression/e" + std::to_string(++n), std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Operation sequences: appends only, then a mix of every operation.
    std::vector<uint8_t> appends, mixed;
    for (int i = 0; i < 40; ++i) {
        uint8_t a[] = {0, 0, 0, static_cast<uint8_t>(i * 5), static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3),
                       static_cast<uint8_t>(i), static_cast<uint8_t>(i & 3), 7};
        appends.insert(appends.end(), a, a + sizeof a);
    }
    // The mixed rows follow the append bytes, so that they meet a table that already has records.
    mixed = appends;
    for (int i = 0; i < 40; ++i) {
        // The first byte cycles through 1 to 7. The casts keep the low byte: at i = 24, i * 11 is
        // 264 and becomes 8.
        uint8_t a[] = {static_cast<uint8_t>(i % 7 + 1), static_cast<uint8_t>(i), static_cast<uint8_t>(i * 11),
                       static_cast<uint8_t>(i * 5), static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3), 1, 1, 3};
        mixed.insert(mixed.end(), a, a + sizeof a);
    }
    ok = ok && save(out + "/operations/appends", appends) && save(out + "/operations/mixed", mixed);
    // Shutdown and cleanup run whether or not the seeds were made.
    XDBTermXbase(0);
    for (const char* name : {"small.dbf", "small.dbt", "small.mdx", "deep.dbf", "deep.dbt", "deep.mdx", "three.dbt"})
        std::remove((dir + "/" + name).c_str());
    // A folder is removed only when empty, so any new scratch file must join the list above.
    std::remove(dir.c_str());
    if (!ok)
        std::fprintf(stderr, "make_seeds: a seed could not be made\n");
    return ok ? 0 : 1;
}
