// Keyed search by several parts, against an order model: every record's key
// built here from its values, the tag's entries sorted by it, and what each
// search must find read off that order.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Fields: LAST C(8), FIRST C(6), CITY C(8), ZIP N(5,0), BORN D.
enum PeopleField { P_LAST, P_FIRST, P_CITY, P_ZIP, P_BORN, P_COUNT };
// Widths in the order of PeopleField, used to create the table. The record text that build_people
// lays out by hand has to use the same widths in the same order, or later fields shift.
constexpr int32_t PEOPLE_LENGTHS[P_COUNT] = {8, 6, 8, 5, 8};

// One row of the table. Its place in PEOPLE gives its record number: PEOPLE[0] is appended first
// and becomes record 1, which tag_order relies on when it numbers entries i + 1.
struct Person {
    const char* last;
    const char* first;
    const char* city;
    int zip;
    const char* born;
};

// Names and cities in mixed case, runs of equal leading parts, and equal
// whole keys under UPPER(CITY)+STR(ZIP,5) (records 1, 2 and 8).
const Person PEOPLE[] = {
    {"Smith", "John", "boston", 2134, "19800229"},   {"Smith", "Anna", "Boston", 2134, "19751231"},
    {"Jones", "Mary", "austin", 73301, "19900101"},  {"Smith", "Zoe", "denver", 80201, "19800229"},
    {"Brown", "Bob", "boston", 2210, "20000101"},    {"Smithson", "Al", "austin", 73301, "19620704"},
    {"Jones", "Abe", "Denver", 80202, "19900102"},   {"Adams", "Carl", "BOSTON", 2134, "19551105"},
};

