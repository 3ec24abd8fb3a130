// A table opened through the access layer: its description, its records by
// number and in tag order as typed values, and its memos.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "tool.h"

namespace xdbtool {

namespace {

std::string_view
bytes_of(const uint8_t* bytes, uint32_t length)
{
    return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), length) : std::string_view();
}

bool
same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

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

Value
binary_value(std::string_view bytes)
{
    Value value;
    value.kind = ValueKind::Binary;
    value.bytes = std::string(bytes);
    value.text = base64(bytes);
    return value;
}

std::string_view
memo_text(std::string_view bytes)
{
    size_t end = bytes.find_last_not_of('\0');
    return end == std::string_view::npos ? std::string_view() : bytes.substr(0, end + 1);
}

bool
memo_is_binary(std::string_view bytes)
{
    bytes = memo_text(bytes);
    size_t control = 0;
    for (char c : bytes) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == 0)
            return true;
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != 0x1A)
            ++control;
    }
    return control > bytes.size() / 8;
}

std::string
json_number(std::string_view decimal)
{
    std::string out;
    json_number(decimal, out);
    return out;
}

void
json_number(std::string_view decimal, std::string& out)
{
    // The layer's decimal text: an optional "-", digits with at most one
    // point (never first), an optional exponent "E", sign and digits. JSON
    // takes no leading zeros and no point without digits after it.
    out.clear();
    size_t i = 0;
    if (i < decimal.size() && decimal[i] == '-')
        out += decimal[i++];
    size_t digits = i;
    while (i < decimal.size() && decimal[i] >= '0' && decimal[i] <= '9')
        ++i;
    std::string_view whole = decimal.substr(digits, i - digits);
    while (whole.size() > 1 && whole.front() == '0')
        whole.remove_prefix(1);
    out += whole;
    if (i < decimal.size() && decimal[i] == '.') {
        size_t start = ++i;
        while (i < decimal.size() && decimal[i] >= '0' && decimal[i] <= '9')
            ++i;
        if (i > start) {
            out += '.';
            out += decimal.substr(start, i - start);
        }
    }
    out += decimal.substr(i);
}

ValueView
view_of(const Value& value)
{
    ValueView view;
    view.kind = value.kind;
    view.text = value.text;
    view.logical = value.logical;
    view.note = value.note;
    view.unreadable = value.unreadable;
    view.bytes = value.bytes;
    return view;
}

Value
value_of(const ValueView& view)
{
    Value value;
    value.kind = view.kind;
    value.text = std::string(view.text);
    value.logical = view.logical;
    value.note = std::string(view.note);
    value.unreadable = view.unreadable;
    value.bytes = std::string(view.bytes);
    return value;
}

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
    // The read commands open read-only, with the table read ahead for their
    // scans, and go on past the files and tags that cannot be opened, which
    // are failures only where the command needs them; the commands that
    // write open exclusively, every file. Under another program's lock
    // scheme nothing is read ahead: each record is read with its memos
    // under the record's read lock, which that program's writes respect.
    int32_t mode = options.mode | ACCESS_INDEX_BESIDE;
    if (options.mode == ACCESS_READ_ONLY)
        mode |= ACCESS_TOLERATE_DAMAGE | (options.lock_scheme == ACCESS_DEFAULT_SCHEME ? ACCESS_READ_AHEAD : 0);
    int32_t status = acc_open(&access_, path_.c_str(), mode, options.lock_scheme);
    if (status < 0)
        fail_status(path_, status);
    open_ = true;
    if (options.mode != ACCESS_READ_ONLY)
        refuse_missing_records(path_, access_);
    // A memo file that is not there leaves the memo values unreadable, as
    // their notes say; one that is there but cannot be opened is an error.
    if (access_.memo_status < 0 && memo) {
        if (!options.tolerate_damage)
            fail_status(memo_path_, access_.memo_status);
        memo_error_ = access_.memo_status;
    }
    if (access_.index_status < 0) {
        if (index && options.tolerate_damage && !options.need_index)
            index_error_ = access_.index_status;
        else if (index || options.need_index)
            fail_status(index_path_, access_.index_status);
    }
    if (access_.index_handle < 0 && index_error_ == 0)
        index_path_.clear();
    if (!options.tag.empty()) {
        for (int32_t i = 0; i < access_.tag_count && tag_number_ < 0; ++i) {
            // The tag-table entry names a tag whether or not it opened.
            AccessTagEntry entry{};
            if (acc_tag_entry(&access_, i, &entry) >= 0 && same_name(entry.name, options.tag)) {
                if (!entry.opened)
                    fail(index_path_, "tag " + options.tag + ": " + status_text(entry.status));
                tag_number_ = i;
            }
        }
        if (tag_number_ < 0 && access_.index_handle >= 0)
            fail(index_path_, "tag " + options.tag + ": " + status_text(XDB_E_TAG_NAME));
    }
    if (options.need_index && access_.index_handle < 0)
        fail(path_, "the table has no index file");
    check(path_, acc_header(&access_, &header_));
    transcoder_ = table_transcoder(path_, header_.language_driver, options.encoding, options.code_page);
    describe();
}

