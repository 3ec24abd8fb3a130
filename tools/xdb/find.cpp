// xdb find: keyed search in a tag. Character tags are searched and walked
// through XDBReadOrSearchRecordByKey; date and numeric tags hold binary keys
// (which may contain zero bytes, and so cannot pass as a key text), so their
// search key is encoded here and found with the engine's key search. The
// records are read through the exports by number.
#include <cmath>
#include <cstring>

#include "index/btree.h"
#include "index/index.h"
#include "index/key_encoding.h"
#include "tool.h"

namespace xdbtool {

namespace {

constexpr size_t KEY_VALUES_SIZE = 512;

std::string
upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The terms of a key expression joined by "+" outside parentheses.
std::vector<std::string>
expression_terms(const std::string& expression)
{
    std::vector<std::string> terms;
    std::string term;
    int depth = 0;
    for (char c : expression) {
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        if (c == '+' && depth == 0) {
            terms.push_back(term);
            term.clear();
        } else {
            term += c;
        }
    }
    terms.push_back(term);
    return terms;
}

const Field*
find_field(const std::vector<Field>& fields, const std::string& name)
{
    for (const Field& field : fields)
        if (field.name == name)
            return &field;
    return nullptr;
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

// The text one term of a character key expression gives for the value
// `key`: a field's text, STR( of a number, DTOC( of a date. `pad` fills a
// field's text to its width, as the stored key holds it.
std::string
key_term(const std::string& term, const std::string& key, const std::vector<Field>& fields,
         const Transcoder& transcoder, bool pad, bool only_key)
{
    if (const Field* field = find_field(fields, term)) {
        if (field->type != 'C')
            fail("xdb", "key term " + term + " is a field of type " + std::string(1, field->type));
        std::optional<std::string> bytes = transcoder.from_utf8(key);
        if (!bytes)
            fail("xdb", "key \"" + key + "\" cannot be written in the table's code page");
        std::string text = bytes->substr(0, static_cast<size_t>(field->length));
        if (pad)
            text.resize(static_cast<size_t>(field->length), ' ');
        return text;
    }
    size_t open = term.find('(');
    if (open != std::string::npos && term.back() == ')') {
        std::string function = term.substr(0, open);
        std::string inside = term.substr(open + 1, term.size() - open - 2);
        std::vector<std::string> arguments;
        size_t start = 0;
        for (size_t comma; (comma = inside.find(',', start)) != std::string::npos; start = comma + 1)
            arguments.push_back(inside.substr(start, comma - start));
        arguments.push_back(inside.substr(start));
        const Field* field = find_field(fields, arguments[0]);
        if (function == "STR" && field && (field->type == 'N' || field->type == 'F') && arguments.size() <= 3) {
            int width = arguments.size() > 1 ? std::atoi(arguments[1].c_str()) : 10;
            int decimals = arguments.size() > 2 ? std::atoi(arguments[2].c_str()) : 0;
            char text[400];
            std::snprintf(text, sizeof text, "%*.*f", width, decimals, parse_number(key));
            return text;
        }
        if (function == "DTOC" && field && field->type == 'D')
            return parse_date(key);
    }
    if (only_key) {
        // An expression the tool does not take apart: the key as given.
        std::optional<std::string> bytes = transcoder.from_utf8(key);
        if (!bytes)
            fail("xdb", "key \"" + key + "\" cannot be written in the table's code page");
        return *bytes;
    }
    fail("xdb", "key term " + term + " is not one that xdb can build from a value; give the whole key as one KEY");
}

struct Search {
    std::string key;
    int32_t compare_length = 0;
};

Search
build_search(const TagFacts& tag, const std::vector<Field>& fields, const std::vector<std::string>& keys,
             const Transcoder& transcoder, bool exact)
{
    Search search;
    if (tag.compare_type == 'D' || tag.compare_type == 'F') {
        if (keys.size() != 1)
            fail("xdb", "tag " + tag.name + " has one key value");
        uint8_t key[NUMERIC_KEY_SIZE] = {};
        Status status = tag.compare_type == 'D' ? key_from_date(key, parse_date(keys[0]).c_str(), 15)
                                                : key_from_number(key, parse_number(keys[0]));
        if (status < 0)
            fail_status("xdb", status);
        search.key.assign(reinterpret_cast<char*>(key), static_cast<size_t>(tag.key_length));
        search.compare_length = tag.key_length;
        return search;
    }
    if (tag.compare_type != TAG_KEY_CHARACTER)
        fail("xdb", "tag " + tag.name + " has keys of a type that xdb find does not search");
    std::vector<std::string> terms = expression_terms(upper(tag.expression));
    if (keys.size() > terms.size())
        fail("xdb", "tag " + tag.name + " has " + std::to_string(terms.size()) + " key parts (" + tag.expression +
                        ")");
    for (size_t i = 0; i < keys.size(); ++i) {
        bool last = i + 1 == keys.size();
        search.key += key_term(terms[i], keys[i], fields, transcoder, exact || !last, keys.size() == 1);
    }
    if (exact && keys.size() == terms.size())
        search.key.resize(static_cast<size_t>(tag.key_length), ' ');
    if (search.key.size() > static_cast<size_t>(tag.key_length))
        search.key.resize(static_cast<size_t>(tag.key_length));
    search.compare_length = static_cast<int32_t>(search.key.size());
    return search;
}

// A position in a tag: character tags move through the exports, the others
// through the engine.
class Cursor {
public:
    Cursor(Table& table, const TagFacts& tag) : table_(table), tag_(tag), handle_(table.tag_handle()) {}

    bool first()
    {
        uint8_t key[KEY_VALUES_SIZE] = {};
        uint32_t record = 0;
        Status status = key_go_first(handle_, key, &record);
        if (status == XDB_W_FILE_EMPTY || status == XDB_W_NO_MORE_KEYS)
            return false;
        if (status < 0)
            fail_status(table_.index_path(), status);
        take(key, record);
        return true;
    }

    bool seek(const std::string& search, int32_t mode)
    {
        uint8_t key[KEY_VALUES_SIZE] = {};
        uint32_t record = 0;
        // An empty tag is told by the walk; a search of one gives no key.
        Status status = key_go_first(handle_, key, &record);
        if (status == XDB_W_FILE_EMPTY)
            return false;
        if (status < 0)
            fail_status(table_.index_path(), status);
        std::memset(key, 0, sizeof key);
        std::memcpy(key, search.data(), search.size());
        if (tag_.compare_type != TAG_KEY_CHARACTER) {
            status = key_search(handle_, key, &record, mode);
            if (status < 0)
                fail_status(table_.index_path(), status);
            take(key, record);
            return true;
        }
        KeyPartDesc part{0, 11, static_cast<int32_t>(search.size()), 0};
        KeyPartDesc* parts[] = {&part};
        KeyDesc desc{1, parts};
        return through_exports(key, mode, &desc, 0);
    }

    bool next()
    {
        if (tag_.compare_type != TAG_KEY_CHARACTER) {
            uint8_t key[KEY_VALUES_SIZE] = {};
            uint32_t record = 0;
            Status status = key_go_next(handle_, key, &record);
            if (status == XDB_W_NO_MORE_KEYS)
                return false;
            if (status < 0)
                fail_status(table_.index_path(), status);
            take(key, record);
            return true;
        }
        uint8_t key[KEY_VALUES_SIZE] = {};
        KeyPartDesc part{0, 11, tag_.key_length, 0};
        KeyPartDesc* parts[] = {&part};
        KeyDesc desc{1, parts};
        return through_exports(key, 'A', &desc, 0);
    }

    const std::string& key() const { return key_; }
    int32_t record() const { return record_; }

private:
    void take(const uint8_t* key, uint32_t record)
    {
        key_.assign(reinterpret_cast<const char*>(key), static_cast<size_t>(tag_.key_length));
        record_ = static_cast<int32_t>(record);
    }

    bool through_exports(uint8_t* key_values, int32_t mode, const KeyDesc* desc, int32_t first)
    {
        std::vector<uint8_t> record(65536);
        int16_t key_found = 0;
        int16_t record_found = 0;
        int32_t record_number = 0;
        int32_t table_handle = table_.table_handle();
        // No field descriptors are needed: the record is read again by number.
        std::vector<HostFieldDesc> descriptors(table_.fields().size());
        std::vector<HostFieldDesc*> pointers;
        for (HostFieldDesc& d : descriptors) {
            d.name = "";
            d.offset = 0;
            d.value_type = 6;
            pointers.push_back(&d);
        }
        // Every field goes to offset 0 of a buffer wide enough for any one.
        std::vector<int16_t> nulls(descriptors.size() + 1);
        Status status = XDBReadOrSearchRecordByKey(&table_handle, &handle_, key_values, 0, mode, desc, &key_found,
                                                   record.data(), pointers.data(), nulls.data(), &record_number,
                                                   &record_found, first);
        if (status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY)
            return false;
        if (status < 0)
            fail_status(table_.index_path(), status);
        if (!key_found)
            return false;
        // The key text comes back blank-filled by the tag and cut at its zero.
        std::string text(reinterpret_cast<char*>(key_values), strnlen(reinterpret_cast<char*>(key_values),
                                                                      static_cast<size_t>(tag_.key_length)));
        text.resize(static_cast<size_t>(tag_.key_length), ' ');
        key_ = text;
        record_ = record_number;
        return true;
    }

    Table& table_;
    const TagFacts& tag_;
    int32_t handle_;
    std::string key_;
    int32_t record_ = 0;
};

}  // namespace

int
run_find(const FindOptions& options)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.tag = options.tag;
    open_options.need_index = true;
    open_options.encoding = options.encoding;
    Table table(options.table, open_options);
    TagFacts tag = tag_facts(table.tag_handle());
    bool exact = options.mode == "exact";
    Search search = build_search(tag, table.fields(), options.keys, table.transcoder(), exact);

