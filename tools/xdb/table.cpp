// A table opened through the exports: its description, its records by number
// and in tag order, and its memos.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/core.h"
#include "tool.h"

namespace xdbtool {

namespace {

// Host value type 6: numbers arrive as 64-bit floating point times 100.
constexpr int16_t HOST_DOUBLE_X100 = 6;

constexpr int32_t MODE_WALK = 'A';

std::string
base64(std::string_view bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A number as JSON writes one: an optional minus, digits without a leading
// zero, and decimals after a point.
bool
plain_decimal(std::string_view text)
{
    size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digits || (text[digits] == '0' && i - digits > 1))
        return false;
    if (i < text.size() && text[i] == '.') {
        size_t decimals = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == decimals)
            return false;
    }
    return i == text.size();
}

}  // namespace

Table::Table(const std::string& path, const OpenOptions& options)
{
    std::optional<std::string> found = find_table(path);
    if (!found)
        fail(path, "no such table file");
    path_ = *found;

    std::optional<std::string> memo = find_companion(path_, ".dbt");
    std::optional<std::string> index = find_companion(path_, ".mdx");
    memo_path_ = memo.value_or("");
    index_path_ = index.value_or(base_name(path_) + ".mdx");
    int32_t status = XDBOpenForWriteAndRead(path_.c_str(), memo ? memo_path_.c_str() : nullptr,
                                            index_path_.c_str(), options.tag.empty() ? nullptr : options.tag.c_str(),
                                            &table_handle_, &memo_handle_, &index_handle_, &tag_handle_,
                                            -1, 0);
    if (table_handle_ >= 0)
        open_ = true;
    if (status < 0) {
        // The opens stop at the first failure; what opened before stays open.
        if (!open_)
            fail_status(path_, status);
        if (memo && memo_handle_ < 0) {
            if (!options.tolerate_damage)
                fail_status(memo_path_, status);
            memo_error_ = status;
        } else if (index_handle_ < 0) {
            if (index && options.tolerate_damage && !options.need_index)
                index_error_ = status;
            else if (index || options.need_index)
                fail_status(index_path_, status);
            else
                index_path_.clear();
        } else if (!options.tag.empty()) {
            fail(index_path_, "tag " + options.tag + ": " + status_text(status));
        }
        // The keyed and record reads refuse to run while an error is pending.
        eng_set_status(0);
    }
    if (options.need_index && index_handle_ < 0)
        fail(path_, "the table has no index file");
    transcoder_ = table_transcoder(path_, table_header(table_handle_).language_driver, options.encoding,
                                   options.code_page);
    describe();
}

Table::~Table()
{
    if (open_) {
        // Errors of a close in a failure path are not reported again.
        XDBCloseDataFile(&table_handle_, &index_handle_, &memo_handle_, &tag_handle_, 0);
    }
}

void
Table::close()
{
    if (!open_)
        return;
    open_ = false;
    check(path_, XDBCloseDataFile(&table_handle_, &index_handle_, &memo_handle_, &tag_handle_, 0));
}

int32_t
Table::release()
{
    if (!open_)
        return 0;
    open_ = false;
    int32_t status = XDBCloseDataFile(&table_handle_, &index_handle_, &memo_handle_, &tag_handle_, 0);
    eng_set_status(0);
    return status;
}

void
Table::describe()
{
    int32_t count = 0;
    int32_t length_sum = 0;
    HostFieldInfo** description = nullptr;
    check(path_, XDBFetchDataFileInfo(&table_handle_, &count, &length_sum, &description, 0));
    fields_.clear();
    size_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        Field field;
        field.name = description[i]->name ? description[i]->name : "";
        field.type = static_cast<char>(std::toupper(description[i]->type));
        if (field.type == 'T')
            field.type = 'N';
        field.length = description[i]->length;
        field.decimals = field_decimals(table_handle_, i);
        size_t width;
        switch (field.type) {
        case 'C': width = static_cast<size_t>(field.length) + 1; break;
        case 'D': case 'M': case 'B': width = 4; break;
        case 'N': case 'F': width = 8; field.value_type = HOST_DOUBLE_X100; break;
        case 'L': width = 2; break;
        default: width = 8;
        }
        offset = (offset + 7) & ~static_cast<size_t>(7);
        if (offset + width > 0xFFFF) {
            XDBFreeSavedDataInfo(count, description, 0);
            fail(path_, "the record is too wide for the driver's host record");
        }
        field.slot = static_cast<uint16_t>(offset);
        offset += width;
        fields_.push_back(field);
    }
    XDBFreeSavedDataInfo(count, description, 0);

    host_record_.assign(offset + 8, 0);
    nulls_.assign(fields_.size() + 1, 0);
    descriptors_.assign(fields_.size(), HostFieldDesc{});
    descriptor_pointers_.clear();
    for (size_t i = 0; i < fields_.size(); ++i) {
        // An empty name: a first field called "RecordNum" would otherwise
        // make the driver skip it.
        descriptors_[i].name = "";
        descriptors_[i].value_type = fields_[i].value_type;
        descriptors_[i].offset = fields_[i].slot;
        descriptor_pointers_.push_back(&descriptors_[i]);
    }
    descriptor_pointers_.push_back(nullptr);
}

