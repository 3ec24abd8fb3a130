// xdb find: keyed search in a tag through the access layer. The table is
// opened read-only; the KEY values are typed by the parts of the tag's key
// (a text in the table's code page, a number in decimal, a date as
// YYYY-MM-DD), one value per part of a tag over several fields and fewer
// for the leading parts alone. The records found are one run of the tag's
// order, printed in that order; deleted records are passed over.
#include <cctype>
#include <cmath>
#include <cstring>

#include "access.h"
#include "tool.h"

namespace xdbtool {

namespace {

// The access layer's table, closed again when the command ends.
class FindTable {
public:
    FindTable(const std::string& path, int32_t lock_scheme) : path_(path)
    {
        // Tables that the driver creates keep their index file beside them
        // without naming it in the header. Each record is read with its
        // memos under its read lock of `lock_scheme`.
        Status status = acc_open(&table_, path.c_str(), ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, lock_scheme);
        if (status < 0)
            fail_status(path, status);
        open_ = true;
    }
    ~FindTable()
    {
        if (open_)
            (void)acc_close(&table_);
    }
    FindTable(const FindTable&) = delete;
    FindTable& operator=(const FindTable&) = delete;

    const AccessTable* get() const { return &table_; }

    void close()
    {
        open_ = false;
        Status status = acc_close(&table_);
        if (status < 0)
            fail_status(path_, status);
    }

private:
    std::string path_;
    AccessTable table_{};
    bool open_ = false;
};

// An AccessRecord freed at the end of its scope.
struct HeldRecord {
    AccessRecord record{};
    ~HeldRecord() { acc_record_free(&record); }
};

bool
same_name(const char* a, const std::string& b)
{
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return a[i] == '\0' && i == b.size();
}

double
parse_number(const std::string& text)
{
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value))
        fail("xdb", "key \"" + text + "\" is not a number");
    return value;
}

std::string
parse_date(const std::string& text)
{
    std::optional<std::string> date = iso_to_dbf_date(text);
    if (!date)
        fail("xdb", "key \"" + text + "\" is not a date (YYYY-MM-DD)");
    return *date;
}

std::string
trimmed(std::string_view text)
{
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(' ');
    return std::string(text.substr(start, end - start + 1));
}

// The record's values in the forms the other commands print: texts without
// trailing blanks and zero bytes, dates as YYYY-MM-DD, numbers as
// stored when that is a plain decimal (else with the field's decimals),
// memos in UTF-8, binary memos (and M memos that hold no text) as bytes.
class Converter {
public:
    Converter(const std::vector<Field>& fields, const Transcoder& transcoder, std::string memo_path)
        : fields_(fields), transcoder_(transcoder), memo_path_(std::move(memo_path))
    {
    }

