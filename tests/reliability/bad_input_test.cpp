// Damaged and hostile files at open: one case for every refusal that the
// open paths of tables, memo files, index files and tags can give. Each
// refusal must give its status, take no handle slot, leave the handle at -1
// and keep no descriptor of the file open (an exclusive open of the same
// file succeeds afterwards).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/mdx_support.h"
#include "memo/memo_helpers.h"
#include "table/table_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mutate = std::function<void(Bytes&)>;

// A valid table of three fields (C 10, N 8.2, M 10) and one record;
// record length 29, header length 129.
Bytes
good_table()
{
    // The record is the deletion flag plus the three fields, 1 + 10 + 8 + 10 = 29 bytes, and the
    // header is 32 + 3 x 32 + 1 = 129. The literals must keep these widths, since the cases below
    // patch fixed offsets and rely on both lengths.
    return tabletest::raw_table({{"NAME", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2}, {"NOTES", 'M', 10, 0}},
                                {std::string(" ") + "ALICE     " + "   12.50" + "         1"}, 0x8B);
}

// A counted memo file of 512-byte blocks holding one memo in block 1.
Bytes
good_counted_memo()
{
    Bytes file = memotest::counted_header(512, 2);
    memotest::append_counted(file, 512, memotest::bytes_of("hello"));
    return file;
}

// Overwrites two bytes, low byte first: put16(b, 8, 131) stores 0x83 0x00. An image that ends
// before at + 2 grows to that length, with any gap filled with zeros.
void
put16(Bytes& b, size_t at, uint16_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    put_u16le(b.data() + at, v);
}

// The four-byte counterpart of put16, with the same growth past the end.
void
put32(Bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    put_u32le(b.data() + at, v);
}

// True when nothing in this process holds the file open: an exclusive open
// is refused while another descriptor of ours still holds it.
bool
file_released(const std::string& path)
{
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    // The probe's own file_open and file_close may change LastStatus, so the caller's value is put
    // back before returning.
    Status saved = LastStatus;
    LastStatus = 0;
    bool released = file_open(&file, path.c_str(), 0, &flags) >= 0;
    if (released)
        (void)file_close(file);
    LastStatus = saved;
    return released;
}

// The directory is a member of the fixture, so it is made anew for each test, and names such as
// "t.dbf" in one test do not meet the files of another.
class BadInput : public xdbtest::EngineFixture {
protected:
    xdbtest::TempDir dir;
};

// What an open under test is given: the file image (absent: no file), the
// name to pass (the written file's when null) and the switches.
struct FileCase {
    const char* name;
    Mutate mutate;       // applied to the kind's valid image; null: no file
    const char* path;    // null: the written file
    // Passed to the opener unchanged. Its meaning depends on the kind of file: the cases use it
    // for the lock scheme of a table and for the kind of a memo file.
    uint32_t switches;
    // Checked against both the returned status and LastStatus.
    Status expect;
};

using Opener = std::function<Status(int32_t*, const char*, uint32_t)>;

// Writes a damaged copy of `valid` for each case, calls `open` on it and checks the effects of a
// refusal. Damage never carries over, because each case starts from a fresh copy and from a
// removed file. `open` must store its handle through the first argument.
void
run_file_cases(const xdbtest::TempDir& dir, const char* file_name, const Bytes& valid, const Opener& open,
               const std::vector<FileCase>& cases)
{
    const std::string path = dir.file(file_name);
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, so that a case with a null `mutate` runs without a
        // file under this name.
        std::remove(path.c_str());
        if (c.mutate) {
            Bytes image = valid;
            c.mutate(image);
            xdbtest::write_file(path, image);
        }
        int16_t slots_before = Engine.slots_in_use;
        // A value other than -1, so that the check below proves the refused open stored -1 itself.
        int32_t handle = 77;
        // A path in the case replaces the written file's. The "empty name" case, for example,
        // writes a good image but passes "", so the name alone can cause the refusal.
        EXPECT_EQ(open(&handle, c.path ? c.path : path.c_str(), c.switches), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(Engine.slots_in_use, slots_before);
        // Without a written file the exclusive open in file_released would fail for want of a
        // file, and that would read as a leaked descriptor.
        if (c.mutate)
            EXPECT_TRUE(file_released(path));
    }
}