// Maps ASCII letters only, independent of the locale. The names and cities here hold nothing else.
std::string
upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Drops trailing spaces only. A value of nothing but spaces becomes the empty string, and leading
// spaces stay.
std::string
rtrim(const std::string& value)
{
    std::string text = value;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Right-aligns the number in five columns, as the N(5,0) field stores it: 2134 becomes " 2134". A
// number of more than five digits would come out wider and shift what follows it.
std::string
zip_text(int zip)
{
    char text[16];
    std::snprintf(text, sizeof text, "%5d", zip);
    return text;
}

// A tag of the fixture: its expression, and how the test builds each
// part's text from a value: whole (the width the part has in the key), or
// as a prefix (the leading characters the value gives).
struct PartModel {
    // Tells search_text whether the part can be cut to a prefix: it cuts a text part only, so a
    // number or a date is taken whole in the prefix modes too.
    int32_t kind;
    // Used for each part but a last text part of a prefix search. It pads, trims or converts as
    // the tag's expression does, so "Smith" for LAST gives "Smith" and three spaces.
    std::string (*whole)(const std::string& value);
    // Adds no padding to a text, since blanks after "Smi" would keep it from matching "Smith".
    std::string (*prefix)(const std::string& value);
};

// Describes a tag twice over: `key` builds the whole key from a person, while `parts` build the
// text to look for from search values. Both have to follow `expression`, or the model's order and
// its searches no longer fit together.
struct TagModel {
    const char* name;
    const char* expression;
    bool descending;
    // The length the tag is created with, and the length to which the model cuts its keys and
    // search texts. For CZ it is 8 for the city and 5 for the number, 13 in all.
    int32_t key_length;
    // In the order of the expression. A search gives values for the leading parts, so value i
    // belongs to parts[i].
    std::vector<PartModel> parts;
    // The key of a record, as the test builds it.
    std::string (*key)(const Person& p);
};

std::string
text_of_last(const std::string& v)
{
    return pad(v, 8);
}
std::string
text_of_first(const std::string& v)
{
    return pad(v, 6);
}
std::string
text_of_city(const std::string& v)
{
    return upper(pad(v, 8));
}
// Takes the value as decimal text and rounds it to a whole number, so "80201.4" gives "80201".
// Text that is no number, such as "12a", never gets here: those cases expect a refusal and leave
// the loop before the model is asked.
std::string
text_of_zip(const std::string& v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%5.0f", std::strtod(v.c_str(), nullptr));
    return text;
}
std::string
text_as_is(const std::string& v)
{
    return v;
}
std::string
text_upper(const std::string& v)
{
    return upper(v);
}
// Pads to 14, the key length of LN, whose single value is the key itself. The text is not
// upper-cased, so a case on LN has to give capitals.
std::string
text_of_raw_key(const std::string& v)
{
    return pad(v, 14);
}

const PartModel LAST_PART{ACCESS_VALUE_TEXT, text_of_last, text_as_is};
// Without padding this part has no fixed width, so the text after it starts at a different place
// for each length of name: "Smith" puts FIRST at offset 5, "Smithson" at 8.
const PartModel TRIMMED_LAST_PART{ACCESS_VALUE_TEXT, rtrim, text_as_is};
// SUBSTR counts from 1 and substr from 0, so SUBSTR(LAST,2,4) is substr(1, 4) of the padded name:
// "Smith" gives "mith".
const PartModel MIDDLE_OF_LAST_PART{ACCESS_VALUE_TEXT, [](const std::string& v) { return pad(v, 8).substr(1, 4); },
                                    text_as_is};
const PartModel FIRST_PART{ACCESS_VALUE_TEXT, text_of_first, text_as_is};
// The prefix is upper-cased as well, because the keys hold capitals: "bos" has to become "BOS" to
// match "BOSTON".
const PartModel CITY_PART{ACCESS_VALUE_TEXT, text_of_city, text_upper};
// Both functions give the full five columns. Leading digits are no usable prefix of a
// right-aligned number: "21" would not match " 2134".
const PartModel ZIP_PART{ACCESS_VALUE_NUMBER, text_of_zip, text_of_zip};
// The value is already the eight digits YYYYMMDD that DTOS gives, so it goes into the key
// unchanged, and the order of the texts is the order of the dates.
const PartModel BORN_PART{ACCESS_VALUE_DATE, text_as_is, text_as_is};
const PartModel RAW_PART{ACCESS_VALUE_TEXT, text_of_raw_key, text_as_is};

// LF and DLF have the same keys in opposite order. TF trims LAST and then fills the whole key up
// to 14, so Smith John gives "SmithJohn" and five spaces, where LF has "Smith   John" and two.
// build_people creates the tags from this table, and tag_model finds them in it by name.
const TagModel TAGS[] = {
    {"LF", "LAST+FIRST", false, 14, {LAST_PART, FIRST_PART},
     [](const Person& p) { return pad(p.last, 8) + pad(p.first, 6); }},
    {"DLF", "LAST+FIRST", true, 14, {LAST_PART, FIRST_PART},
     [](const Person& p) { return pad(p.last, 8) + pad(p.first, 6); }},
    {"CZ", "UPPER(CITY)+STR(ZIP,5)", false, 13, {CITY_PART, ZIP_PART},
     [](const Person& p) { return upper(pad(p.city, 8)) + zip_text(p.zip); }},
    {"BF", "DTOS(BORN)+FIRST", false, 14, {BORN_PART, FIRST_PART},
     [](const Person& p) { return std::string(p.born) + pad(p.first, 6); }},
    {"TF", "TRIM(LAST)+FIRST", false, 14, {TRIMMED_LAST_PART, FIRST_PART},
     [](const Person& p) { return pad(rtrim(pad(p.last, 8)) + pad(p.first, 6), 14); }},
    {"FS", "FIRST+SUBSTR(LAST,2,4)", false, 10, {FIRST_PART, MIDDLE_OF_LAST_PART},
     [](const Person& p) { return pad(p.first, 6) + pad(p.last, 8).substr(1, 4); }},
    // Not made of parts: one value, the key itself.
    {"LN", "UPPER(LAST+FIRST)", false, 14, {RAW_PART},
     [](const Person& p) { return upper(pad(p.last, 8) + pad(p.first, 6)); }},
};

// Throws for a name that TAGS lacks, so a mistyped case stops the test instead of being compared
// with another tag's model. The tag L is one such name: it exists in the index but has no model.
const TagModel&
tag_model(const std::string& name)
{
    for (const TagModel& t : TAGS)
        if (name == t.name)
            return t;
    throw std::runtime_error("no tag " + name);
}

// Creates the table and its index, then appends each person and inserts the keys by hand. The
// ASSERT macros need a function that returns void, and a failed one leaves this function only, not
// the test that called it.
void
build_people(const std::string& base)
{
    FieldInfo fields[P_COUNT] = {};
    const char* names[P_COUNT] = {"LAST", "FIRST", "CITY", "ZIP", "BORN"};
    const char types[P_COUNT] = {'C', 'C', 'C', 'N', 'D'};
    for (int i = 0; i < P_COUNT; ++i) {
        // The copy stops one byte short of the array, and the array starts as zeros, so the name
        // stays terminated whatever its length.
        std::strncpy(fields[i].name, names[i], sizeof fields[i].name - 1);
        fields[i].type = types[i];
        fields[i].length = PEOPLE_LENGTHS[i];
    }
    std::string table = base + ".dbf", index = base + ".mdx";
    ASSERT_EQ(dbf_create(table.c_str(), P_COUNT, fields, 2 | DBF_CREATE_PRODUCTION), 0);
    ASSERT_EQ(mdx_create(index.c_str(), 2, 0x200), 0);
    int32_t t = -1, x = -1;
    ASSERT_EQ(dbf_open(&t, table.c_str(), 0, nullptr), 0);
    ASSERT_EQ(mdx_open(&x, index.c_str(), 0), 0);
    // One handle for each entry of TAGS, in that order. They stay open through the appends below,
    // which insert into each of them.
    std::vector<int32_t> handles;
    for (const TagModel& tag : TAGS) {
        // The direction is a property of the tag in the index. The keys inserted into DLF are
        // built like those of LF.
        uint32_t options = 'C' | (tag.descending ? TAG_OPTION_DESCENDING : 0);
        ASSERT_EQ(mdx_tag_create(x, tag.name, options, tag.expression, static_cast<uint16_t>(tag.key_length)), 0);
        int32_t handle = -1;
        ASSERT_EQ(mdx_tag_open_by_name(&handle, x, tag.name), 0);
        handles.push_back(handle);
    }
    // Its handle is not kept, so the loop below inserts no keys into it. It serves the test of the
    // parts, as a tag over one plain field.
    ASSERT_EQ(mdx_tag_create(x, "L", 'C', "LAST", 8), 0);
    for (const Person& p : PEOPLE) {
        // CurrentTable stands for the selected table, so the selection has to come before its work
        // record is taken.
        ASSERT_EQ(dbf_select(t), 0);
        uint8_t* record = CurrentTable->work_record;
        // The record as the file holds it: a blank first byte marks it as not deleted, then come
        // the fields without separators, 1 + 8 + 6 + 8 + 5 + 8 = 36 bytes. A changed field width
        // has to be changed here too.
        std::string bytes = " " + pad(p.last, 8) + pad(p.first, 6) + pad(p.city, 8) + zip_text(p.zip) + p.born;
        std::memcpy(record, bytes.data(), bytes.size());
        int32_t number = 0;
        ASSERT_EQ(dbf_write_record(t, nullptr, &number, DBF_WRITE_APPEND), 0);
        // key_build is given the table and the tag but no record, so the record just appended is
        // read back to be the current one before its keys are built.
        ASSERT_GE(dbf_read_record(t, nullptr, number), 0);
        for (int32_t handle : handles) {
            // key_build hands back a buffer that belongs to the caller, so it is released after
            // the insert, once for each tag.
            uint8_t* key = nullptr;
            ASSERT_EQ(key_build(t, handle, &key), 0);
            ASSERT_EQ(key_insert(handle, key, static_cast<uint32_t>(number)), 0);
            (void)mem_free(key);
        }
    }
    // Index and table are closed before the tests open them again through acc_open, one of whose
    // modes is exclusive.
    ASSERT_EQ(mdx_close(x), 0);
    ASSERT_EQ(dbf_close(t), 0);
}

// Tags are addressed by their position in the open table, which the tests look up by name rather
// than assume. Gives -1 when no tag has the name; the comparison heeds case.
int32_t
tag_number(const AccessTable& open, const char* name)
{
    for (int32_t t = 0; t < open.tag_count; ++t) {
        AccessTag tag{};
        if (acc_tag(&open, t, &tag) == 0 && std::strcmp(tag.name, name) == 0)
            return t;
    }
    return -1;
}

// The values of a case as search values; the texts they point to live in
// `values`.
std::vector<AccessKey>
typed(const std::vector<std::string>& values, const std::vector<int32_t>& kinds)
{
    std::vector<AccessKey> keys;
    for (size_t i = 0; i < values.size(); ++i) {
        AccessKey k{};
        // `kinds` has to be at least as long as `values`. The kind alone says which of the members
        // filled below is meant, so a case can give a text where the tag wants a number and expect
        // XDB_E_KEY_TYPE.
        k.kind = kinds[i];
        const std::string& v = values[i];
        k.bytes = reinterpret_cast<const uint8_t*>(v.data());
        k.length = static_cast<uint32_t>(v.size());
        k.decimal = v.c_str();
        // Splits any text of eight characters as YYYYMMDD, whatever its kind. Nothing is checked:
        // "20010229" goes on as 29 February 2001, so that the search itself has to refuse it.
        if (v.size() == 8) {
            k.year = std::atoi(v.substr(0, 4).c_str());
            k.month = std::atoi(v.substr(4, 2).c_str());
            k.day = std::atoi(v.substr(6, 2).c_str());
        }
        keys.push_back(k);
    }
    return keys;
}

// The tag's entries in tag order: keys sorted (equal keys in record order,
// as insertion leaves them), greatest first on a descending tag.
struct Entry {
    // Cut to the tag's key length and padded like the key in the index, so entries compare by
    // plain text.
    std::string key;
    uint32_t record;
};

std::vector<Entry>
tag_order(const TagModel& tag)
{
    std::vector<Entry> entries;
    // Records count from 1 and the array from 0, hence i + 1.
    for (size_t i = 0; i < std::size(PEOPLE); ++i)
        entries.push_back({tag.key(PEOPLE[i]).substr(0, static_cast<size_t>(tag.key_length)),
                           static_cast<uint32_t>(i + 1)});
    // The sort has to be stable: records 1, 2 and 8 share the key "BOSTON   2134" in CZ and must
    // stay in that order. The strict comparison in both directions keeps equal keys in record
    // order on a descending tag as well.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        return tag.descending ? a.key > b.key : a.key < b.key;
    });
    return entries;
}