int32_t
Table::record_count()
{
    int32_t count = 0;
    check(path_, XDBNRecurringRecordsToRead(table_handle_, &count, 0));
    return count;
}

int32_t
Table::records_in_file()
{
    int32_t count = record_count();
    TableHeader header = table_header(table_handle_);
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0 || header.record_length <= 0)
        return count;
    int64_t room = static_cast<int64_t>(info.st_size) - header.header_length;
    int64_t present = room > 0 ? room / header.record_length : 0;
    return static_cast<int32_t>(std::min<int64_t>(count, present));
}

std::vector<int32_t>
Table::open_all_tags()
{
    std::vector<int32_t> handles;
    if (index_handle_ < 0)
        return handles;
    for (const TagTableEntry& entry : tag_table(index_handle_)) {
        const std::string& name = entry.name;
        if (tag_handle_ > 0 && tag_facts(tag_handle_).name == name) {
            handles.push_back(tag_handle_);
            continue;
        }
        int32_t handle = -1;
        check(index_path_, XDBOpenTag(name.c_str(), index_handle_, &handle, -1));
        handles.push_back(handle);
    }
    return handles;
}

std::string
Table::memo_bytes(int32_t block)
{
    if (block <= 0)
        return {};
    if (memo_handle_ < 0)
        fail(path_, "a memo field refers to block " + std::to_string(block) + " but there is no memo file");
    char* buffer = nullptr;
    char length_text[16] = {};
    int32_t status = XDBFetchPersistentMemoField(memo_handle_, -block, &buffer, length_text);
    if (status < 0) {
        XDBFreePersistentMemoField(&buffer, 0, 1);
        fail(memo_path_, "memo block " + std::to_string(block) + ": " + status_text(status));
    }
    std::string bytes;
    if (buffer) {
        long length = std::strtol(length_text, nullptr, 10);
        // The terminated layout hands back no length: its text ends with a zero.
        bytes = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(buffer);
    }
    XDBFreePersistentMemoField(&buffer, 0, 1);
    return bytes;
}

Value
Table::convert(const Field& field, int32_t position, const uint8_t* slot, bool null)
{
    Value value;
    switch (field.type) {
    case 'C': {
        if (null)
            return value;
        const char* text = reinterpret_cast<const char*>(slot);
        value.kind = ValueKind::Text;
        value.text = transcoder_->to_utf8(std::string_view(text, strnlen(text, static_cast<size_t>(field.length))));
        return value;
    }
    case 'D': {
        int32_t day;
        std::memcpy(&day, slot, sizeof day);
        if (null || day < 0)
            return value;
        value.kind = ValueKind::Date;
        value.text = day_number_to_iso(day);
        return value;
    }
    case 'N':
    case 'F': {
        double hundredfold;
        std::memcpy(&hundredfold, slot, sizeof hundredfold);
        if (null || !std::isfinite(hundredfold))
            return value;
        value.kind = ValueKind::Number;
        // The digits as stored are exact; the driver's number (a double,
        // times 100) stands in when the stored text is not a plain decimal.
        std::string stored = stored_field_text(table_handle_, position);
        size_t start = stored.find_first_not_of(' ');
        size_t end = stored.find_last_not_of(' ');
        stored = start == std::string::npos ? std::string() : stored.substr(start, end - start + 1);
        if (plain_decimal(stored)) {
            value.text = stored;
            return value;
        }
        char text[400];
        std::snprintf(text, sizeof text, "%.*f", field.decimals, hundredfold / 100.0);
        value.text = std::strcmp(text, "-0") == 0 ? "0" : text;
        return value;
    }
    case 'L': {
        int16_t flag;
        std::memcpy(&flag, slot, sizeof flag);
        if (null)
            return value;
        value.kind = ValueKind::Logical;
        value.logical = flag != 0;
        return value;
    }
    case 'M': {
        int32_t block;
        std::memcpy(&block, slot, sizeof block);
        if (block <= 0)
            return value;
        value.kind = ValueKind::Memo;
        value.text = transcoder_->to_utf8(memo_bytes(block));
        return value;
    }
    case 'B': {
        int32_t negated;
        std::memcpy(&negated, slot, sizeof negated);
        if (negated >= 0)
            return value;
        value.kind = ValueKind::Binary;
        value.text = base64(memo_bytes(-negated));
        return value;
    }
    default:
        value.kind = ValueKind::Unsupported;
        return value;
    }
}

