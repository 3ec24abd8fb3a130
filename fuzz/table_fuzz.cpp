// Table target: the input is a .dbf file, opened once buffered and once in
// direct mode. Every record and every field is read, the date fields in
// every date format.
#include "fuzz_support.h"
#include "table/table.h"

static constexpr int32_t RECORDS_READ_AT_MOST = 512;

static void
read_table(const std::string& path, uint32_t switches)
{
    int32_t table = -1;
    if (dbf_open(&table, path.c_str(), switches, nullptr) < 0) {
        fuzz::expect_no_leaks("table open refused");
        return;
    }

    TableInfo info{};
    if (dbf_table_info(table, &info) < 0)
        fuzz::fail("table", "no table information for an open table");
    static FieldInfo fields[DBF_MAX_DESCRIPTORS];
    int32_t longest = 0;
    if (dbf_field_info(table, &longest, fields) < 0)
        fuzz::fail("table", "no field information for an open table");

    // Room for any field in engine form and for a packed record.
    static uint8_t value[70000];
    static uint8_t* packed = nullptr;
    if (!packed && mem_alloc(reinterpret_cast<void**>(&packed), 1u << 20) < 0)
        fuzz::fail("table", "no packed buffer");

    uint32_t count = 0;
    (void)dbf_record_count(table, &count);
    int32_t records = count > static_cast<uint32_t>(RECORDS_READ_AT_MOST) ? RECORDS_READ_AT_MOST
                                                                           : static_cast<int32_t>(count);
    for (int32_t r = 1; r <= records + 1; ++r) {
        if (dbf_read_record(table, packed, r) < 0)
            continue;
        // Every field once; the date format shapes only date fields, which
        // are read in every format.
        for (int32_t f = 0; f < info.field_count; ++f)
            (void)dbf_get_field(table, f, value);
        for (int32_t f = 0; f < info.field_count; ++f) {
            if ((fields[f].type & 0xFF) != 'D')
                continue;
            for (int32_t format = 1; format <= 19; ++format)
                if (format != 15 && eng_set_date_format(format) >= 0)
                    (void)dbf_get_field(table, f, value);
            (void)eng_set_date_format(15);
        }
    }
    (void)dbf_get_field(table, info.field_count, value);
    (void)dbf_get_field(table, -1, value);
    int32_t field = 0;
    (void)dbf_field_number(table, &field, "NAME");
    if (dbf_close(table) < 0)
        fuzz::fail("table", "a table that was only read did not close");
    fuzz::expect_no_leaks("table closed");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("t.dbf");
    if (!fuzz::write_bytes(path, data, size))
        return 0;
    read_table(path, 2);
    read_table(path, 2 | DBF_DIRECT);
    return 0;
}