Table::~Table()
{
    // Errors of a close in a failure path are not reported again.
    (void)release();
}

int32_t
Table::close_files()
{
    open_ = false;
    acc_record_free(&record_);
    return acc_close(&access_);
}

void
Table::close()
{
    if (!open_)
        return;
    check(path_, close_files());
}

int32_t
Table::release()
{
    if (!open_)
        return 0;
    return close_files();
}

void
Table::describe()
{
    fields_.clear();
    for (int32_t i = 0; i < header_.field_count; ++i) {
        AccessField described{};
        check(path_, acc_field(&access_, i, &described));
        Field field;
        field.name = described.name;
        field.type = static_cast<char>(std::toupper(static_cast<unsigned char>(described.type)));
        field.length = described.length;
        field.decimals = described.decimals;
        fields_.push_back(field);
    }
}

AccessHeader
Table::header()
{
    check(path_, acc_header(&access_, &header_));
    return header_;
}

std::optional<AccessMemoFacts>
Table::memo_facts()
{
    if (access_.memo_handle < 0)
        return std::nullopt;
    AccessMemoFacts facts{};
    check(memo_path_, acc_memo_facts(&access_, &facts));
    return facts;
}

int32_t
Table::record_count()
{
    return static_cast<int32_t>(std::min<uint32_t>(header().record_count, INT32_MAX));
}

