// Records as text columns, RFC 4180 CSV or a JSON array of objects.
#include <algorithm>
#include <cctype>
#include <set>

#include "tool.h"

namespace xdbtool {

// Renders table records for output and escapes, quotes or cuts each value as the chosen format
// needs. A caller runs begin, then write for each record, then end; the constructor has already
// fixed unique column names and text widths that begin and write share. The write method builds a
// record's output in one string before sending it to the stream. The count of written records
// decides where JSON separators go and how end closes the array.
std::string
json_string(std::string_view utf8)
{
    std::string out = "\"";
    for (char c : sanitize_utf8(utf8)) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Returns one name per field, in field order, so that callers can index both lists alike. Names
// are compared without regard to case, but the first holder keeps its spelling: "a", "A" gives
// "a", "A_2".
std::vector<std::string>
unique_field_names(const std::vector<Field>& fields)
{
    auto upper = [](std::string name) {
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    };
    // Holds the names of all fields before any suffix is tried, so that a made-up name can't claim
    // one that a later field really has. With A, A, A_2 the second A skips A_2 and becomes A_3,
    // and the third field stays A_2.
    std::set<std::string> taken;
    for (const Field& field : fields)
        taken.insert(upper(field.name));
    std::set<std::string> used;
    std::vector<std::string> names;
    for (const Field& field : fields) {
        std::string name = field.name;
        if (!used.insert(upper(name)).second) {
            for (int n = 2;; ++n) {
                std::string candidate = field.name + "_" + std::to_string(n);
                if (!taken.count(upper(candidate)) && used.insert(upper(candidate)).second) {
                    name = candidate;
                    break;
                }
            }
        }
        names.push_back(name);
    }
    return names;
}

static const char HEX_DIGITS[] = "0123456789abcdef";

// Two digits per byte, high half first, so 0x1f gives "1f". The unsigned casts keep a byte above
// 0x7f from giving a negative index.
static std::string
hex(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        out += HEX_DIGITS[static_cast<unsigned char>(c) >> 4];
        out += HEX_DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// A text's zero bytes as --zero-bytes says, for text and CSV.
static std::string
zero_bytes(const std::string& text, ZeroBytes mode)
{
    if (mode == ZeroBytes::Keep || text.find('\0') == std::string::npos)
        return text;
    // Any mode other than Keep and Escape drops the zero bytes. An "a", a zero byte and a "b"
    // become the four characters a\0b under Escape, and "ab" otherwise.
    std::string out;
    for (char c : text) {
        if (c != '\0')
            out += c;
        else if (mode == ZeroBytes::Escape)
            out += "\\0";
    }
    return out;
}

// The column width of a field in the text format.
static size_t
text_width(const Field& field)
{
    size_t name = utf8_length(sanitize_utf8(field.name));
    size_t value;
    switch (field.type) {
    case 'D': value = 10; break;
    case 'L': value = 1; break;
    case 'M': case 'B': case 'G': value = 30; break;
    // Limits the declared length to 1 to 30: 0 gives 1 and 254 gives 30. The lower bound matters
    // to text_cell, which subtracts 1 from the width for its cut mark.
    default: value = static_cast<size_t>(std::min<int32_t>(std::max<int32_t>(field.length, 1), 30));
    }
    return std::max(name, value);
}

// A value on one line of the text format: line breaks shown as "\n", tabs as
// blanks, cut to the column width with "~" marking the cut.
static std::string
text_cell(const Value& value, size_t width, const WriterOptions& options)
{
    std::string line;
    std::string text;
    if (value.kind == ValueKind::Binary)
        text = options.binary == BinaryForm::Hex ? hex(value.bytes) : value.text;
    else if (value.unreadable && options.bad_values != BadValues::Raw)
        text.clear();
    else
        text = zero_bytes(value.text, options.zero_bytes);
    if (value.kind == ValueKind::Logical)
        line = value.logical ? "T" : "F";
    else
        for (char c : text) {
            if (c == '\n')
                line += "\\n";
            else if (c == '\r')
                continue;
            else if (static_cast<unsigned char>(c) < 0x20)
                line += ' ';
            else
                line += c;
        }
    // Measured after line breaks have grown to two characters, so the width holds for what is
    // shown. The prefix is one shorter to leave room for the mark: at width 5, "abcdefg" becomes
    // "abcd~".
    if (utf8_length(line) > width)
        line = utf8_prefix(line, width - 1) + "~";
    return line;
}

// Appends the cell, with blanks before it if right is set and after it otherwise. A cell wider
// than the column goes in whole; without the comparison the unsigned subtraction would wrap to a
// huge count.
static void
pad(std::string& line, const std::string& cell, size_t width, bool right)
{
    size_t length = utf8_length(cell);
    std::string blanks(width > length ? width - length : 0, ' ');
    line += right ? blanks + cell : cell + blanks;
}

// The type of a typed CSV header cell: ":C:20", ":N:12:2", ":D", ":L",
// ":M"; other types with their length.
static std::string
typed_suffix(const Field& field)
{
    std::string type(1, field.type);
    switch (field.type) {
    case 'D': case 'L': case 'M': return ":" + type;
    case 'N': case 'F':
        return ":" + type + ":" + std::to_string(field.length) + ":" + std::to_string(field.decimals);
    default: return ":" + type + ":" + std::to_string(field.length);
    }
}

RecordWriter::RecordWriter(std::FILE* out, Format format, const std::vector<Field>& fields, bool show_deleted,
                           const WriterOptions& options)
    : out_(out), format_(format), fields_(fields), show_deleted_(show_deleted), options_(options),
      names_(unique_field_names(fields))
{
    for (size_t i = 0; i < fields_.size(); ++i) {
        // Works on a copy with the unique name, since a suffix can make the heading wider than the
        // field's own name, as with "ID" and "ID_2".
        Field shown = fields_[i];
        shown.name = names_[i];
        widths_.push_back(text_width(shown));
    }
}

void
RecordWriter::begin()
{
    std::string line;
    switch (format_) {
    case Format::Text:
        pad(line, "#", 7, true);
        line += show_deleted_ ? "  " : " ";
        for (size_t i = 0; i < fields_.size(); ++i) {
            line += ' ';
            pad(line, sanitize_utf8(names_[i]), widths_[i], fields_[i].type == 'N' || fields_[i].type == 'F');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::fprintf(out_, "%s\n", line.c_str());
        break;
    case Format::Csv:
        if (!options_.header)
            break;
        if (show_deleted_)
            line = csv_field("#deleted", options_.delimiter, options_.quote_all);
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0 || show_deleted_)
                line += options_.delimiter;
            // The type suffix joins the name before quoting, so both end up inside the same cell.
            line += csv_field(sanitize_utf8(names_[i]) + (typed_header_ ? typed_suffix(fields_[i]) : ""),
                              options_.delimiter, options_.quote_all);
        }
        std::fprintf(out_, "%s\r\n", line.c_str());
        break;
    case Format::Json:
        // No line break here: write puts one before each record, and a table without records
        // closes as "[]".
        std::fputs("[", out_);
        break;
    case Format::Ndjson: break;
    }
}

// The record must hold at least as many values as there are fields, in the same order, because
// values are picked by field index without a check.
void
RecordWriter::write(const Record& record)
{
    std::string line;
    switch (format_) {
    case Format::Text:
        pad(line, std::to_string(record.number), 7, true);
        if (show_deleted_)
            line += record.deleted ? " *" : "  ";
        line += ' ';
        for (size_t i = 0; i < fields_.size(); ++i) {
            line += ' ';
            pad(line, text_cell(record.values[i], widths_[i], options_), widths_[i],
                fields_[i].type == 'N' || fields_[i].type == 'F');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        line += '\n';
        break;
    case Format::Csv: {
        auto cell = [&](std::string_view text) { line += csv_field(text, options_.delimiter, options_.quote_all); };
        if (show_deleted_)
            cell(record.deleted ? "*" : "");
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0 || show_deleted_)
                line += options_.delimiter;
            const Value& value = record.values[i];
            // The order of these tests matters: logical and binary values are settled by kind
            // before the unreadable flag is looked at, and an unreadable value gives an empty cell
            // rather than the null text.
            if (value.kind == ValueKind::Logical)
                cell(value.logical ? "T" : "F");
            else if (value.kind == ValueKind::Binary)
                cell(options_.binary == BinaryForm::Hex ? hex(value.bytes) : value.text);
            else if (value.unreadable && options_.bad_values != BadValues::Raw)
                cell("");
            else if (value.kind != ValueKind::Null)
                cell(zero_bytes(value.text, options_.zero_bytes));
            else  // unquoted under --quote-all too, so that it stays apart from a text of the same letters
                line += csv_field(options_.null_text, options_.delimiter, false);
        }
        line += "\r\n";
        break;
    }
    case Format::Json:
    case Format::Ndjson:
        // The comma goes before every array element but the first, so no record needs to know
        // whether another follows. NDJSON objects stand alone, one to a line.
        line = format_ == Format::Ndjson ? "{" : written_ == 0 ? "\n  {" : ",\n  {";
        if (show_deleted_)
            line += std::string("\"#deleted\": ") + (record.deleted ? "true" : "false") +
                    (fields_.empty() ? "" : ", ");
        std::string invalid;
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0)
                line += ", ";
            line += json_string(names_[i]) + ": ";
            const Value& value = record.values[i];
            // JSON goes by the note, where text and CSV go by the unreadable flag. A noted QTY
            // with the text 1x2 gives "QTY": null, and "_invalid": {"QTY": "1x2"} at the end of
            // the object.
            if (!value.note.empty() && options_.bad_values != BadValues::Raw) {
                // No consumer may take the stored bytes for a value: null,
                // and the bytes beside the values under "_invalid".
                line += "null";
                invalid += (invalid.empty() ? "" : ", ") + json_string(names_[i]) + ": " + json_string(value.text);
                continue;
            }
            switch (value.kind) {
            case ValueKind::Null: line += "null"; break;
            // Written bare, so the text of a number without a note must already be valid JSON. A
            // noted number gets this far under Raw, and is quoted because its text may not be one.
            case ValueKind::Number: line += value.note.empty() ? value.text : json_string(value.text); break;
            case ValueKind::Logical: line += value.logical ? "true" : "false"; break;
            // The text goes in unescaped as the base64 form; the hex option has no effect on JSON.
            case ValueKind::Binary: line += "{\"base64\": \"" + value.text + "\"}"; break;
            default: line += json_string(value.text);
            }
        }
        if (!invalid.empty())
            line += (fields_.empty() ? "" : ", ") + std::string("\"_invalid\": {") + invalid + "}";
        line += format_ == Format::Ndjson ? "}\n" : "}";
        break;
    }
    // Written by length, because zero bytes kept in a value would end a C string early.
    std::fwrite(line.data(), 1, line.size(), out_);
    ++written_;
}

// Must follow the last write, or the JSON array stays open. The other formats are just flushed,
// and the stream is left open for the caller.
void
RecordWriter::end()
{
    if (format_ == Format::Json)
        std::fputs(written_ == 0 ? "]\n" : "\n]\n", out_);
    std::fflush(out_);
}

}  // namespace xdbtool