    void convert(const AccessRecord& from, Record& to) const
    {
        to.number = static_cast<int32_t>(from.number);
        to.deleted = from.deleted;
        to.values.clear();
        for (size_t i = 0; i < fields_.size() && i < static_cast<size_t>(from.field_count); ++i)
            to.values.push_back(value(fields_[i], from.values[i]));
    }

private:
    Value value(const Field& field, const AccessValue& from) const
    {
        Value value;
        std::string_view stored(reinterpret_cast<const char*>(from.stored), from.stored_length);
        switch (field.type) {
        case 'C': {
            // Trailing blanks and zero bytes are padding; zero bytes inside
            // are kept, as dump keeps them.
            size_t length = stored.find_last_not_of(std::string_view(" \0", 2));
            if (length == std::string_view::npos)
                return value;
            value.kind = ValueKind::Text;
            value.text = transcoder_.to_utf8(stored.substr(0, length + 1));
            return value;
        }
        case 'D': {
            if (from.kind != ACCESS_VALUE_DATE)
                return value;
            char text[16];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(from.year),
                          static_cast<int>(from.month), static_cast<int>(from.day));
            value.kind = ValueKind::Date;
            value.text = text;
            return value;
        }
        case 'N':
        case 'F': {
            if (from.kind != ACCESS_VALUE_NUMBER || !std::isfinite(from.number))
                return value;
            value.kind = ValueKind::Number;
            std::string digits = trimmed(stored);
            if (plain_decimal(digits)) {
                value.text = digits;
                return value;
            }
            char text[400];
            std::snprintf(text, sizeof text, "%.*f", field.decimals, from.number);
            value.text = std::strcmp(text, "-0") == 0 ? "0" : text;
            return value;
        }
        case 'L':
            if (from.kind == ACCESS_VALUE_LOGICAL) {
                value.kind = ValueKind::Logical;
                value.logical = from.logical;
            } else if (from.note == ACCESS_NOTE_NONE && !stored.empty() && stored[0] == '?') {
                value.kind = ValueKind::Logical;  // unknown shows as false
            }
            return value;
        case 'M':
        case 'B': {
            if (from.note == ACCESS_NOTE_BLOCK_OUTSIDE || from.note == ACCESS_NOTE_MEMO_UNREADABLE)
                fail(memo_path_, "memo block " + std::to_string(from.memo_block) + ": " +
                                     (from.memo_status < 0 ? status_text(from.memo_status)
                                                           : std::string(acc_note_text(from.note))));
            if (from.kind != ACCESS_VALUE_MEMO)
                return value;
            std::string_view bytes(reinterpret_cast<const char*>(from.bytes), from.length);
            if (field.type != 'M' || memo_is_binary(bytes))
                return binary_value(bytes);
            value.kind = ValueKind::Memo;
            value.text = transcoder_.to_utf8(memo_text(bytes));
            return value;
        }
        default:
            value.kind = ValueKind::Unsupported;
            return value;
        }
    }

    const std::vector<Field>& fields_;
    const Transcoder& transcoder_;
    std::string memo_path_;
};

std::vector<Field>
describe_fields(const AccessTable* table, const AccessHeader& header, const std::string& path)
{
    std::vector<Field> fields;
    for (int32_t i = 0; i < header.field_count; ++i) {
        AccessField from{};
        Status status = acc_field(table, i, &from);
        if (status < 0)
            fail_status(path, status);
        Field field;
        field.name = from.name;
        field.type = static_cast<char>(std::toupper(static_cast<unsigned char>(from.type)));
        if (field.type == 'T')
            field.type = 'N';
        field.length = from.length;
        field.decimals = from.decimals;
        fields.push_back(field);
    }
    return fields;
}

// The search values of the command line, typed by the tag's parts. The
// texts that the values point to live as long as the object.
class SearchValues {
public:
    SearchValues(const AccessTable* table, int32_t tag_number, const AccessTag& tag,
                 const std::vector<std::string>& keys, const Transcoder& transcoder)
    {
        AccessKeyPart parts[ACCESS_KEY_PARTS_MAX] = {};
        int32_t count = 0;
        Status status = acc_tag_parts(table, tag_number, parts, ACCESS_KEY_PARTS_MAX, &count);
        if (status < 0)
            fail_status("xdb", status);
        if (count > ACCESS_KEY_PARTS_MAX)
            count = ACCESS_KEY_PARTS_MAX;
        if (keys.size() > static_cast<size_t>(count)) {
            if (tag.key_type != 'C')
                fail("xdb", "tag " + std::string(tag.name) + " has one key value");
            fail("xdb", "tag " + std::string(tag.name) + " has " + std::to_string(count) + " key parts (" +
                            tag.expression + ")");
        }
        texts_.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            AccessKey value{};
            value.kind = parts[i].kind;
            const std::string& key = keys[i];
            switch (parts[i].kind) {
            case ACCESS_VALUE_TEXT: {
                std::optional<std::string> bytes = transcoder.from_utf8(key);
                if (!bytes)
                    fail("xdb", "key \"" + key + "\" cannot be written in the table's code page");
                texts_.push_back(*bytes);
                value.bytes = reinterpret_cast<const uint8_t*>(texts_.back().data());
                value.length = static_cast<uint32_t>(texts_.back().size());
                break;
            }
            case ACCESS_VALUE_NUMBER:
                parse_number(key);
                texts_.push_back(key);
                value.decimal = texts_.back().c_str();
                break;
            case ACCESS_VALUE_DATE: {
                std::string digits = parse_date(key);
                value.year = std::stoi(digits.substr(0, 4));
                value.month = std::stoi(digits.substr(4, 2));
                value.day = std::stoi(digits.substr(6, 2));
                break;
            }
            default:
                fail("xdb", "tag " + std::string(tag.name) + " has keys of a type that xdb find does not search");
            }
            values_.push_back(value);
        }
    }

    const AccessKey* data() const { return values_.data(); }
    int32_t count() const { return static_cast<int32_t>(values_.size()); }