bool
is_prefix_mode(int32_t mode)
{
    return mode == ACCESS_SEARCH_PREFIX || mode == ACCESS_SEARCH_PREFIX_AT_OR_AFTER ||
           mode == ACCESS_SEARCH_PREFIX_AT_OR_BEFORE;
}

// What the search compares the entries' keys with: the whole key when every
// part is given whole, else the leading text of the parts given.
std::string
search_text(const TagModel& tag, const std::vector<std::string>& values, int32_t mode)
{
    // On LF the values "Smith" and "J" give "Smith   J" in a prefix mode, which John's key begins
    // with. In an exact search "Smith" and "Jo" give "Smith   Jo" filled up to 14, which equals no
    // key.
    bool prefix = is_prefix_mode(mode);
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        const PartModel& part = tag.parts[i];
        bool cut = prefix && i + 1 == values.size() && part.kind == ACCESS_VALUE_TEXT;
        text += cut ? part.prefix(values[i]) : part.whole(values[i]);
    }
    // Matters for TF, whose parts add up to less than the key: "Smith" and "John  " make 11
    // characters, and three blanks complete the 14. With fewer parts the text stays short, so that
    // it matches by its leading characters.
    if (!prefix && values.size() == tag.parts.size())
        text = pad(text, static_cast<size_t>(tag.key_length));
    return text.substr(0, static_cast<size_t>(tag.key_length));
}