namespace {

bool
ascii_only(std::string_view bytes)
{
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// A date part in `width` digits, zeros in front.
void
put_digits(char* at, int32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// Table bytes as UTF-8: the bytes themselves when the code page keeps them.
static std::string_view
utf8_of(const Transcoder& transcoder, std::string_view bytes, std::string& scratch)
{
    if (transcoder.keeps_ascii() && ascii_only(bytes))
        return bytes;
    scratch = transcoder.to_utf8(bytes);
    return scratch;
}

ValueView
Table::view(const AccessValue& stored, std::string& scratch) const
{
    ValueView value;
    if (stored.note != ACCESS_NOTE_NONE) {
        // Bytes that are no value of their field are shown as they stand,
        // marked, and never taken for an empty value.
        value.kind = ValueKind::Text;
        value.text = utf8_of(*transcoder_, bytes_of(stored.stored, stored.stored_length), scratch);
        value.note = acc_note_text(stored.note);
        value.unreadable = stored.note == ACCESS_NOTE_BLOCK_NOT_A_NUMBER || stored.note == ACCESS_NOTE_BLOCK_OUTSIDE ||
                           stored.note == ACCESS_NOTE_MEMO_UNREADABLE;
        if (stored.note == ACCESS_NOTE_MEMO_UNREADABLE && access_.memo_handle < 0)
            value.note = "there is no memo file";
        return value;
    }
    switch (stored.kind) {
    case ACCESS_VALUE_TEXT: {
        // Trailing blanks and zero bytes are padding; zero bytes inside are
        // kept, for the writer to show.
        std::string_view text = bytes_of(stored.bytes, stored.length);
        size_t end = text.size();
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0'))
            --end;
        value.kind = ValueKind::Text;
        value.text = utf8_of(*transcoder_, text.substr(0, end), scratch);
        break;
    }
    case ACCESS_VALUE_NUMBER:
        value.kind = ValueKind::Number;
        // A decimal that JSON writes as it stands is used in place.
        if (stored.decimal && plain_decimal(stored.decimal)) {
            value.text = stored.decimal;
        } else {
            json_number(stored.decimal ? stored.decimal : "0", scratch);
            value.text = scratch;
        }
        break;
    case ACCESS_VALUE_DATE: {
        // YYYY-MM-DD; the layer gives years 0 to 9999.
        scratch.assign(10, '-');
        put_digits(&scratch[0], stored.year, 4);
        put_digits(&scratch[5], stored.month, 2);
        put_digits(&scratch[8], stored.day, 2);
        value.kind = ValueKind::Date;
        value.text = scratch;
        break;
    }
    case ACCESS_VALUE_LOGICAL:
        value.kind = ValueKind::Logical;
        value.logical = stored.logical;
        break;
    case ACCESS_VALUE_MEMO:
        if (stored.memo_kind == ACCESS_MEMO_TEXT && !memo_is_binary(bytes_of(stored.bytes, stored.length))) {
            value.kind = ValueKind::Memo;
            value.text = utf8_of(*transcoder_, memo_text(bytes_of(stored.bytes, stored.length)), scratch);
        } else {
            value.kind = ValueKind::Binary;
            value.bytes = bytes_of(stored.bytes, stored.length);
            scratch = base64(value.bytes);
            value.text = scratch;
        }
        break;
    case ACCESS_VALUE_BYTES: value.kind = ValueKind::Unsupported; break;
    default: break;  // blank: no value
    }
    return value;
}

Value
Table::convert(const AccessValue& stored) const
{
    std::string scratch;
    return value_of(view(stored, scratch));
}

bool
Table::read_access(int32_t number)
{
    if (number < 1)
        return false;
    int32_t status = acc_read(&access_, static_cast<uint32_t>(number), &record_);
    if (status == XDB_E_REPOSITION)
        return false;
    if (status < 0)
        fail(path_, "record " + std::to_string(number) + ": " + status_text(status));
    return true;
}

bool
Table::read(int32_t number, Record& record)
{
    if (!read_access(number))
        return false;
    record.number = number;
    record.deleted = record_.deleted;
    record.values.clear();
    for (int32_t i = 0; i < record_.field_count; ++i)
        record.values.push_back(convert(record_.values[i]));
    return true;
}

void
Table::walk_tag(const std::function<bool(int32_t record_number)>& visit)
{
    if (tag_number_ < 0)
        fail(path_, "no tag is open");
    int32_t number = tag_number_;
    // Each step reads the record of its key; the caller reads it again by
    // number.
    AccessRecord step{};
    for (int32_t move = ACCESS_FIRST;; move = ACCESS_NEXT) {
        int32_t status = acc_walk(&access_, number, move, &step);
        if (status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY)
            break;
        if (status < 0) {
            acc_record_free(&step);
            AccessTag tag{};
            if (status == XDB_E_CORRUPTED && acc_tag(&access_, number, &tag) >= 0)
                fail(index_path_, std::string("damaged tag ") + tag.name +
                                      ": its keys cannot be walked in order (xdb reindex rebuilds the tags from "
                                      "the records)");
            fail_status(index_path_, status);
        }
        if (!visit(static_cast<int32_t>(step.number)))
            break;
    }
    acc_record_free(&step);
}

void
note_unreadable_memos(const Table& table, const std::vector<Field>& fields)
{
    bool memo_fields = false;
    for (const Field& field : fields)
        memo_fields = memo_fields || field.type == 'M' || field.type == 'B' || field.type == 'G';
    if (!memo_fields || table.has_memo())
        return;
    std::string memo = table.memo_path().empty() ? base_name(table.path()) + ".dbt" : table.memo_path();
    std::fprintf(stderr, "xdb: %s: %s: the memos cannot be read\n", memo.c_str(),
                 table.memo_error() < 0 ? status_text(table.memo_error()).c_str() : "no such memo file");
}

}  // namespace xdbtool