// Changes nothing but is not null, so the valid image is still written. Use it when the fault lies
// in the name or the switches, and nullptr when no file may exist.
const Mutate keep = [](Bytes&) {};

TEST_F(BadInput, TableOpenRefusals)
{
    // The valid image opens, so every refusal below comes from its damage.
    Bytes valid = good_table();
    std::string good_path = dir.file("good.dbf");
    xdbtest::write_file(good_path, valid);
    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, good_path.c_str(), 2, nullptr), 0);
    ASSERT_EQ(dbf_close(handle), 0);

    const std::string missing = dir.file("none.dbf");
    // Offsets used here: version at 0, month at 2, day at 3, header length at 8, record length at
    // 10, the first field descriptor at 32 with its type at +11. Values are picked to trip one
    // check. A header of 32 x 40 + 1 = 1281 is well formed but longer than the file; 0x8001 is 32
    // x 1024 + 1, again well formed, but negative as a signed 16-bit number. A record length of 30
    // is one more than 29, while 12 ends inside AMOUNT, which runs to byte 19.
    const std::vector<FileCase> cases = {
        {"empty name", keep, "", 2, XDB_E_INVALID_FILENAME},
        {"missing file", nullptr, missing.c_str(), 2, XDB_E_OPEN},
        {"lock scheme 10", keep, nullptr, 10, XDB_E_INVALID_COMMAND},
        {"version 0x30", [](Bytes& b) { b[0] = 0x30; }, nullptr, 2, XDB_E_DBF_VERSION},
        {"file shorter than the header", [](Bytes& b) { b.resize(20); }, nullptr, 2, XDB_E_HEADER_LENGTH},
        {"header length 32 x 4 + 3", [](Bytes& b) { put16(b, 8, 131); }, nullptr, 2, XDB_E_HEADER_LENGTH},
        {"header length 32", [](Bytes& b) { put16(b, 8, 32); }, nullptr, 2, XDB_E_HEADER_LENGTH},
        {"header length negative", [](Bytes& b) { put16(b, 8, 0x8001); }, nullptr, 2, XDB_E_HEADER_LENGTH},
        {"header length beyond the file", [](Bytes& b) { put16(b, 8, 32 * 40 + 1); }, nullptr, 2,
         XDB_E_HEADER_LENGTH},
        {"month 13", [](Bytes& b) { b[2] = 13; }, nullptr, 2, XDB_E_CHANGE_DATE},
        {"day 0", [](Bytes& b) { b[3] = 0; }, nullptr, 2, XDB_E_CHANGE_DATE},
        {"no descriptor before the terminator",
         [](Bytes& b) {
             // A length of 64 has room for one descriptor and gets past the length checks. The
             // terminator placed at 32, where that descriptor would begin, then leaves a field
             // count of zero.
             put16(b, 8, 64);
             b[32] = 0x0D;
         },
         nullptr, 2, XDB_E_FIELD_COUNT},
        {"field name of 11 characters", [](Bytes& b) { std::memcpy(&b[32], "ABCDEFGHIJK", 11); }, nullptr, 2,
         XDB_E_FIELD_NAME},
        {"field type X", [](Bytes& b) { b[32 + 11] = 'X'; }, nullptr, 2, XDB_E_FIELD_TYPE},
        {"field type 0", [](Bytes& b) { b[32 + 11] = 0; }, nullptr, 2, XDB_E_FIELD_TYPE},
        {"memo field under scheme 4 without version 0xF5", keep, nullptr, 4, XDB_E_DBF_VERSION},
        {"record length one above the fields", [](Bytes& b) { put16(b, 10, 30); }, nullptr, 2,
         XDB_E_RECORD_LENGTH},
        {"fields running past the record", [](Bytes& b) { put16(b, 10, 12); }, nullptr, 2,
         XDB_E_RECORD_LENGTH},
        {"record length 0", [](Bytes& b) { put16(b, 10, 0); }, nullptr, 2, XDB_E_RECORD_LENGTH},
        {"record length negative", [](Bytes& b) { put16(b, 10, 0xFFF0); }, nullptr, 2, XDB_E_RECORD_LENGTH},
    };
    // The lambda supplies the fourth argument of dbf_open, which an Opener has no place for.
    // dbt_open and mdx_open fit the type as they are.
    run_file_cases(dir, "t.dbf", valid,
                   [](int32_t* h, const char* name, uint32_t switches) { return dbf_open(h, name, switches, nullptr); },
                   cases);

    // A null name must still set the handle to -1. With a null handle pointer there is nowhere to
    // store it, so the status alone is checked.
    handle = 77;
    EXPECT_EQ(dbf_open(&handle, nullptr, 2, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(dbf_open(nullptr, good_path.c_str(), 2, nullptr), XDB_E_NULL_PARAMETER);
    // An absolute zero, unlike the before-and-after comparison in run_file_cases: the good table
    // was closed, so no slot may remain in use.
    EXPECT_EQ(Engine.slots_in_use, 0);
}

TEST_F(BadInput, MemoOpenRefusals)
{
    Bytes valid = good_counted_memo();
    std::string good_path = dir.file("good.dbt");
    xdbtest::write_file(good_path, valid);
    int32_t handle = -1;
    // Proves that the undamaged image opens as kind 2, so the refusals of its damaged copies come
    // from the damage.
    ASSERT_EQ(dbt_open(&handle, good_path.c_str(), 2), 0);
    ASSERT_EQ(dbt_close(handle), 0);

    const std::string missing = dir.file("none.dbt");
    // The block size is the 16-bit value at offset 20, so a file cut to 20 bytes ends just before
    // it. 32,768 sets the top bit of that value and would be negative if read as signed.
    run_file_cases(dir, "m.dbt", valid, dbt_open,
                   {
                       {"empty name", keep, "", 2, XDB_E_INVALID_FILENAME},
                       {"missing file", nullptr, missing.c_str(), 2, XDB_E_OPEN},
                       {"kind 4", keep, nullptr, 4, XDB_E_DBF_VERSION},
                       {"kind 9", keep, nullptr, 9, XDB_E_DBF_VERSION},
                       {"100 bytes as kind 1", [](Bytes& b) { b.resize(100); }, nullptr, 1, XDB_E_NOT_DBT},
                       {"20 bytes as kind 2", [](Bytes& b) { b.resize(20); }, nullptr, 2, XDB_E_NOT_DBT},
                       {"empty file as kind 2", [](Bytes& b) { b.clear(); }, nullptr, 2, XDB_E_NOT_DBT},
                       {"block size 0", [](Bytes& b) { put16(b, 20, 0); }, nullptr, 2, XDB_E_PAGE_SIZE},
                       {"block size 16,385", [](Bytes& b) { put16(b, 20, 16385); }, nullptr, 2, XDB_E_PAGE_SIZE},
                       {"block size 32,768", [](Bytes& b) { put16(b, 20, 32768); }, nullptr, 2, XDB_E_PAGE_SIZE},
                   });

    handle = 77;
    EXPECT_EQ(dbt_open(&handle, nullptr, 2), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(dbt_open(nullptr, good_path.c_str(), 2), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// An index of two tags: NAME (C 10 over NAME) and AMT (N over AMOUNT).
Bytes
good_index(const xdbtest::TempDir& dir)
{
    std::string path = dir.file("good.mdx");
    // The index is built on disk and read back as bytes, so tests can damage copies in memory.
    // They write those under another name and leave good.mdx alone.
    xdbtest::make_index(path, 1, {{"NAME", 'C', "NAME", 10}, {"AMT", 'N', "AMOUNT", 12}});
    return xdbtest::read_file(path);
}

TEST_F(BadInput, IndexOpenRefusals)
{
    Bytes valid = good_index(dir);
    const std::string missing = dir.file("none.mdx");
    // No such file is written, yet XDB_E_INVALID_FILENAME is expected, not XDB_E_OPEN: the length
    // must be refused before the missing file is noticed.
    const std::string too_long = dir.file(std::string(270, 'x') + ".mdx");
    // Offsets 20 and 22 hold the blocks per page and the page size in bytes, which must agree at
    // 512 bytes a block. The cases of 0 and 33 blocks leave the byte size as it was and still
    // expect XDB_E_PAGE_SIZE, so they also fix the order of the two checks.
    run_file_cases(dir, "i.mdx", valid, mdx_open,
                   {
                       {"empty name", keep, "", 0, XDB_E_INVALID_FILENAME},
                       {"name of 260 characters or more", nullptr, too_long.c_str(), 0, XDB_E_INVALID_FILENAME},
                       {"missing file", nullptr, missing.c_str(), 0, XDB_E_OPEN},
                       {"low byte 1 of the switches", keep, nullptr, 1, XDB_E_DBF_VERSION},
                       {"file shorter than the header", [](Bytes& b) { b.resize(40); }, nullptr, 0, XDB_E_READ},
                       {"version 3", [](Bytes& b) { b[0] = 3; }, nullptr, 0, XDB_E_DBF_VERSION},
                       {"month 0", [](Bytes& b) { b[2] = 0; }, nullptr, 0, XDB_E_CHANGE_DATE},
                       {"day 32", [](Bytes& b) { b[3] = 32; }, nullptr, 0, XDB_E_CHANGE_DATE},
                       {"0 blocks", [](Bytes& b) { put16(b, 20, 0); }, nullptr, 0, XDB_E_PAGE_SIZE},
                       {"33 blocks", [](Bytes& b) { put16(b, 20, 33); }, nullptr, 0, XDB_E_PAGE_SIZE},
                       {"page bytes not blocks x 512", [](Bytes& b) { put16(b, 22, 1024); }, nullptr, 0,
                        XDB_E_PAGE_OFFSET_ADDER},
                       {"47 tag-table entries", [](Bytes& b) { b[25] = 47; }, nullptr, 0, XDB_E_TAG_TABLE_ELEMENTS},
                       {"entry length 31", [](Bytes& b) { b[26] = 31; }, nullptr, 0, XDB_E_TAG_ELEMENT_LENGTH},
                       {"file length 3 units", [](Bytes& b) { put32(b, 32, 3); }, nullptr, 0, XDB_E_HEADER_LENGTH},
                       {"tag count 48", [](Bytes& b) { put16(b, 28, 48); }, nullptr, 0, XDB_E_TAG_COUNT},
                   });

    int32_t handle = 77;
    EXPECT_EQ(mdx_open(&handle, nullptr, 0), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(mdx_open(nullptr, missing.c_str(), 0), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// The damage here must leave the index itself able to open, because the refusal under test belongs
// to the tag open that follows. Besides the engine's slot count, the test inspects the index's own
// tag slots.
TEST_F(BadInput, TagOpenRefusals)
{
    const Bytes valid = good_index(dir);
    const uint32_t name_header = xdbtest::u32_at(valid, xdbtest::tag_entry(2) + MDX_TE_HEADER_PAGE);
    const uint32_t amount_header = xdbtest::u32_at(valid, xdbtest::tag_entry(1) + MDX_TE_HEADER_PAGE);
    // The cases patch entry 1 as AMT and entry 2 as NAME, the reverse of the order in which
    // good_index lists them. If that changed, they would damage the wrong tag, so the test stops
    // here.
    ASSERT_EQ(xdbtest::entry_name(valid, 1), "AMT");
    ASSERT_EQ(xdbtest::entry_name(valid, 2), "NAME");
    // The file length in 512-byte units, and so the first page number past the end of the file.
    const uint32_t file_units = xdbtest::u32_at(valid, 32);
    // Page numbers count 512-byte units whatever the page size, so a header at page 20 would start
    // at byte 10,240.
    const size_t name_at = static_cast<size_t>(name_header) * 512;
    const size_t amount_at = static_cast<size_t>(amount_header) * 512;

    // How the tag is asked for. TWICE opens NAME first and then asks for it again; BAD_INDEX
    // passes a handle one above the open index.
    enum By { BY_NAME, BY_NUMBER, TWICE, BAD_INDEX };
    struct Case {
        const char* name;
        Mutate mutate;
        By by;
        // Null with BY_NAME stands for the tag whose header lies later in the file, which is known
        // only at run time.
        const char* tag;     // BY_NAME, TWICE
        int32_t number;      // BY_NUMBER
        Status expect;
    };
    // Offsets within a tag header: root page at 0, key format at 8, key type at 9, key length at
    // 12, keys per page at 14, entry length at 18, expression from 24. The "already open" case
    // asks for "name" after NAME was opened, so it also needs a match that ignores case.
    const Case cases[] = {
        {"empty tag name", keep, BY_NAME, "", 0, XDB_E_TAG_NAME},
        {"tag name of 11 characters", keep, BY_NAME, "ABCDEFGHIJK", 0, XDB_E_TAG_NAME},
        {"tag name not in the table", keep, BY_NAME, "OTHER", 0, XDB_E_TAG_NAME},
        {"tag number 0", keep, BY_NUMBER, nullptr, 0, XDB_E_TAG_NAME},
        {"tag number above the count", keep, BY_NUMBER, nullptr, 3, XDB_E_TAG_NAME},
        {"tag already open", keep, TWICE, "name", 0, XDB_E_TAG_IN_USE},
        {"index handle of no index", keep, BAD_INDEX, "NAME", 0, XDB_E_INVALID_HANDLE},
        {"key length 0", [&](Bytes& b) { put16(b, name_at + 12, 0); }, BY_NAME, "NAME", 0, XDB_E_KEY_LENGTH},
        {"key length 101", [&](Bytes& b) { put16(b, name_at + 12, 101); }, BY_NAME, "NAME", 0, XDB_E_KEY_LENGTH},
        {"expression without its end", [&](Bytes& b) { std::memset(&b[name_at + 24], 'A', 224); }, BY_NAME, "NAME",
         0, XDB_E_BAD_KEY_EXPRESSION},
        {"root page 3", [&](Bytes& b) { put32(b, name_at, 3); }, BY_NAME, "NAME", 0, XDB_E_ROOT_PAGE},
        {"root page at the file length", [&](Bytes& b) { put32(b, name_at, file_units); }, BY_NAME, "NAME", 0,
         XDB_E_ROOT_PAGE},
        {"keys per page beyond the page", [&](Bytes& b) { put16(b, name_at + 14, 40000); }, BY_NAME, "NAME", 0,
         XDB_E_MAX_KEYS},
        {"key format 0x01", [&](Bytes& b) { b[name_at + 8] = 0x01; }, BY_NAME, "NAME", 0, XDB_E_KEY_FORMAT},
        {"key type X", [&](Bytes& b) { b[name_at + 9] = 'X'; }, BY_NAME, "NAME", 0, XDB_E_KEY_TYPE},
        {"numeric entry length not key length + 4", [&](Bytes& b) {
             b[amount_at + 18] = 20;
             // Keys per page is lowered along with the longer entry: 25 x 20 = 500 bytes fit even
             // a single 512-byte block. The entry length is then at fault, not the number of keys.
             put16(b, amount_at + 14, 25);
         }, BY_NAME, "AMT", 0,
         XDB_E_ITEM_LENGTH},
        {"character entry shorter than its key", [&](Bytes& b) { b[name_at + 18] = 12; }, BY_NAME, "NAME", 0,
         XDB_E_ITEM_LENGTH},
        // A tag-table entry must name a tag header inside the tree pages.
        {"tag header in the tag table",
         [&](Bytes& b) { put32(b, xdbtest::tag_entry(2) + MDX_TE_HEADER_PAGE, 2); }, BY_NAME, "NAME", 0,
         XDB_E_CORRUPTED},
        {"tag header beyond the file",
         [&](Bytes& b) { put32(b, xdbtest::tag_entry(1) + MDX_TE_HEADER_PAGE, file_units); }, BY_NUMBER, nullptr,
         1, XDB_E_CORRUPTED},
        {"tag header at 4 GB",
         [&](Bytes& b) { put32(b, xdbtest::tag_entry(1) + MDX_TE_HEADER_PAGE, 0xFFFFFFFFu); }, BY_NUMBER, nullptr,
         1, XDB_E_CORRUPTED},
        // The file ends inside the later tag header (open warns with 207).
        {"tag header cut short", [&](Bytes& b) { b.resize(std::max(name_at, amount_at) + 100); }, BY_NAME, nullptr,
         0, XDB_E_READ},
    };
    const std::string path = dir.file("i.mdx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = valid;
        c.mutate(image);
        xdbtest::write_file(path, image);
        // Without a name: the tag whose header comes later in the file.
        const char* tag_name = c.tag;
        // The "cut short" case keeps 100 bytes of the later header, and the earlier one stays
        // whole. Opening the later tag is therefore what runs into the end of the file.
        if (!tag_name && c.by == BY_NAME)
            tag_name = (name_header > amount_header) ? "NAME" : "AMT";

        int32_t index = -1;
        Status opened = mdx_open(&index, path.c_str(), 0);
        // Warnings are accepted because some damage, such as the shortened file, is already
        // noticed here. Any other status would mean the tag open is never reached.
        ASSERT_TRUE(opened == 0 || opened == XDB_W_FILE_LENGTH || opened == XDB_W_INDEX_BEHIND) << opened;
        // Taken after the index open but before the first tag open of TWICE. The later comparison
        // thus also expects that an open tag uses none of the engine's slots.
        int16_t slots_before = Engine.slots_in_use;
        int32_t first = -1;
        if (c.by == TWICE)
            ASSERT_EQ(mdx_tag_open_by_name(&first, index, "NAME"), 0);

        int32_t tag = 77;
        switch (c.by) {
        case BY_NAME:
        case TWICE: EXPECT_EQ(mdx_tag_open_by_name(&tag, index, tag_name), c.expect); break;
        case BY_NUMBER: EXPECT_EQ(mdx_tag_open_by_number(&tag, index, c.number), c.expect); break;
        case BAD_INDEX: EXPECT_EQ(mdx_tag_open_by_name(&tag, index + 1, tag_name), c.expect); break;
        }
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(tag, -1);
        EXPECT_EQ(Engine.slots_in_use, slots_before);
        // Makes this index the current one, so that CurrentIndex below refers to it.
        ASSERT_EQ(mdx_select(index), 0);
        // A refused open may leave no tag behind. In the TWICE case the slot of `first` must stay
        // filled, since the second request may not disturb the tag already open.
        for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot)
            EXPECT_EQ(CurrentIndex->tags[slot] != nullptr, c.by == TWICE && slot == tag_handle_slot(first))
                << "slot " << slot;
        // Closing must succeed after a refusal, and in the TWICE case with a tag still open. The
        // file must then be free for an exclusive open.
        EXPECT_EQ(mdx_close(index), 0);
        EXPECT_TRUE(file_released(path));
    }

    int32_t index = -1;
    // The undamaged image goes back under the same name, so a null argument is the one possible
    // cause of the refusals below.
    xdbtest::write_file(path, valid);
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    int32_t tag = 77;
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(tag, -1);
    EXPECT_EQ(mdx_tag_open_by_name(nullptr, index, "NAME"), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(mdx_tag_open_by_number(nullptr, index, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(mdx_close(index), 0);
}

}  // namespace