// The entries the search belongs to, in tag order from the one it finds:
// empty when it finds none.
std::vector<uint32_t>
model_run(const TagModel& tag, const std::vector<std::string>& values, int32_t mode)
{
    std::vector<Entry> order = tag_order(tag);
    std::string wanted = search_text(tag, values, mode);
    // Negative when the key lies below the wanted text, 0 when it begins with it, positive above.
    // An empty text gives 0 for each entry, so an empty prefix finds the whole tag.
    auto compared = [&](const Entry& e) { return e.key.substr(0, wanted.size()).compare(wanted); };
    // Tells whether an entry belongs to the search. It goes by the value of the key and not by its
    // place in the tag, so it serves both directions.
    auto member = [&](const Entry& e) {
        int c = compared(e);
        switch (mode) {
        case ACCESS_SEARCH_EXACT:
        case ACCESS_SEARCH_PREFIX: return c == 0;
        case ACCESS_SEARCH_AT_OR_AFTER:
        case ACCESS_SEARCH_PREFIX_AT_OR_AFTER: return c >= 0;
        default: return c <= 0;
        }
    };
    bool after = mode == ACCESS_SEARCH_AT_OR_AFTER || mode == ACCESS_SEARCH_PREFIX_AT_OR_AFTER;
    bool before = mode == ACCESS_SEARCH_AT_OR_BEFORE || mode == ACCESS_SEARCH_PREFIX_AT_OR_BEFORE;
    // An equal key first; else the nearest key above (after) or below
    // (before), the entry of it that stands nearest to the value.
    long found = -1;
    // Takes the first equal entry in tag order even for at-or-before. On LF, at or before "Jones"
    // starts at Abe (record 7) and goes on to Mary (3), not the other way round.
    for (size_t i = 0; i < order.size() && found < 0; ++i)
        if (compared(order[i]) == 0)
            found = static_cast<long>(i);
    if (found < 0 && (after || before)) {
        // With LF in the order 8, 5, 7, 3, 2, 1, 4, 6 and the value Smith, B: at-or-after takes
        // the first entry above, John (1), and at-or-before the last one below, Anna (2). DLF is
        // reversed, so there at-or-after needs the last entry above and at-or-before the first one
        // below.
        bool above_first = after != tag.descending;  // the wanted side comes later in tag order
        for (size_t i = 0; i < order.size(); ++i) {
            int c = compared(order[i]);
            bool side = after ? c > 0 : c < 0;
            if (!side)
                continue;
            if (above_first) {
                found = static_cast<long>(i);
                break;
            }
            // No break here: the wanted side comes first in tag order, so its last entry is the
            // nearest, and each hit replaces the one before.
            found = static_cast<long>(i);
        }
    }
    std::vector<uint32_t> run;
    // Stops at the first entry that no longer belongs. At or after Smith, B this gives 1, 4, 6 on
    // LF but just 1 on DLF, where the next entry is already below. With `found` at -1 the loop
    // does not start and the run is empty.
    for (long i = found; i >= 0 && i < static_cast<long>(order.size()) && member(order[i]); ++i)
        run.push_back(order[i].record);
    return run;
}

// The entries the search belongs to from the tag's first entry on.
std::vector<uint32_t>
model_run_from_first(const TagModel& tag, const std::vector<std::string>& values, int32_t mode)
{
    // Meant for searches whose entries begin at the head of the tag: at-or-before on an ascending
    // tag and at-or-after on a descending one. For Smith, B that is 8, 5, 7, 3, 2 on LF and 6, 4,
    // 1 on DLF.
    std::vector<Entry> order = tag_order(tag);
    std::string wanted = search_text(tag, values, mode);
    std::vector<uint32_t> run;
    for (const Entry& e : order) {
        int c = e.key.substr(0, wanted.size()).compare(wanted);
        // The conditional applies to the mode test as a whole: c >= 0 for the two at-or-after
        // modes, c <= 0 otherwise. Entries that belong stand together, so the first other one ends
        // the run.
        if (!(mode == ACCESS_SEARCH_AT_OR_AFTER || mode == ACCESS_SEARCH_PREFIX_AT_OR_AFTER ? c >= 0 : c <= 0))
            break;
        run.push_back(e.record);
    }
    return run;
}

// A way to open the table. All the search cases are run once under each of them and must give the
// same results.
struct ModeCase {
    const char* name;
    int32_t mode;
    int32_t scheme;
};

