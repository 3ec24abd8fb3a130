// A small host for the driver tests: it builds the records that cross the
// library boundary, creates and opens tables through the exports and lays
// out a record buffer from a table's description, as an application would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdb.h"

namespace host {

// Starts and stops the driver around each test.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(XDBInitXbase(0), 0); }
    void TearDown() override { XDBTermXbase(0); }
};

struct Field {
    std::string name;
    char type;
    int32_t length;
    int32_t decimals;
};

struct Tag {
    std::string name;
    int32_t key_length;
    std::vector<std::string> fields;  // names of key fields, in key order
};

// The field and tag records of XDBCreateTableNIndex, kept alive together.
class CreateRecords {
public:
    CreateRecords(const std::vector<Field>& fields, const std::vector<Tag>& tags)
    {
        names_.reserve(fields.size());
        infos_.reserve(fields.size());
        for (const Field& f : fields) {
            names_.push_back(f.name);
            infos_.push_back(HostFieldInfo{nullptr, f.type, f.length, f.decimals});
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            infos_[i].name = names_[i].data();
            field_pointers_.push_back(&infos_[i]);
        }
        tag_fields_.resize(tags.size());
        tag_descs_.reserve(tags.size());
        for (size_t t = 0; t < tags.size(); ++t) {
            for (const std::string& key_field : tags[t].fields)
                for (size_t i = 0; i < fields.size(); ++i)
                    if (fields[i].name == key_field)
                        tag_fields_[t].push_back(&infos_[i]);
            tag_descs_.push_back(HostTagDesc{tags[t].name.c_str(), tags[t].key_length,
                                             static_cast<int32_t>(tag_fields_[t].size()), tag_fields_[t].data()});
        }
        for (HostTagDesc& d : tag_descs_)
            tag_pointers_.push_back(&d);
    }
    int32_t field_count() const { return static_cast<int32_t>(field_pointers_.size()); }
    HostFieldInfo* const* fields() const { return field_pointers_.data(); }
    int32_t tag_count() const { return static_cast<int32_t>(tag_pointers_.size()); }
    HostTagDesc* const* tags() const { return tag_pointers_.data(); }

private:
    std::vector<std::string> names_;
    std::vector<HostFieldInfo> infos_;
    std::vector<HostFieldInfo*> field_pointers_;
    std::vector<std::vector<HostFieldInfo*>> tag_fields_;
    std::vector<HostTagDesc> tag_descs_;
    std::vector<HostTagDesc*> tag_pointers_;
};

inline int32_t
create_table(const std::string& name, const std::vector<Field>& fields, const std::vector<Tag>& tags, bool memo,
             const char* index_name = nullptr)
{
    CreateRecords records(fields, tags);
    return XDBCreateTableNIndex(name.c_str(), records.field_count(), records.fields(), index_name,
                                records.tag_count(), records.tags(), memo ? 1 : 0);
}

struct Handles {
    int32_t table = -1;
    int32_t memo = -1;
    int32_t index = -1;
    int32_t tag = -1;
};

// Opens base.dbf with base.dbt (when memo) and base.mdx.
inline int32_t
open_table(const std::string& base, Handles& h, const char* tag_name = nullptr, int32_t tag_number = -1,
           bool memo = true)
{
    std::string table = base + ".dbf";
    std::string memo_name = base + ".dbt";
    return XDBOpenForWriteAndRead(table.c_str(), memo ? memo_name.c_str() : nullptr, nullptr, tag_name, &h.table,
                                  &h.memo, &h.index, &h.tag, tag_number, 0);
}

inline int32_t
close_table(const Handles& h)
{
    return XDBCloseDataFile(&h.table, &h.index, &h.memo, &h.tag, 0);
}

// A host record buffer laid out from the table's description: C fields take
// length + 1 bytes, D and M and B fields 4, L fields 2, numbers the width of
// their value type.
class Record {
public:
    Record(int32_t table, int16_t numeric_type = 7)
    {
        int32_t count = 0, sum = 0;
        HostFieldInfo** description = nullptr;
        status_ = XDBFetchDataFileInfo(&table, &count, &sum, &description, 0);
        if (status_ < 0)
            return;
        size_t offset = 0;
        for (int32_t i = 0; i < count; ++i) {
            const HostFieldInfo& info = *description[i];
            names_.push_back(info.name);
            types_.push_back(static_cast<char>(info.type));
            lengths_.push_back(info.length);
            HostFieldDesc d{};
            d.value_type = numeric_type;
            d.offset = static_cast<uint16_t>(offset);
            descs_.push_back(d);
            offset += slot_width(static_cast<char>(info.type), info.length, numeric_type);
        }
        XDBFreeSavedDataInfo(count, description, 0);
        for (size_t i = 0; i < descs_.size(); ++i) {
            descs_[i].name = names_[i].c_str();
            pointers_.push_back(&descs_[i]);
        }
        buffer_.assign(offset + 8, 0xEE);
        nulls_.assign(descs_.size(), -7);
    }