bool
Table::read_host(int32_t number)
{
    // Fields the driver does not reach (after a field whose text cannot be
    // read) keep these: no value.
    std::fill(host_record_.begin(), host_record_.end(), 0);
    std::fill(nulls_.begin(), nulls_.end(), 1);
    int16_t found = 0;
    int32_t status = XDBReadRecordByRecnoOrKey(&table_handle_, 0, 0, 0, 0, 0, host_record_.data(),
                                               descriptor_pointers_.data(), nulls_.data(), &number, &found);
    // With the record found, a negative status tells of a field that could
    // not be converted; it is shown as empty. Without it, the read failed.
    if (status < 0 && !found)
        fail(path_, "record " + std::to_string(number) + ": " + status_text(status));
    return found != 0;
}

void
Table::memo_blocks(int32_t number, std::vector<int32_t>& blocks)
{
    blocks.clear();
    if (!read_host(number))
        return;
    for (const Field& field : fields_) {
        if (field.type != 'M' && field.type != 'B')
            continue;
        int32_t block;
        std::memcpy(&block, host_record_.data() + field.slot, sizeof block);
        // B fields arrive negated.
        blocks.push_back(field.type == 'B' ? -block : block);
    }
}

int32_t
Table::try_memo(int32_t block)
{
    char* buffer = nullptr;
    char length_text[16] = {};
    int32_t status = XDBFetchPersistentMemoField(memo_handle_, -block, &buffer, length_text);
    XDBFreePersistentMemoField(&buffer, 0, 1);
    return status;
}

bool
Table::read(int32_t number, Record& record)
{
    if (!read_host(number))
        return false;
    record.number = number;
    record.deleted = record_deleted(table_handle_, number);
    record.values.clear();
    for (size_t i = 0; i < fields_.size(); ++i)
        record.values.push_back(
            convert(fields_[i], static_cast<int32_t>(i), host_record_.data() + fields_[i].slot, nulls_[i] != 0));
    return true;
}

void
Table::walk_tag(const std::function<bool(int32_t record_number)>& visit, int32_t tag_handle)
{
    if (tag_handle <= 0)
        tag_handle = tag_handle_;
    if (tag_handle <= 0)
        fail(path_, "no tag is open");
    // One text part receives each key's text; the record itself is read
    // again by number by the caller, which also delivers binary memos.
    char key_values[512] = {};
    KeyPartDesc part{0, 11, 100, 0};
    KeyPartDesc* parts[] = {&part};
    KeyDesc key{1, parts};
    std::vector<uint8_t> scratch(host_record_.size());
    std::vector<int16_t> nulls(nulls_.size());
    for (int16_t first = 1;; first = 0) {
        int16_t key_found = 0;
        int16_t record_found = 0;
        int32_t record_number = 0;
        int32_t status = XDBReadOrSearchRecordByKey(&table_handle_, &tag_handle, key_values, 0, MODE_WALK, &key,
                                                    &key_found, scratch.data(), descriptor_pointers_.data(),
                                                    nulls.data(), &record_number, &record_found, first);
        if (status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY)
            return;
        if (status < 0)
            fail_status(index_path_, status);
        if (!key_found)
            return;
        if (!visit(record_number))
            return;
    }
}

}  // namespace xdbtool