constexpr ModeCase OPEN_MODES[] = {
    {"read-only", ACCESS_READ_ONLY, 0}, {"shared", ACCESS_SHARED, 2}, {"exclusive", ACCESS_EXCLUSIVE, 0}};

}  // namespace

// Each mode on each kind of several-part tag, fewer parts, a descending
// tag, and the refusals: the entry found and the run stepped through from
// it are the model's.
TEST_F(AccessTest, SearchByPartsFindsWhatTheOrderModelFinds)
{
    build_people(base());
    constexpr int32_t T = ACCESS_VALUE_TEXT, N = ACCESS_VALUE_NUMBER, D = ACCESS_VALUE_DATE;
    struct Case {
        const char* name;
        const char* tag;
        std::vector<std::string> values;
        std::vector<int32_t> kinds;
        int32_t mode;
        Status expect;          // 0 found, 204 none, or the refusal
        bool rounded = false;   // a number rounded to its field's decimals
    };
    // TF shows why a trimmed part is special: with LAST alone nothing fixes where the name ends,
    // so an exact search by it is refused, while a prefix is taken. "Smithb" at or after finds
    // SmithsonAl (6), because lower-case b sorts above the capitals of SmithAnna, SmithJohn and
    // SmithZoe and below the s of Smithson.
    const Case cases[] = {
        {"both parts", "LF", {"Smith", "John"}, {T, T}, ACCESS_SEARCH_EXACT, 0},
        {"a prefix of the last part is not exact", "LF", {"Smith", "Jo"}, {T, T}, ACCESS_SEARCH_EXACT, 204},
        {"fewer parts", "LF", {"Smith"}, {T}, ACCESS_SEARCH_EXACT, 0},
        {"fewer parts, a prefix of the first is not exact", "LF", {"Smit"}, {T}, ACCESS_SEARCH_EXACT, 204},
        {"prefix of the last part", "LF", {"Smith", "J"}, {T, T}, ACCESS_SEARCH_PREFIX, 0},
        {"prefix of the first part", "LF", {"Smi"}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"empty prefix", "LF", {""}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"at or after, between keys", "LF", {"Smith", "B"}, {T, T}, ACCESS_SEARCH_AT_OR_AFTER, 0},
        {"at or before, between keys", "LF", {"Smith", "B"}, {T, T}, ACCESS_SEARCH_AT_OR_BEFORE, 0},
        {"at or before, fewer parts", "LF", {"Jones"}, {T}, ACCESS_SEARCH_AT_OR_BEFORE, 0},
        {"prefix at or after", "LF", {"Smith", "Z"}, {T, T}, ACCESS_SEARCH_PREFIX_AT_OR_AFTER, 0},
        {"prefix at or before", "LF", {"Jones", "B"}, {T, T}, ACCESS_SEARCH_PREFIX_AT_OR_BEFORE, 0},
        {"before the first", "LF", {"Aa"}, {T}, ACCESS_SEARCH_AT_OR_BEFORE, 204},
        {"after the last", "LF", {"Zz"}, {T}, ACCESS_SEARCH_AT_OR_AFTER, 204},
        {"a part too long", "LF", {"Smithsonian"}, {T}, ACCESS_SEARCH_EXACT, XDB_E_KEY_LENGTH},
        {"the last part too long", "LF", {"Smith", "Johnathan"}, {T, T}, ACCESS_SEARCH_PREFIX, XDB_E_KEY_LENGTH},
        {"more values than parts", "LF", {"Smith", "John", "x"}, {T, T, T}, ACCESS_SEARCH_EXACT,
         XDB_E_OPERAND_COUNT},
        {"no value", "LF", {}, {}, ACCESS_SEARCH_EXACT, XDB_E_OPERAND_COUNT},
        {"a number for a text part", "LF", {"Smith", "1"}, {T, N}, ACCESS_SEARCH_EXACT, XDB_E_KEY_TYPE},
        {"descending, fewer parts", "DLF", {"Smith"}, {T}, ACCESS_SEARCH_EXACT, 0},
        {"descending, at or after", "DLF", {"Smith", "B"}, {T, T}, ACCESS_SEARCH_AT_OR_AFTER, 0},
        {"descending, at or before", "DLF", {"Smith", "B"}, {T, T}, ACCESS_SEARCH_AT_OR_BEFORE, 0},
        {"descending, prefix", "DLF", {"Smi"}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"descending, prefix at or before", "DLF", {"Jones", "B"}, {T, T}, ACCESS_SEARCH_PREFIX_AT_OR_BEFORE, 0},
        {"descending, at or after, fewer parts", "DLF", {"K"}, {T}, ACCESS_SEARCH_AT_OR_AFTER, 0},
        {"UPPER of the text, STR of the number", "CZ", {"boston", "2134"}, {T, N}, ACCESS_SEARCH_EXACT, 0},
        {"the number printed as its field holds it", "CZ", {"denver", "80201.4"}, {T, N}, ACCESS_SEARCH_EXACT, 0,
         true},
        {"UPPER of a fewer-parts text", "CZ", {"Boston"}, {T}, ACCESS_SEARCH_EXACT, 0},
        {"UPPER of a prefix", "CZ", {"bos"}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"a number as the last prefix part is whole", "CZ", {"boston", "2134"}, {T, N}, ACCESS_SEARCH_PREFIX, 0},
        {"number at or after", "CZ", {"austin", "70000"}, {T, N}, ACCESS_SEARCH_AT_OR_AFTER, 0},
        {"a number too wide for its field", "CZ", {"boston", "123456"}, {T, N}, ACCESS_SEARCH_EXACT,
         XDB_E_BAD_DATA},
        {"no number", "CZ", {"boston", "12a"}, {T, N}, ACCESS_SEARCH_EXACT, XDB_E_BAD_DATA},
        {"a city too long", "CZ", {"bostonian"}, {T}, ACCESS_SEARCH_EXACT, XDB_E_KEY_LENGTH},
        {"date and text", "BF", {"19800229", "John"}, {D, T}, ACCESS_SEARCH_EXACT, 0},
        {"a date alone", "BF", {"19800229"}, {D}, ACCESS_SEARCH_EXACT, 0},
        {"a date and a prefix", "BF", {"19800229", "Z"}, {D, T}, ACCESS_SEARCH_PREFIX, 0},
        {"date at or after", "BF", {"19900101"}, {D}, ACCESS_SEARCH_AT_OR_AFTER, 0},
        {"date at or before", "BF", {"19900101", "B"}, {D, T}, ACCESS_SEARCH_AT_OR_BEFORE, 0},
        {"an impossible date", "BF", {"20010229"}, {D}, ACCESS_SEARCH_EXACT, XDB_E_INVALID_DATE},
        {"a text for the date", "BF", {"19800229"}, {T}, ACCESS_SEARCH_EXACT, XDB_E_KEY_TYPE},
        {"a trimmed part, every part given", "TF", {"Smith", "John"}, {T, T}, ACCESS_SEARCH_EXACT, 0},
        {"a trimmed part, fewer parts", "TF", {"Smith"}, {T}, ACCESS_SEARCH_EXACT, XDB_E_BAD_KEY_EXPRESSION},
        {"a trimmed part before a prefix", "TF", {"Smith", "J"}, {T, T}, ACCESS_SEARCH_PREFIX,
         XDB_E_BAD_KEY_EXPRESSION},
        {"a prefix of a trimmed part", "TF", {"Smi"}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"a prefix at or after of a trimmed part", "TF", {"Smithb"}, {T}, ACCESS_SEARCH_PREFIX_AT_OR_AFTER, 0},
        {"SUBSTR part given whole after another", "FS", {"John", "Smith"}, {T, T}, ACCESS_SEARCH_EXACT, 0},
        {"fewer parts before SUBSTR", "FS", {"Zoe"}, {T}, ACCESS_SEARCH_EXACT, 0},
        {"a prefix through SUBSTR", "FS", {"John", "Sm"}, {T, T}, ACCESS_SEARCH_PREFIX, XDB_E_BAD_KEY_EXPRESSION},
        {"not made of parts: the key itself", "LN", {"SMITH   JOHN"}, {T}, ACCESS_SEARCH_EXACT, 0},
        {"not made of parts: a prefix of the key", "LN", {"SMITH"}, {T}, ACCESS_SEARCH_PREFIX, 0},
        {"not made of parts: one value only", "LN", {"SMITH", "JOHN"}, {T, T}, ACCESS_SEARCH_EXACT,
         XDB_E_OPERAND_COUNT},
    };
    // The table is built once and only searched, so the three openings see the same entries. Each
    // is closed before the next one begins.
    for (const ModeCase& m : OPEN_MODES) {
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            const TagModel& model = tag_model(c.tag);
            int32_t tag = tag_number(open, c.tag);
            ASSERT_GE(tag, 0);
            // The keys point into the texts of the case, which outlive them.
            std::vector<AccessKey> keys = typed(c.values, c.kinds);
            RecordHolder held;
            // The search in a single call. The same search is made again below in two steps, by
            // acc_search_key and acc_search_find, and only there is the entry found compared with
            // the model.
            Status status = acc_search_parts(&open, tag, keys.data(), static_cast<int32_t>(keys.size()), c.mode,
                                             &held.record);
            ASSERT_EQ(status, c.expect);
            // Negative statuses are refusals: there is no entry to compare, and the model is not
            // made for such values.
            if (c.expect < 0)
                continue;
            std::vector<uint32_t> expected = model_run(model, c.values, c.mode);
            // Checks the case against the model before the library is judged by either, so a wrong
            // expectation in the table shows up as such.
            ASSERT_EQ(expected.empty(), c.expect != 0) << "the model disagrees with the case";
            if (c.expect != 0) {
                EXPECT_EQ(held.record.number, 0u) << "the record is left as it was";
                continue;
            }
            // The run from the entry found, stepped through in tag order.
            AccessSearchKey key{};
            // A rounded number is reported here as a warning, while acc_search_parts above
            // returned 0 for the same values.
            ASSERT_EQ(acc_search_key(&open, tag, keys.data(), static_cast<int32_t>(keys.size()), c.mode, &key),
                      c.rounded ? XDB_W_NUMERIC_ROUNDED : 0);
            std::vector<uint32_t> run;
            // A tag has eight entries, so a correct run ends well before 20. The limit keeps a
            // step that never ends from hanging the test.
            for (status = acc_search_find(&open, &key, &held.record); status == 0 && run.size() < 20;
                 status = acc_search_step(&open, &key, ACCESS_NEXT, &held.record))
                run.push_back(held.record.number);
            // A run cut off by the limit leaves the status at 0 and fails here, even if its
            // entries looked right so far.
            EXPECT_TRUE(status == XDB_W_KEY_NOT_FOUND || status == XDB_W_NO_MORE_KEYS) << status;
            EXPECT_EQ(run, expected);
            // Entries equal to the value stand together and the search finds the first of them, so
            // these modes have nothing on the other side.
            if (c.mode == ACCESS_SEARCH_EXACT || c.mode == ACCESS_SEARCH_PREFIX)
                continue;
            // The other side of an at-or-after / at-or-before search: from
            // the tag's first entry on.
            bool from_first = (c.mode == ACCESS_SEARCH_AT_OR_AFTER || c.mode == ACCESS_SEARCH_PREFIX_AT_OR_AFTER) ==
                              model.descending;
            // Otherwise the run found above already reached the end of the tag, as at-or-after
            // does on an ascending one.
            if (!from_first)
                continue;
            run.clear();
            // Uses the key of the search again, starting at the tag's first entry instead of the
            // nearest one. For Smith, B at or before on LF the search gave only record 2; this run
            // begins at 8 and ends at 2.
            for (status = acc_search_step(&open, &key, ACCESS_FIRST, &held.record); status == 0 && run.size() < 20;
                 status = acc_search_step(&open, &key, ACCESS_NEXT, &held.record))
                run.push_back(held.record.number);
            EXPECT_EQ(run, model_run_from_first(model, c.values, c.mode));
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// The parts a tag takes, and what a search leaves of the table's current
// record (nothing changed).
TEST_F(AccessTest, TagPartsDescribeTheValuesASearchTakes)
{
    build_people(base());
    struct Part {
        // What acc_tag_parts must report. A part whose width is not fixed has width 0, and one
        // that follows it has offset -1, as both parts of TF show. Field -1 means that the value
        // is the key itself and not one field, as for LN.
        int32_t field, kind, offset, width;
        // Whether the part may be given as a prefix. Numbers, dates and the SUBSTR part may not.
        bool prefix;
    };
    struct Case {
        const char* tag;
        std::vector<Part> parts;
    } cases[] = {
        {"LF", {{P_LAST, ACCESS_VALUE_TEXT, 0, 8, true}, {P_FIRST, ACCESS_VALUE_TEXT, 8, 6, true}}},
        {"CZ", {{P_CITY, ACCESS_VALUE_TEXT, 0, 8, true}, {P_ZIP, ACCESS_VALUE_NUMBER, 8, 5, false}}},
        {"BF", {{P_BORN, ACCESS_VALUE_DATE, 0, 8, false}, {P_FIRST, ACCESS_VALUE_TEXT, 8, 6, true}}},
        {"TF", {{P_LAST, ACCESS_VALUE_TEXT, 0, 0, true}, {P_FIRST, ACCESS_VALUE_TEXT, -1, 0, true}}},
        {"FS", {{P_FIRST, ACCESS_VALUE_TEXT, 0, 6, true}, {P_LAST, ACCESS_VALUE_TEXT, 6, 4, false}}},
        {"LN", {{-1, ACCESS_VALUE_TEXT, 0, 14, true}}},
        {"L", {{P_LAST, ACCESS_VALUE_TEXT, 0, 8, true}}},
    };
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        int32_t tag = tag_number(open, c.tag);
        ASSERT_GE(tag, 0);
        AccessKeyPart parts[ACCESS_KEY_PARTS_MAX] = {};
        int32_t count = 0;
        ASSERT_EQ(acc_tag_parts(&open, tag, parts, ACCESS_KEY_PARTS_MAX, &count), 0);
        ASSERT_EQ(count, static_cast<int32_t>(c.parts.size()));
        for (int32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(parts[i].field, c.parts[i].field);
            EXPECT_EQ(parts[i].kind, c.parts[i].kind);
            EXPECT_EQ(parts[i].offset, c.parts[i].offset);
            EXPECT_EQ(parts[i].width, c.parts[i].width);
            EXPECT_EQ(parts[i].prefix, c.parts[i].prefix);
        }
        // Too small a capacity writes only that many and still counts all.
        AccessKeyPart one[1] = {};
        EXPECT_EQ(acc_tag_parts(&open, tag, one, 1, &count), 0);
        EXPECT_EQ(count, static_cast<int32_t>(c.parts.size()));
        EXPECT_EQ(one[0].field, c.parts[0].field);
    }
    int32_t count = 0;
    // Tags count from 0, so tag_count is the first number that is out of range.
    EXPECT_EQ(acc_tag_parts(&open, open.tag_count, nullptr, 0, &count), XDB_E_TAG_HANDLE);
    // A null array is refused when the capacity says there is room in it. With capacity 0 it is
    // accepted, which the corpus test below uses to ask for the count alone.
    EXPECT_EQ(acc_tag_parts(&open, 0, nullptr, 1, &count), XDB_E_NULL_PARAMETER);

    // The record read last stays in the table's work record through the
    // building of searches, refused ones included.
    RecordHolder held;
    // Record 6 holds austin and 73301, not the values searched for below, so a search that left
    // its own values in the work record would change the bytes compared.
    ASSERT_EQ(acc_read(&open, 6, &held.record), 0);
    ASSERT_EQ(dbf_select(open.table_handle), 0);
    std::string before(reinterpret_cast<const char*>(CurrentTable->work_record),
                       static_cast<size_t>(CurrentTable->record_length));
    // Kept in a variable because the search values only point to these texts, which must live
    // until the last search is built.
    const std::vector<std::string> values = {"denver", "80201"};
    std::vector<AccessKey> keys = typed(values, {ACCESS_VALUE_TEXT, ACCESS_VALUE_NUMBER});
    AccessSearchKey key{};
    EXPECT_EQ(acc_search_key(&open, tag_number(open, "CZ"), keys.data(), 2, ACCESS_SEARCH_EXACT, &key), 0);
    // 8 characters for the city, upper-cased and padded, and 5 for the number. Both parts are
    // given, so the key has its full length.
    EXPECT_EQ(key.length, 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.bytes), 13), "DENVER  80201");
    // Only the decimal text is changed and `bytes` still holds 80201, so the refusal shows that a
    // number is read from `decimal`.
    keys[1].decimal = "x";
    EXPECT_EQ(acc_search_key(&open, tag_number(open, "CZ"), keys.data(), 2, ACCESS_SEARCH_EXACT, &key),
              XDB_E_BAD_DATA);
    // Selects the table again, so that CurrentTable is this table whatever the searches selected.
    ASSERT_EQ(dbf_select(open.table_handle), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CurrentTable->work_record),
                          static_cast<size_t>(CurrentTable->record_length)),
              before);
    EXPECT_EQ(acc_close(&open), 0);
}