    static size_t slot_width(char type, int32_t length, int16_t numeric_type)
    {
        switch (type) {
        case 'C': case 'c': return static_cast<size_t>(length) + 1;
        case 'L': case 'l': return 2;
        case 'N': case 'n': case 'F': case 'f': case 'T': case 't':
            switch (numeric_type) {
            case 0: case 1: return 1;
            case 4: case 5: case 10: return 4;
            case 6: case 7: return 8;
            default: return 2;
            }
        default: return 4;
        }
    }

    int32_t status() const { return status_; }
    size_t size() const { return descs_.size(); }
    HostFieldDesc* const* fields() { return pointers_.data(); }
    HostFieldDesc& desc(size_t i) { return descs_[i]; }
    void* data() { return buffer_.data(); }
    int16_t* nulls() { return nulls_.data(); }
    int16_t null(size_t i) const { return nulls_[i]; }
    void clear() { std::fill(buffer_.begin(), buffer_.end(), 0xEE); std::fill(nulls_.begin(), nulls_.end(), -7); }
    char type(size_t i) const { return types_[i]; }
    const std::string& name(size_t i) const { return names_[i]; }
    const uint8_t* slot(size_t i) const { return buffer_.data() + descs_[i].offset; }

    std::string text(size_t i) const { return reinterpret_cast<const char*>(slot(i)); }
    template <class T>
    T get(size_t i) const
    {
        T v;
        std::memcpy(&v, slot(i), sizeof v);
        return v;
    }
    int32_t i32(size_t i) const { return get<int32_t>(i); }
    int16_t i16(size_t i) const { return get<int16_t>(i); }
    double f64(size_t i) const { return get<double>(i); }
    size_t index_of(const std::string& name) const
    {
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name)
                return i;
        ADD_FAILURE() << "no field " << name;
        return 0;
    }

    // Reads record n by number; returns the status, found in *found.
    int32_t read(int32_t table, int32_t n, int16_t* found)
    {
        return XDBReadRecordByRecnoOrKey(&table, 0, 0, 0, 0, 0, data(), fields(), nulls(), &n, found);
    }

private:
    int32_t status_ = 0;
    std::vector<std::string> names_;
    std::vector<char> types_;
    std::vector<int32_t> lengths_;
    std::vector<HostFieldDesc> descs_;
    std::vector<HostFieldDesc*> pointers_;
    std::vector<uint8_t> buffer_;
    std::vector<int16_t> nulls_;
};

// A key description of parts (value type, width, offset).
class Key {
public:
    struct Part {
        int16_t value_type;
        int32_t width;
        int32_t offset;
    };
    explicit Key(const std::vector<Part>& parts)
    {
        for (const Part& p : parts) {
            KeyPartDesc d{};
            d.value_type = p.value_type;
            d.width = p.width;
            d.offset = p.offset;
            parts_.push_back(d);
        }
        for (KeyPartDesc& d : parts_)
            pointers_.push_back(&d);
        desc_.part_count = static_cast<int32_t>(parts_.size());
        desc_.parts = pointers_.data();
    }
    const KeyDesc* desc() const { return &desc_; }

private:
    std::vector<KeyPartDesc> parts_;
    std::vector<KeyPartDesc*> pointers_;
    KeyDesc desc_{};
};

// Puts a value by field name.
inline int32_t
put(int32_t table, int32_t memo, const char* name, char type, const void* value, const char* length_text = nullptr)
{
    return XDBPutFieldData(table, memo, value, type, 0, name, length_text);
}
inline int32_t
put_text(int32_t table, int32_t memo, const char* name, char type, const std::string& value)
{
    return put(table, memo, name, type, value.c_str());
}
inline int32_t
put_number(int32_t table, const char* name, double value)
{
    return put(table, -1, name, 'N', &value);
}

}  // namespace host

