// xdb pack: a new table of the live records with a fresh memo file and
// rebuilt tags, made beside the old files in a folder of its own, checked,
// and only then moved over the old files.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"
#include "tool.h"

namespace xdbtool {

namespace fs = std::filesystem;

namespace {

// The version of a table whose memo file has the terminated layout; the
// driver opens the memo file of such a table in that layout.
constexpr uint8_t VERSION_TERMINATED_MEMO = 0x83;

// Removes the work folder unless the files have been moved out of it.
struct WorkFolder {
    std::string path;
    ~WorkFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

uint8_t*
work_record(int32_t table_handle)
{
    TableInfo info{};
    Status status = dbf_table_info(table_handle, &info);
    if (status < 0)
        fail_status("xdb", status);
    return info.work_record;
}

const FieldDesc&
field_desc(int32_t table_handle, size_t position)
{
    if (dbf_select(table_handle) < 0 || position >= static_cast<size_t>(CurrentTable->field_count))
        fail("xdb", "no field " + std::to_string(position));
    return CurrentTable->fields[position];
}

// The block number stored in a memo field of the work record (blanks: 0).
int32_t
stored_block(const uint8_t* record, const FieldDesc& field)
{
    int64_t block = 0;
    for (int32_t i = 0; i < field.length; ++i) {
        uint8_t c = record[field.offset + i];
        if (c >= '0' && c <= '9')
            block = std::min<int64_t>(block * 10 + (c - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(block);
}

void
read_raw(int32_t table_handle, int32_t number, bool* deleted)
{
    Status status = dbf_read_record(table_handle, nullptr, number);
    if (status < 0)
        fail("xdb", "record " + std::to_string(number) + ": " + status_text(status));
    if (deleted)
        *deleted = status == XDB_W_RECORD_DELETED;
}

// Puts a memo's bytes into field `position` of the new table's record being
// built: written as a new memo of the fresh memo file, or a blank field.
void
put_memo(Table& table, size_t position, const std::string& bytes)
{
    if (bytes.empty()) {
        table.blank_field(static_cast<int32_t>(position));
        return;
    }
    std::string length = std::to_string(bytes.size());
    // The exports take the bytes of a binary put with their count; the one
    // form they change is a value whose first byte is zero, so such a memo
    // goes through the memo writer directly.
    Status status;
    if (bytes[0] != '\0') {
        status = XDBPutFieldData(table.table_handle(), table.memo_handle(), bytes.data(), 'B',
                                 static_cast<int32_t>(position), nullptr, length.c_str());
    } else {
        int32_t block = 0;
        status = dbt_write_raw(table.memo_handle(), &block, bytes.data(), static_cast<int32_t>(bytes.size()),
                               DBT_WRITE_APPEND);
        if (status >= 0) {
            uint32_t value = static_cast<uint32_t>(block);
            status = dbf_put_field(table.table_handle(), static_cast<int32_t>(position), &value);
        }
    }
    if (status < 0)
        fail(table.memo_path(), "writing a memo: " + status_text(status));
}

bool
is_memo(uint8_t type)
{
    return type == 'M' || type == 'B' || type == 'G';
}

}  // namespace

int
run_pack(const std::string& table_path)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.code_page = 0;
    Table old(table_path, open_options);
    const std::vector<Field>& fields = old.fields();
    std::vector<FieldDef> definitions;
    bool memo_fields = false;
    for (const Field& field : fields) {
        definitions.push_back({field.name, field.type, field.length, field.decimals});
        memo_fields = memo_fields || is_memo(static_cast<uint8_t>(field.type));
    }
    std::vector<TagFacts> tags;
    IndexLayout layout;
    if (old.has_index()) {
        for (int32_t tag : old.open_all_tags())
            tags.push_back(tag_facts(tag));
        layout = read_index_layout(old.index_path());
    }

    // The new files: same base name, in a new folder beside the old ones.
    fs::path old_path(old.path());
    std::string folder_pattern =
        (old_path.has_parent_path() ? old_path.parent_path() : fs::path(".")).string() + "/.xdb-pack-XXXXXX";
    std::vector<char> pattern(folder_pattern.begin(), folder_pattern.end());
    pattern.push_back('\0');
    if (!mkdtemp(pattern.data()))
        fail(old.path(), "cannot make a work folder beside the table: " + std::string(std::strerror(errno)));
    WorkFolder work{pattern.data()};
    // The same base name, cut to the 8 characters that an index file's header
    // takes: the files are renamed to the old names at the end.
    std::string new_base = work.path + "/" + fs::path(base_name(old.path())).filename().string().substr(0, 8);
    std::string new_table = new_base + ".dbf";
    std::string new_memo = new_base + ".dbt";
    std::string new_index = new_base + ".mdx";

    // The new table keeps the old one's level: its version byte, and with it
    // the layout of its memo file.
    create_table(new_table, definitions, {}, memo_fields || old.has_memo(), 0);
    TableHeader header = table_header(old.table_handle());
    if (header.version == VERSION_TERMINATED_MEMO && fs::exists(new_memo))
        check(new_memo, dbt_create(new_memo.c_str(), 1, DBT_KIND_DEFAULT));
    {
        std::fstream file(new_table, std::ios::binary | std::ios::in | std::ios::out);
        // Carried over: the version, the production-index flag and the
        // language-driver byte.
        file.seekp(DBF_HDR_VERSION);
        file.put(static_cast<char>(header.version));
        file.seekp(DBF_HDR_PRODUCTION);
        file.put(static_cast<char>(header.production_index && old.has_index() ? 1 : 0));
        file.seekp(DBF_HDR_LANGUAGE_DRIVER);
        file.put(static_cast<char>(header.language_driver));
        if (!file)
            fail(new_table, "cannot write the header");
    }
    if (!tags.empty()) {
        // The new index file keeps the old one's page size, and every tag its
        // number and the bytes its writer stored beside the tree.
        check(new_index, mdx_create(new_index.c_str(), static_cast<int32_t>(layout.page_size / MDX_UNIT_SIZE),
                                    layout.production ? 0x200 : 0));
        int32_t index_handle = -1;
        check(new_index, mdx_open(&index_handle, new_index.c_str(), 0));
        for (const TagFacts& tag : tags) {
            uint32_t options = tag.created_type;
            if (tag.unique)
                options |= TAG_OPTION_UNIQUE;
            if (tag.descending)
                options |= TAG_OPTION_DESCENDING;
            Status status = mdx_tag_create(index_handle, tag.name.c_str(), options, tag.expression.c_str(),
                                           tag.key_length);
            if (status < 0) {
                (void)mdx_close(index_handle);
                fail(new_index, "tag " + tag.name + ": " + status_text(status));
            }
        }
        check(new_index, mdx_close(index_handle));
        apply_index_layout(new_index, layout);
    }

    // Copy the live records: their bytes as stored, each memo into the new
    // memo file, every key through the insert export.
    std::vector<int32_t> live;
    int32_t old_count = old.record_count();
    int32_t record_length = table_header(old.table_handle()).record_length;
    {
        Table fresh(new_table, open_options);
        std::vector<int32_t> new_tags = fresh.open_all_tags();
        for (int32_t number = 1; number <= old_count; ++number) {
            bool deleted = false;
            read_raw(old.table_handle(), number, &deleted);
            if (deleted)
                continue;
            std::memcpy(work_record(fresh.table_handle()), work_record(old.table_handle()),
                        static_cast<size_t>(record_length));
            for (size_t position = 0; position < fields.size(); ++position) {
                const FieldDesc& field = field_desc(old.table_handle(), position);
                if (!is_memo(field.type))
                    continue;
                int32_t block = stored_block(work_record(old.table_handle()), field);
                put_memo(fresh, position, block > 0 ? old.memo_bytes(block) : std::string());
            }
            int32_t new_number = 0;
            Status status = XDBInsertRecordAndTagsForVRN(fresh.table_handle(), nullptr, &new_number, 0,
                                                         new_tags.data(), static_cast<int32_t>(new_tags.size()));
            if (status < 0)
                fail(new_table, "record " + std::to_string(number) + ": " + status_text(status));
            live.push_back(number);
        }
        fresh.close();
    }

    // Check the new files before they replace the old ones: the same live
    // records byte for byte, the same memos, every tag sound and complete.
    {
        Table fresh(new_table, open_options);
        if (fresh.record_count() != static_cast<int32_t>(live.size()))
            fail(new_table, "the packed table holds " + std::to_string(fresh.record_count()) + " records, not " +
                                std::to_string(live.size()) + "; the old files are kept");
        std::vector<uint8_t> old_bytes(static_cast<size_t>(record_length));
        for (size_t i = 0; i < live.size(); ++i) {
            read_raw(old.table_handle(), live[i], nullptr);
            std::memcpy(old_bytes.data(), work_record(old.table_handle()), old_bytes.size());
            read_raw(fresh.table_handle(), static_cast<int32_t>(i + 1), nullptr);
            const uint8_t* new_bytes = work_record(fresh.table_handle());
            for (size_t position = 0; position < fields.size(); ++position) {
                const FieldDesc& field = field_desc(old.table_handle(), position);
                const uint8_t* a = old_bytes.data() + field.offset;
                const uint8_t* b = new_bytes + field.offset;
                bool same;
                if (is_memo(field.type))
                    same = old.memo_bytes(stored_block(old_bytes.data(), field)) ==
                           fresh.memo_bytes(stored_block(new_bytes, field));
                else
                    same = std::memcmp(a, b, static_cast<size_t>(field.length)) == 0;
                if (!same)
                    fail(new_table, "record " + std::to_string(i + 1) + " field " + field.name +
                                        " differs from record " + std::to_string(live[i]) +
                                        " of the old table; the old files are kept");
            }
        }
        for (int32_t tag : fresh.open_all_tags()) {
            TagCheck result = check_tag(fresh, tag, true);
            if (!result.faults.empty())
                fail(new_index, "tag " + tag_facts(tag).name + ": " + result.faults.front() +
                                    "; the old files are kept");
        }
        fresh.close();
    }

    std::string old_table_path = old.path();
    std::string old_memo_path = old.has_memo() ? old.memo_path() : base_name(old_table_path) + ".dbt";
    std::string old_index_path = old.has_index() ? old.index_path() : std::string();
    old.close();

    // Replace: each old file moves into the work folder, then its new one
    // takes its place; a failed rename puts back what moved so far.
    std::vector<std::pair<std::string, std::string>> moves;  // new file, its place
    if (fs::exists(new_memo))
        moves.push_back({new_memo, old_memo_path});
    if (!old_index_path.empty())
        moves.push_back({new_index, old_index_path});
    moves.push_back({new_table, old_table_path});
    std::vector<std::pair<std::string, std::string>> done;  // place, its backup
    std::error_code error;
    for (size_t i = 0; i < moves.size() && !error; ++i) {
        std::string backup = work.path + "/old-" + std::to_string(i);
        bool existed = fs::exists(moves[i].second);
        if (existed)
            fs::rename(moves[i].second, backup, error);
        if (!error)
            fs::rename(moves[i].first, moves[i].second, error);
        if (!error)
            done.push_back({moves[i].second, existed ? backup : std::string()});
        else if (existed) {
            std::error_code restore;
            fs::rename(backup, moves[i].second, restore);
        }
    }
    if (error) {
        std::error_code ignored;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->second.empty())
                fs::remove(it->first, ignored);
            else
                fs::rename(it->second, it->first, ignored);
        }
        fail(old_table_path, "replacing the old files: " + error.message() + "; the old files are kept");
    }

    std::printf("packed %s: %zu of %d records kept, %d deleted records removed", old_table_path.c_str(), live.size(),
                old_count, old_count - static_cast<int32_t>(live.size()));
    if (memo_fields)
        std::printf(", memo file rewritten");
    if (!tags.empty())
        std::printf(", %zu tags rebuilt and checked", tags.size());
    std::printf("\n");
    return 0;
}

}  // namespace xdbtool
