// Shared helpers of the table tests: raw table images built byte by byte,
// and a fixture with a running engine and a temporary folder.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/date.h"
#include "support/test_support.h"
#include "table/table.h"

namespace tabletest {

struct RawField {
    std::string name;
    uint8_t type;
    uint8_t length;
    uint8_t decimals;
};

// A table file image: header, descriptors, 0x0D, the records as given (each
// must be one record length), and 0x1A.
inline std::vector<uint8_t>
raw_table(const std::vector<RawField>& fields, const std::vector<std::string>& records, uint8_t version = 0x03)
{
    int record_length = 1;
    for (const RawField& f : fields)
        record_length += (f.type == 'C' || f.type == 'c') ? f.length + 256 * f.decimals : f.length;
    size_t header_length = 32 + 32 * fields.size() + 1;
    std::vector<uint8_t> image(header_length, 0);
    image[0] = version;
    image[1] = 124;
    image[2] = 6;
    image[3] = 15;
    put_u32le(&image[4], static_cast<uint32_t>(records.size()));
    put_u16le(&image[8], static_cast<uint16_t>(header_length));
    put_u16le(&image[10], static_cast<uint16_t>(record_length));
    for (size_t i = 0; i < fields.size(); ++i) {
        uint8_t* d = &image[32 + 32 * i];
        std::memcpy(d, fields[i].name.data(), fields[i].name.size());
        d[11] = fields[i].type;
        d[16] = fields[i].length;
        d[17] = fields[i].decimals;
    }
    image[header_length - 1] = 0x0D;
    for (const std::string& r : records) {
        EXPECT_EQ(r.size(), static_cast<size_t>(record_length)) << r;
        image.insert(image.end(), r.begin(), r.end());
    }
    image.push_back(0x1A);
    return image;
}

inline FieldInfo
field(const char* name, int32_t type, int32_t length = 0, int32_t decimals = 0)
{
    FieldInfo info{};
    std::strncpy(info.name, name, sizeof info.name - 1);
    info.type = type;
    info.length = length;
    info.decimals = decimals;
    return info;
}

class TableTest : public xdbtest::EngineFixture {
protected:
    xdbtest::TempDir dir;

    std::string path(const std::string& name) const { return dir.file(name); }

    // Writes a raw image and opens it; returns the handle (-1 on failure).
    int32_t open_image(const std::vector<uint8_t>& image, uint32_t switches = 2, Status expect = 0,
                       const std::string& name = "t.dbf")
    {
        xdbtest::write_file(path(name), image);
        int32_t handle = -1;
        EXPECT_EQ(dbf_open(&handle, path(name).c_str(), switches, nullptr), expect);
        return handle;
    }

    // Creates a table with dbf_create and opens it.
    int32_t create_open(std::vector<FieldInfo> fields, uint32_t create_switches = 2, uint32_t open_switches = 2,
                        const std::string& name = "t.dbf")
    {
        EXPECT_EQ(dbf_create(path(name).c_str(), static_cast<int32_t>(fields.size()), fields.data(),
                             create_switches),
                  0);
        int32_t handle = -1;
        EXPECT_EQ(dbf_open(&handle, path(name).c_str(), open_switches, nullptr), 0);
        return handle;
    }

    TableFile* table(int32_t handle)
    {
        EXPECT_EQ(dbf_select(handle), 0);
        return CurrentTable;
    }
};

// Today's date as header bytes 1 to 3.
inline std::vector<uint8_t>
today_bytes()
{
    int32_t y = 0, m = 0, d = 0, w = 0;
    (void)date_today(&y, &m, &d, &w);
    return {static_cast<uint8_t>(y - 1900), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

}  // namespace tabletest