// A tag of another writer over five character fields, searched by parts.
TEST_F(AccessTest, SearchByPartsInACorpusTag)
{
    std::string path = xdbtest::corpus("plc-project/XUTILS/listen/XR000001.DBF");
    AccessTable open{};
    ASSERT_GE(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
    int32_t tag = tag_number(open, "TAG_USEDOP");  // OPTYPE+OPACCESS+DBNB+BYTEADR+BITADR
    ASSERT_GE(tag, 0);
    int32_t count = 0;
    ASSERT_EQ(acc_tag_parts(&open, tag, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 5);
    // Every record is found by its own five values, and by its first two.
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    ASSERT_GT(header.record_count, 0u);
    // Listed in the order of the tag's expression, since the values are matched to the parts by
    // position.
    const char* fields[] = {"OPTYPE", "OPACCESS", "DBNB", "BYTEADR", "BITADR"};
    for (uint32_t n = 1; n <= header.record_count; ++n) {
        SCOPED_TRACE(n);
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, n, &held.record), 0);
        std::vector<AccessKey> keys;
        // Goes by the tag's order and looks each field up by name, so the order of the fields in
        // the table does not matter.
        for (const char* name : fields) {
            for (int32_t f = 0; f < held.record.field_count; ++f) {
                AccessField field{};
                ASSERT_EQ(acc_field(&open, f, &field), 0);
                if (std::strcmp(field.name, name) == 0) {
                    AccessKey k{};
                    k.kind = ACCESS_VALUE_TEXT;
                    // Points into the buffers of `held`, so that record must neither be read into
                    // again nor freed until the searches are done. The results go into a separate
                    // record for this reason.
                    k.bytes = held.record.values[f].bytes;
                    k.length = held.record.values[f].length;
                    keys.push_back(k);
                }
            }
        }
        // Fails if one of the names is not a field of the table, before a search is made with
        // values missing.
        ASSERT_EQ(keys.size(), 5u);
        // Five values make the whole key, two only its leading part. Both are exact searches, so
        // the two values are compared at their full widths.
        for (int32_t given : {5, 2}) {
            AccessSearchKey key{};
            ASSERT_EQ(acc_search_key(&open, tag, keys.data(), given, ACCESS_SEARCH_EXACT, &key), 0);
            RecordHolder found;
            // Several records can share the values given, so the search need not stop on record n
            // at once. It has to turn up somewhere in the run.
            bool seen = false;
            int32_t steps = 0;
            // Looks at 100 entries at most, which also ends the loop if the steps never do. A
            // record further back in its run would count as not seen.
            for (Status s = acc_search_find(&open, &key, &found.record); s == 0 && steps < 100;
                 s = acc_search_step(&open, &key, ACCESS_NEXT, &found.record), ++steps)
                seen = seen || found.record.number == n;
            EXPECT_TRUE(seen) << given << " parts";
        }
    }
    EXPECT_EQ(acc_close(&open), 0);
}