    // Whether a key satisfies the mode, compared in ascending key order.
    auto order = [&](const std::string& key) {
        return key_compare(reinterpret_cast<const uint8_t*>(key.data()),
                           reinterpret_cast<const uint8_t*>(search.key.data()), tag.compare_type,
                           search.compare_length);
    };
    auto wanted = [&](const std::string& key) {
        int32_t r = search.key.empty() ? 0 : order(key);
        if (options.mode == "ge")
            return r >= 0;
        if (options.mode == "le")
            return r <= 0;
        return r == 0;
    };
    // The keys wanted form a run of the tag's order: from the search
    // position on, or from the first key on.
    bool from_first = options.mode == (tag.descending ? "ge" : "le");
    int32_t mode = options.mode == "le" ? 12 : 14;  // at or below; at or above

    Cursor cursor(table, tag);
    RecordWriter writer(stdout, options.format, table.fields(), false);
    writer.begin();
    int64_t written = 0;
    Record record;
    bool more = from_first ? cursor.first() : cursor.seek(search.key, mode);
    while (more && wanted(cursor.key())) {
        if (options.limit >= 0 && written >= options.limit)
            break;
        if (table.read(cursor.record(), record) && !record.deleted) {
            writer.write(record);
            ++written;
        }
        more = cursor.next();
    }
    writer.end();
    table.close();
    return written > 0 ? 0 : 1;
}

}  // namespace xdbtool