private:
    std::vector<std::string> texts_;  // reserved: pointers into it stay valid
    std::vector<AccessKey> values_;
};

}  // namespace

int
run_find(const FindOptions& options, const OutputTarget& output_target)
{
    DriverSession driver;
    OutputFile output(output_target.path, output_options("find", options.table, output_target));
    std::optional<std::string> found = find_table(options.table);
    if (!found)
        fail(options.table, "no such table file");
    const std::string path = *found;
    const std::string index_path = find_companion(path, ".mdx").value_or(base_name(path) + ".mdx");
    FindTable table(path, options.lock_scheme);
    const AccessTable* open = table.get();

    AccessHeader header{};
    Status status = acc_header(open, &header);
    if (status < 0)
        fail_status(path, status);
    if (open->index_handle < 0)
        fail(path, "the table has no index file");
    int32_t tag_number = -1;
    AccessTag tag{};
    for (int32_t t = 0; t < open->tag_count && tag_number < 0; ++t) {
        status = acc_tag(open, t, &tag);
        if (status < 0)
            fail(index_path, "tag " + options.tag + ": " + status_text(status));
        if (same_name(tag.name, options.tag))
            tag_number = t;
    }
    if (tag_number < 0)
        fail(index_path, "tag " + options.tag + ": " + status_text(XDB_E_TAG_NAME));

    std::unique_ptr<Transcoder> transcoder_owner = table_transcoder(path, header.language_driver, options.encoding);
    const Transcoder& transcoder = *transcoder_owner;
    std::vector<Field> fields = describe_fields(open, header, path);
    Converter converter(fields, transcoder, find_companion(path, ".dbt").value_or(base_name(path) + ".dbt"));

    // Character tags compare the last value as a prefix of its part in ge
    // and le; a prefix of a number or a date is the value itself.
    bool text_keys = tag.key_type == 'C';
    int32_t mode = ACCESS_SEARCH_EXACT;
    if (options.mode == "prefix")
        mode = text_keys ? ACCESS_SEARCH_PREFIX : ACCESS_SEARCH_EXACT;
    else if (options.mode == "ge")
        mode = text_keys ? ACCESS_SEARCH_PREFIX_AT_OR_AFTER : ACCESS_SEARCH_AT_OR_AFTER;
    else if (options.mode == "le")
        mode = text_keys ? ACCESS_SEARCH_PREFIX_AT_OR_BEFORE : ACCESS_SEARCH_AT_OR_BEFORE;
    SearchValues values(open, tag_number, tag, options.keys, transcoder);
    AccessSearchKey search{};
    status = acc_search_key(open, tag_number, values.data(), values.count(), mode, &search);
    if (status < 0)
        fail_status(path, status);
    // The search goes by the key a record given the values would have.
    if (status == XDB_W_NUMERIC_ROUNDED)
        std::fprintf(stderr, "xdb: %s: a KEY number is searched rounded to its field's decimals: %s\n",
                     path.c_str(), status_text(status).c_str());

    // The entries wanted form a run of the tag's order: from the one the
    // search finds on, or from the first entry on when the wanted side of
    // the value comes first in the tag's order.
    bool from_first = options.mode == (tag.descending ? "ge" : "le");
    RecordWriter writer(output.file(), options.format, fields, false);
    writer.begin();
    int64_t written = 0;
    HeldRecord held;
    Record record;
    status = from_first ? acc_search_step(open, &search, ACCESS_FIRST, &held.record)
                        : acc_search_find(open, &search, &held.record);
    while (status == 0) {
        if (options.limit >= 0 && written >= options.limit)
            break;
        if (!held.record.deleted) {
            converter.convert(held.record, record);
            writer.write(record);
            ++written;
        }
        status = acc_search_step(open, &search, ACCESS_NEXT, &held.record);
    }
    if (status < 0)
        fail_status(index_path, status);
    writer.end();
    table.close();
    output.commit();
    return written > 0 ? 0 : 1;
}

}  // namespace xdbtool