namespace host {

// The table most tests share: five fields of the common types, a memo file
// and four tags.
inline const std::vector<Field>&
people_fields()
{
    static const std::vector<Field> fields = {
        {"NAME", 'C', 20, 0}, {"BORN", 'D', 8, 0}, {"SALARY", 'N', 10, 2}, {"ACTIVE", 'L', 1, 0},
        {"NOTES", 'M', 10, 0},
    };
    return fields;
}

inline const std::vector<Tag>&
people_tags()
{
    static const std::vector<Tag> tags = {
        {"NAME", 20, {"NAME"}},
        {"BORN", 8, {"BORN"}},
        {"SALARY", 10, {"SALARY"}},
        {"NAMEBORN", 28, {"NAME", "BORN"}},
    };
    return tags;
}

struct Person {
    std::string name;
    std::string born;  // yyyymmdd or blanks
    double salary;
    char active;
    std::string notes;
};

// Puts a person's fields into the work record.
inline int32_t
put_person(const Handles& h, const Person& p)
{
    int32_t status = put_text(h.table, h.memo, "NAME", 'C', p.name);
    if (status >= 0)
        status = put_text(h.table, h.memo, "BORN", 'D', p.born);
    if (status >= 0)
        status = put_number(h.table, "SALARY", p.salary);
    if (status >= 0)
        status = put(h.table, h.memo, "ACTIVE", 'L', &p.active);
    if (status >= 0)
        status = put_text(h.table, h.memo, "NOTES", 'M', p.notes);
    return status;
}

// Appends a person and adds its keys to every tag in `tags`.
inline int32_t
append_person(const Handles& h, const Person& p, const std::vector<int32_t>& tags, int32_t* record_number)
{
    int32_t status = put_person(h, p);
    if (status < 0)
        return status;
    return XDBInsertRecordAndTagsForVRN(h.table, nullptr, record_number, 0, tags.data(),
                                        static_cast<int32_t>(tags.size()));
}

// Opens every tag of an open people table by name, in people_tags() order.
inline std::vector<int32_t>
open_people_tags(const Handles& h)
{
    std::vector<int32_t> tags;
    for (const Tag& t : people_tags()) {
        int32_t handle = -1;
        EXPECT_EQ(XDBOpenTag(t.name.c_str(), h.index, &handle, -1), 0) << t.name;
        tags.push_back(handle);
    }
    return tags;
}

// Closes tags opened with open_people_tags.
inline void
close_tags(const std::vector<int32_t>& tags)
{
    for (int32_t t : tags)
        EXPECT_EQ(XDBCloseTag(t), 0);
}

}  // namespace host

namespace host {

// Writes a table file byte by byte: fields as given, each row the stored
// texts of its fields (padded with blanks to the field length) behind its
// deletion flag.
struct RawRow {
    bool deleted;
    std::vector<std::string> values;
};

inline std::vector<uint8_t>
raw_dbf(uint8_t version, const std::vector<Field>& fields, const std::vector<RawRow>& rows)
{
    size_t record_length = 1;
    for (const Field& f : fields)
        record_length += static_cast<size_t>(f.length);
    size_t header_length = 32 + 32 * fields.size() + 1;
    std::vector<uint8_t> out(header_length, 0);
    out[0] = version;
    out[1] = 124;  // 2024-06-15
    out[2] = 6;
    out[3] = 15;
    uint32_t count = static_cast<uint32_t>(rows.size());
    std::memcpy(&out[4], &count, 4);
    out[8] = static_cast<uint8_t>(header_length);
    out[9] = static_cast<uint8_t>(header_length >> 8);
    out[10] = static_cast<uint8_t>(record_length);
    out[11] = static_cast<uint8_t>(record_length >> 8);
    for (size_t i = 0; i < fields.size(); ++i) {
        uint8_t* d = &out[32 + 32 * i];
        std::memcpy(d, fields[i].name.c_str(), fields[i].name.size());
        d[11] = static_cast<uint8_t>(fields[i].type);
        d[16] = static_cast<uint8_t>(fields[i].length);
        d[17] = static_cast<uint8_t>(fields[i].decimals);
    }
    out[header_length - 1] = 0x0D;
    for (const RawRow& row : rows) {
        out.push_back(row.deleted ? '*' : ' ');
        for (size_t i = 0; i < fields.size(); ++i) {
            std::string v = i < row.values.size() ? row.values[i] : "";
            v.resize(static_cast<size_t>(fields[i].length), ' ');
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    out.push_back(0x1A);
    return out;
}

}  // namespace host

namespace host {

// Writes base.dbf from raw rows and gives it an index file without tags, so
// that it opens cleanly.
inline void
write_raw_table(const std::string& base, uint8_t version, const std::vector<Field>& fields,
                const std::vector<RawRow>& rows)
{
    std::string scratch = base + "_scratch";
    ASSERT_EQ(create_table(scratch, {{"X", 'C', 1, 0}}, {}, false, (base + ".mdx").c_str()), 0);
    std::vector<uint8_t> bytes = raw_dbf(version, fields, rows);
    std::FILE* f = std::fopen((base + ".dbf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace host

namespace host {

// Walks a tag in mode "A" from its first key and returns the record numbers
// in key order, and the keys of all but the first entry as the walk decodes
// them with one text part (the first call does not decode its key).
struct Walk {
    std::vector<int32_t> records;
    std::vector<std::string> keys;
    int32_t end_status = 0;
};

inline Walk
walk_tag(int32_t table, int32_t tag, size_t limit = SIZE_MAX)
{
    Walk w;
    Record r(table);
    Key key({{11, 100, 0}});
    std::vector<char> values(128, 0);
    for (int32_t first = 1;; first = 0) {
        int16_t key_found = -1, found = -1;
        int32_t n = 0;
        int32_t status = XDBReadOrSearchRecordByKey(&table, &tag, values.data(), 0, 'A', key.desc(), &key_found,
                                                    r.data(), r.fields(), r.nulls(), &n, &found, first);
        if (status != 0 || key_found != 1) {
            w.end_status = status;
            break;
        }
        w.records.push_back(n);
        if (!first)
            w.keys.push_back(values.data());
        if (w.records.size() > limit)
            break;
    }
    return w;
}

}  // namespace host
