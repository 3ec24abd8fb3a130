// xdb create: a table, its memo file and its production index through the
// access layer's create. A tag over one number or date field is a numeric or
// date tag over the field, one over several fields a character tag that
// joins them. Existing files are replaced only when asked.
#include <cctype>
#include <filesystem>

#include "access.h"
#include "tool.h"

namespace xdbtool {

namespace fs = std::filesystem;

namespace {

constexpr int32_t KEY_LENGTH_MAX = 100;
constexpr size_t TABLE_NAME_MAX = 8;

std::vector<std::string>
split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

bool
valid_name(const std::string& name)
{
    // A name may begin with "_", as the names of many engineering tables do
    // (_ID); a digit never begins one.
    if (name.empty() || name.size() > 10 || (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_'))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

std::string
upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

int32_t
parse_count(const std::string& text, const std::string& given)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        fail("xdb", "field " + given + ": \"" + text + "\" is not a length");
    return std::stoi(text);
}

// The width a field takes in a character key: the text itself, STR( of the
// field's length, or the eight digits of DTOS(.
int32_t
key_part_width(const FieldDef& field)
{
    return field.type == 'D' ? 8 : field.length;
}

// Key lengths of the numeric and date keys the index engine builds.
constexpr int32_t NUMBER_KEY_LENGTH = 12;
constexpr int32_t DATE_KEY_LENGTH = 8;

bool
is_number(char type)
{
    return type == 'N' || type == 'F';
}

// The key expression of a tag over `fields`: one number or date field by
// its name, in a numeric or date key that sorts by value; one text field by
// its name; several fields joined by "+" in a character key, numbers as
// STR(NAME,len,dec) and dates as DTOS(NAME) (YYYYMMDD, which sorts as the
// dates do).
std::string
key_expression(const std::vector<const FieldDef*>& fields, char& key_type, int32_t& key_length)
{
    if (fields.size() == 1) {
        const FieldDef& field = *fields[0];
        key_type = is_number(field.type) ? 'N' : field.type == 'D' ? 'D' : 'C';
        key_length = key_type == 'N' ? NUMBER_KEY_LENGTH : key_type == 'D' ? DATE_KEY_LENGTH : field.length;
        return field.name;
    }
    std::string expression;
    for (const FieldDef* field : fields) {
        if (!expression.empty())
            expression += "+";
        if (is_number(field->type))
            expression += "STR(" + field->name + "," + std::to_string(field->length) + "," +
                          std::to_string(field->decimals) + ")";
        else if (field->type == 'D')
            expression += "DTOS(" + field->name + ")";
        else
            expression += field->name;
    }
    key_type = 'C';
    return expression;
}

}  // namespace

FieldDef
parse_field_def(const std::string& text)
{
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 4)
        fail("xdb", "field " + text + ": expected NAME:TYPE[:LEN[:DEC]]");
    FieldDef field;
    field.name = upper(parts[0]);
    if (!valid_name(field.name))
        fail("xdb", "field " + text + ": a name has 1 to 10 letters, digits or _ and begins with a letter or _");
    std::string type = upper(parts[1]);
    if (type.size() != 1 || std::string("CNFDLM").find(type[0]) == std::string::npos)
        fail("xdb", "field " + text + ": the type is one of C, N, F, D, L, M");
    field.type = type[0];
    switch (field.type) {
    case 'D': field.length = 8; break;
    case 'L': field.length = 1; break;
    case 'M': field.length = 10; break;
    default:
        if (parts.size() < 3)
            fail("xdb", "field " + text + ": type " + type + " needs a length");
    }
    if (parts.size() >= 3)
        field.length = parse_count(parts[2], text);
    if (parts.size() == 4)
        field.decimals = parse_count(parts[3], text);
    return field;
}

TagDef
parse_tag_def(const std::string& text)
{
    size_t equals = text.find('=');
    if (equals == std::string::npos)
        fail("xdb", "tag " + text + ": expected NAME=FIELD[+FIELD...]");
    TagDef tag;
    tag.name = upper(text.substr(0, equals));
    if (!valid_name(tag.name))
        fail("xdb", "tag " + text + ": a name has 1 to 10 letters, digits or _ and begins with a letter or _");
    for (const std::string& field : split(text.substr(equals + 1), '+')) {
        if (field.empty())
            fail("xdb", "tag " + text + ": a field name is empty");
        tag.fields.push_back(upper(field));
    }
    return tag;
}

void
create_table(const std::string& path, const std::vector<FieldDef>& fields, const std::vector<TagDef>& tags,
             bool memo, int code_page, bool force)
{
    if (fields.empty())
        fail(path, "a table needs at least one field");
    // The memo file comes with the memo fields (`memo` asks for no more): a
    // table without one has no use for it, and no reader opens it.
    (void)memo;
    std::vector<AccessFieldSpec> specs(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (fields[j].name == fields[i].name)
                fail(path, "field " + fields[i].name + " is named twice");
        specs[i] = AccessFieldSpec{fields[i].name.c_str(), fields[i].type, fields[i].length, fields[i].decimals};
    }

    std::vector<std::string> expressions(tags.size());
    std::vector<AccessTagSpec> tag_specs(tags.size());
    for (size_t t = 0; t < tags.size(); ++t) {
        int32_t key_length = 0;
        std::vector<const FieldDef*> key_fields;
        for (const std::string& name : tags[t].fields) {
            size_t i = 0;
            while (i < fields.size() && fields[i].name != name)
                ++i;
            if (i == fields.size())
                fail(path, "tag " + tags[t].name + ": there is no field " + name);
            if (fields[i].type == 'M' || fields[i].type == 'L')
                fail(path, "tag " + tags[t].name + ": field " + name + " of type " + fields[i].type +
                               " cannot be part of a key");
            key_length += key_part_width(fields[i]);
            key_fields.push_back(&fields[i]);
        }
        if (key_length > KEY_LENGTH_MAX)
            fail(path, "tag " + tags[t].name + ": the key is " + std::to_string(key_length) +
                           " characters long; at most 100 fit");
        char key_type = 'C';
        expressions[t] = key_expression(key_fields, key_type, key_length);
        tag_specs[t] = AccessTagSpec{tags[t].name.c_str(), expressions[t].c_str(), key_type, key_length,
                                     false, false, nullptr};
    }

    std::string table_path = base_name(path) + ".dbf";
    // The index file's header holds the table's name in 8 characters; a
    // longer name is refused after the table file is made, so it is told
    // before anything is.
    std::string table_name = path_utf8(utf8_path(base_name(path)).filename());
    if (table_name.size() > TABLE_NAME_MAX)
        fail(table_path, "a table name has at most 8 characters before its extension (\"" + table_name +
                             "\" has " + std::to_string(table_name.size()) + ")");
    if (!force) {
        // The files this create would write: an existing one is kept, and
        // named, unless --force asks to replace it.
        bool memo_field = false;
        for (const FieldDef& field : fields)
            memo_field = memo_field || field.type == 'M';
        std::vector<std::string> written = {".dbf"};
        if (memo_field)
            written.push_back(".dbt");
        if (!tags.empty())
            written.push_back(".mdx");
        for (const std::string& extension : written) {
            std::string file = base_name(path) + extension;
            std::error_code error;
            std::optional<std::string> existing = find_companion(file, extension);
            if (fs::exists(utf8_path(file), error) || existing)
                fail(existing.value_or(file), "the file exists; give --force to replace it");
        }
    }
    uint8_t driver_byte = code_page > 0 ? language_driver_of_code_page(code_page) : 0;
    check(table_path, acc_create(table_path.c_str(), specs.data(), static_cast<int32_t>(specs.size()),
                                 tag_specs.data(), static_cast<int32_t>(tag_specs.size()), driver_byte));
}

int
run_create(const CreateOptions& options)
{
    std::optional<CodePage> code_page = encoding_code_page(options.encoding, true);
    bool memo_field = false;
    for (const FieldDef& field : options.fields)
        memo_field = memo_field || field.type == 'M';
    if (options.memo && !memo_field)
        std::fprintf(stderr, "xdb: %s: no field of type M, so no memo file is made\n", options.table.c_str());
    DriverSession driver;
    create_table(options.table, options.fields, options.tags, options.memo, code_page ? code_page->number : 0,
                 options.force);
    std::string table_path = base_name(options.table) + ".dbf";
    record_code_page_file(table_path, code_page);
    std::printf("created %s with %zu fields", table_path.c_str(), options.fields.size());
    if (!options.tags.empty())
        std::printf(" and %zu tags", options.tags.size());
    std::printf("\n");
    return 0;
}

}  // namespace xdbtool
