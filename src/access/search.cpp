// Keyed search by typed values: the values become a key in the tag's stored
// form (or the leading bytes of one), and the tree search finds its entry.
// A tag whose expression joins parts takes a value per part; its key is
// the tag's expression evaluated over a scratch record that holds them.
#include <cstdio>
#include <cstring>

#include "access/access.h"
#include "access/tag_select.h"
#include "core/core.h"
#include "core/date.h"
#include "core/number.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/key_encoding.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/SEARCH";

static_assert(ACCESS_SEARCH_KEY_SIZE == MDX_KEY_LENGTH_MAX, "a search key holds the longest key");
static_assert(ACCESS_SEARCH_PREFIX_AT_OR_AFTER > ACCESS_SEARCH_AT_OR_BEFORE, "the modes do not overlap");

// A decimal text: optional sign, digits with at most one point, an optional
// exponent, nothing else.
static bool
is_decimal(const char* text)
{
    size_t i = 0, digits = 0;
    if (text[i] == '-' || text[i] == '+')
        ++i;
    bool point = false;
    for (; text[i]; ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && !point)
            point = true;
        else
            break;
    }
    if (digits == 0)
        return false;
    if (text[i] == 'E' || text[i] == 'e') {
        ++i;
        if (text[i] == '-' || text[i] == '+')
            ++i;
        size_t exponent = 0;
        for (; text[i] >= '0' && text[i] <= '9'; ++i)
            ++exponent;
        if (exponent == 0)
            return false;
    }
    return text[i] == '\0';
}

// The number of a search's decimal text. Minus zero searches for zero: the
// two are equal as values, and the numeric key of minus zero keeps its
// sign, so that it would miss the keys of the records holding zero.
static double
search_number(const char* decimal)
{
    double number = num_parse(decimal, std::strlen(decimal));
    return number == 0.0 ? 0.0 : number;
}

// The key of `value` for CurrentTag, key_length bytes (a character key is
// zero-terminated after them).
static Status
make_key(const AccessKey* value, uint8_t* key)
{
    const IndexTag* tag = CurrentTag;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    switch (tag->key_type) {
    case TAG_KEY_CHARACTER:
        if (value->kind != ACCESS_VALUE_TEXT)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (value->length > tag->key_length || (value->length && !value->bytes))
            return XDB_FAIL(XDB_E_KEY_LENGTH);
        std::memset(key, ' ', tag->key_length);
        if (value->length)
            std::memcpy(key, value->bytes, value->length);
        return 0;
    case 'F':
        if (value->kind != ACCESS_VALUE_NUMBER)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (!value->decimal || !is_decimal(value->decimal))
            return XDB_FAIL(XDB_E_BAD_DATA);
        return key_from_number(key, search_number(value->decimal));
    case 'D': {
        if (value->kind != ACCESS_VALUE_DATE)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (value->year < 0 || value->year > 9999 || value->day < 1 ||
            value->day > date_month_length(value->year, value->month))
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(value->year),
                      static_cast<int>(value->month), static_cast<int>(value->day));
        return key_from_date(key, text, DATE_YYYYMMDD);
    }
    default:
        return XDB_FAIL(XDB_E_KEY_TYPE);
    }
}

// The search key of a prefix for CurrentTag: the text alone, zero-
// terminated, which the tree search compares as a prefix.
static Status
make_prefix(const AccessKey* value, uint8_t* key)
{
    const IndexTag* tag = CurrentTag;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    if (tag->key_type != TAG_KEY_CHARACTER || value->kind != ACCESS_VALUE_TEXT)
        return XDB_FAIL(XDB_E_KEY_TYPE);
    if (value->length > tag->key_length || (value->length && !value->bytes) ||
        (value->length && std::memchr(value->bytes, 0, value->length)))
        return XDB_FAIL(XDB_E_KEY_LENGTH);
    if (value->length)
        std::memcpy(key, value->bytes, value->length);
    return 0;
}


static bool
valid_mode(int32_t mode)
{
    return mode >= ACCESS_SEARCH_EXACT && mode <= ACCESS_SEARCH_PREFIX_AT_OR_BEFORE;
}

static bool
is_prefix_mode(int32_t mode)
{
    return mode == ACCESS_SEARCH_PREFIX || mode == ACCESS_SEARCH_PREFIX_AT_OR_AFTER ||
           mode == ACCESS_SEARCH_PREFIX_AT_OR_BEFORE;
}

static bool
is_before_mode(int32_t mode)
{
    return mode == ACCESS_SEARCH_AT_OR_BEFORE || mode == ACCESS_SEARCH_PREFIX_AT_OR_BEFORE;
}

// The search for one value that is the key itself: the whole key in stored
// form, or in the prefix modes the text alone.
static Status
one_value_key(const AccessKey* value, int32_t mode, AccessSearchKey* key)
{
    uint8_t bytes[MDX_KEY_LENGTH_MAX + 1];
    bool prefix = is_prefix_mode(mode);
    Status status = prefix ? make_prefix(value, bytes) : make_key(value, bytes);
    if (status < 0)
        return status;
    key->whole = !prefix;
    key->length = prefix ? static_cast<int32_t>(value->length) : CurrentTag->key_length;
    std::memcpy(key->bytes, bytes, sizeof key->bytes);
    return 0;
}

// ---- The parts of a character tag's expression ------------------------------

namespace {

// One top-level term of the expression, [begin, end), and the one field it
// names.
struct Term {
    size_t begin;
    size_t end;
    int32_t field;
    int32_t kind;        // AccessValueKind of the field's values
    bool fixed;          // its text has one width whatever the value
    bool keeps_prefix;   // the field's leading characters lead its text
    size_t width;        // its text's length for sample values
};

// A tag's expression taken apart; count 0 when it is not made of parts and
// the tag takes one value, the key itself.
struct Shape {
    int32_t count;
    int32_t field;       // one value: the field the expression is, else -1
    Term terms[ACCESS_KEY_PARTS_MAX];
};

bool
separates(char c)
{
    return c == '(' || c == ')' || c == ',' || c == '+' || c == '-';
}

// The field of the table called name[0 .. length - 1], as the evaluator
// finds it; -1 for none.
int32_t
field_named(const TableFile* table, const char* name, size_t length)
{
    if (length < 1 || length > DBF_MAX_NAME)
        return -1;
    char text[DBF_MAX_NAME + 1];
    std::memcpy(text, name, length);
    text[length] = '\0';
    for (int32_t i = 0; i < table->field_count; ++i)
        if (mdx_same_name(table->fields[i].name, text))
            return i;
    return -1;
}

bool
same_word(const char* at, size_t length, const char* word)
{
    return std::strlen(word) == length && std::strncmp(at, word, length) == 0;
}

// Reads the names and function words of a term. False when it names no
// field or several, or a field of a type without a search value, or a
// function the evaluator does not know.
bool
read_term(const TableFile* table, const char* expression, Term& term)
{
    static constexpr const char* KNOWN[] = {"DTOC", "DTOS", "LEFT", "RIGHT", "SUBSTR", "STR",    "VAL",
                                            "UPPER", "LOWER", "TRIM", "RTRIM", "LTRIM", "ALLTRIM"};
    static constexpr const char* VARYING[] = {"TRIM", "RTRIM", "LTRIM", "ALLTRIM"};
    // Functions after which the field's leading characters still lead: a
    // trimmed text loses blanks at its ends only.
    static constexpr const char* IN_PLACE[] = {"UPPER", "LOWER", "LEFT", "TRIM", "RTRIM", "LTRIM", "ALLTRIM"};
    term.field = -1;
    term.fixed = true;
    term.keeps_prefix = true;
    int32_t fields = 0;
    size_t i = term.begin;
    while (i < term.end) {
        if (separates(expression[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < term.end && !separates(expression[i]))
            ++i;
        const char* name = expression + start;
        size_t length = i - start;
        if (i < term.end && expression[i] == '(') {
            bool known = false, in_place = false;
            for (const char* word : KNOWN)
                known = known || same_word(name, length, word);
            for (const char* word : VARYING)
                if (same_word(name, length, word))
                    term.fixed = false;
            for (const char* word : IN_PLACE)
                in_place = in_place || same_word(name, length, word);
            if (!known)
                return false;
            if (!in_place)
                term.keeps_prefix = false;
            continue;
        }
        int32_t field = field_named(table, name, length);
        if (field >= 0) {
            ++fields;
            term.field = field;
        }
    }
    if (fields != 1)
        return false;
    switch (table->fields[term.field].type) {
    case 'C': term.kind = ACCESS_VALUE_TEXT; break;
    case 'N':
    case 'F': term.kind = ACCESS_VALUE_NUMBER; break;
    case 'D': term.kind = ACCESS_VALUE_DATE; break;
    default: return false;
    }
    if (term.kind != ACCESS_VALUE_TEXT)
        term.keeps_prefix = false;
    return true;
}

// The top-level terms of a character tag's expression joined by "+". A "-"
// between terms (it drops a text) or unbalanced parentheses make no parts.
void
split_terms(const TableFile* table, const char* expression, Shape* shape)
{
    size_t at = expression[0] == '+' || expression[0] == '-' ? 1 : 0;
    size_t begin = at;
    int32_t depth = 0;
    int32_t count = 0;
    for (size_t i = at;; ++i) {
        char c = expression[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth < 0)
                return;
        } else if (c == '-' && depth == 0) {
            return;
        }
        if (c == '\0' || (c == '+' && depth == 0)) {
            if (count == ACCESS_KEY_PARTS_MAX || i == begin)
                return;
            Term& term = shape->terms[count];
            term.begin = begin;
            term.end = i;
            if (!read_term(table, expression, term))
                return;
            ++count;
            if (c == '\0')
                break;
            begin = i + 1;
        }
    }
    if (depth != 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        for (int32_t j = i + 1; j < count; ++j)
            if (shape->terms[i].field == shape->terms[j].field)
                return;
    shape->count = count;
}

// A scratch record that stands in for the table's work record while
// search values are put in and expressions evaluated over them; the
// table's own record is put back untouched by scratch_end.
struct Scratch {
    TableFile* table;
    uint8_t* saved;
};

Status
scratch_begin(int32_t table_handle, Scratch* scratch)
{
    scratch->table = nullptr;
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    uint8_t* record = nullptr;
    if (mem_alloc_n(&record, static_cast<size_t>(table->record_length)) < 0)
        return XDB_PASS(LastStatus);
    std::memset(record, ' ', static_cast<size_t>(table->record_length));
    scratch->table = table;
    scratch->saved = table->work_record;
    table->work_record = record;
    return 0;
}

void
scratch_end(Scratch* scratch)
{
    if (!scratch->table)
        return;
    (void)mem_free(scratch->table->work_record);
    scratch->table->work_record = scratch->saved;
    scratch->table = nullptr;
}

// Puts a search value into its field of the scratch record, as the table
// stores a value of that field: 206 when a number was rounded to the
// field's decimals.
Status
put_value(const Scratch* scratch, int32_t field, int32_t kind, const AccessKey* value)
{
    TableFile* table = scratch->table;
    const FieldDesc& desc = table->fields[field];
    uint8_t* stored = table->work_record + desc.offset;
    if (value->kind != kind)
        return XDB_FAIL(XDB_E_KEY_TYPE);
    switch (kind) {
    case ACCESS_VALUE_TEXT:
        if (value->length > static_cast<uint32_t>(desc.length) || (value->length && !value->bytes) ||
            (value->length && std::memchr(value->bytes, 0, value->length)))
            return XDB_FAIL(XDB_E_KEY_LENGTH);
        if (value->length)
            std::memcpy(stored, value->bytes, value->length);
        return 0;
    case ACCESS_VALUE_NUMBER: {
        if (!value->decimal || !is_decimal(value->decimal))
            return XDB_FAIL(XDB_E_BAD_DATA);
        double number = search_number(value->decimal);
        Status status = dbf_put_value(table, field, reinterpret_cast<const uint8_t*>(&number));
        if (status < 0)
            return XDB_PASS(status);
        LastStatus = 0;
        return status == XDB_W_NUMERIC_ROUNDED ? status : 0;
    }
    default: {
        if (value->year < 0 || value->year > 9999 || value->day < 1 ||
            value->day > date_month_length(value->year, value->month))
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(value->year),
                      static_cast<int>(value->month), static_cast<int>(value->day));
        std::memcpy(stored, text, desc.length < 8 ? static_cast<size_t>(desc.length) : 8);
        return 0;
    }
    }
}

// The text of expression[begin, end) over the scratch record: its first
// `capacity` bytes into out, its whole length into *length. -207 when the
// value is no text.
Status
evaluate_text(int32_t table_handle, const char* expression, size_t begin, size_t end, uint8_t* out,
              size_t capacity, size_t* length)
{
    char text[MDX_EXPRESSION_MAX + 1];
    if (end - begin > MDX_EXPRESSION_MAX)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    std::memcpy(text, expression + begin, end - begin);
    text[end - begin] = '\0';
    if (expr_evaluate(table_handle, text) < 0)
        return XDB_PASS(LastStatus);
    if (ExprResult.type != 'C') {
        expr_release();
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    }
    size_t n = std::strlen(reinterpret_cast<const char*>(ExprResult.buffer));
    std::memcpy(out, ExprResult.buffer, n < capacity ? n : capacity);
    *length = n;
    expr_release();
    LastStatus = 0;
    return 0;
}

// The shape of the selected tag's expression; each term is evaluated once
// over sample values (blank texts, 0, 1 January 2000) for its width, and
// an expression the evaluator refuses has no parts.
Status
shape_of(const AccessTable* table, Shape* shape)
{
    const IndexTag* tag = CurrentTag;
    shape->count = 0;
    shape->field = -1;
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* file = CurrentTable;
    const char* expression = tag->expression;
    size_t length = strnlen(expression, MDX_EXPRESSION_MAX + 1);
    if (length > MDX_EXPRESSION_MAX)
        return 0;
    shape->field = field_named(file, expression, length);
    if (shape->field >= 0 || tag->key_type != TAG_KEY_CHARACTER)
        return 0;
    split_terms(file, expression, shape);
    if (shape->count == 0)
        return 0;
    Scratch scratch{};
    Status status = scratch_begin(table->table_handle, &scratch);
    if (status < 0) {
        shape->count = 0;
        return status;
    }
    for (int32_t i = 0; i < shape->count && status >= 0; ++i) {
        Term& term = shape->terms[i];
        AccessKey sample{};
        sample.kind = term.kind;
        sample.decimal = "0";
        sample.year = 2000;
        sample.month = 1;
        sample.day = 1;
        status = put_value(&scratch, term.field, term.kind, &sample);
        uint8_t text[MDX_KEY_LENGTH_MAX];
        if (status >= 0)
            status = evaluate_text(table->table_handle, expression, term.begin, term.end, text, sizeof text,
                                   &term.width);
    }
    scratch_end(&scratch);
    if (status < 0) {
        shape->count = 0;
        LastStatus = 0;
    }
    return 0;
}

// The search for values of the parts of `shape` (count of them): the
// whole key when every part is given whole, else the leading bytes of the
// parts given, the last one cut to its value's length in the prefix modes.
Status
parts_key(const AccessTable* table, const Shape& shape, const AccessKey* values, int32_t count, int32_t mode,
          AccessSearchKey* key)
{
    const IndexTag* tag = CurrentTag;
    const char* expression = tag->expression;
    size_t key_length = tag->key_length;
    bool prefix = is_prefix_mode(mode);
    bool leading = count < shape.count || prefix;
    const Term& last = shape.terms[count - 1];
    bool cut_last = prefix && last.kind == ACCESS_VALUE_TEXT;
    // The parts given whole before the end of what is compared must have
    // one width, or the text of the next would start anywhere.
    for (int32_t i = 0; i < count; ++i) {
        if (values[i].kind != shape.terms[i].kind)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        bool cut = cut_last && i == count - 1;
        if (leading && !cut && !shape.terms[i].fixed)
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    }
    if (cut_last && !last.keeps_prefix)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);

    Scratch scratch{};
    Status status = scratch_begin(table->table_handle, &scratch);
    bool rounded = false;
    for (int32_t i = 0; i < count && status >= 0; ++i) {
        status = put_value(&scratch, shape.terms[i].field, shape.terms[i].kind, &values[i]);
        rounded = rounded || status == XDB_W_NUMERIC_ROUNDED;
    }
    uint8_t text[MDX_KEY_LENGTH_MAX + 1] = {};
    size_t length = 0;
    if (status >= 0 && !leading) {
        // Every part whole: the key as the tag stores it, cut or filled
        // with blanks to the key length.
        status = evaluate_text(table->table_handle, expression, 0, std::strlen(expression), text, key_length,
                               &length);
        if (length < key_length)
            std::memset(text + length, ' ', key_length - length);
        length = key_length;
    } else if (status >= 0) {
        int32_t whole = cut_last ? count - 1 : count;
        if (whole > 0)
            status = evaluate_text(table->table_handle, expression, 0, shape.terms[whole - 1].end, text,
                                   key_length, &length);
        if (length > key_length)
            length = key_length;
        if (status >= 0 && cut_last && length < key_length) {
            size_t part = 0;
            status = evaluate_text(table->table_handle, expression, last.begin, last.end, text + length,
                                   key_length - length, &part);
            size_t kept = values[count - 1].length < part ? values[count - 1].length : part;
            length += kept < key_length - length ? kept : key_length - length;
        }
        text[length] = 0;
    }
    scratch_end(&scratch);
    if (status < 0)
        return status;
    key->whole = !leading;
    key->length = static_cast<int32_t>(length);
    std::memcpy(key->bytes, text, length);
    LastStatus = rounded ? XDB_W_NUMERIC_ROUNDED : 0;
    return LastStatus;
}

// Whether a tag's entry with key `entry` belongs to the search.
bool
belongs(const IndexTag* tag, const AccessSearchKey* key, const uint8_t* entry)
{
    if (!key->whole && key->length == 0)
        return true;
    int32_t compared = key->whole ? key_compare(entry, key->bytes, tag->key_type, tag->key_length)
                                  : std::memcmp(entry, key->bytes, static_cast<size_t>(key->length));
    switch (key->mode) {
    case ACCESS_SEARCH_EXACT:
    case ACCESS_SEARCH_PREFIX: return compared == 0;
    case ACCESS_SEARCH_AT_OR_AFTER:
    case ACCESS_SEARCH_PREFIX_AT_OR_AFTER: return compared >= 0;
    default: return compared <= 0;
    }
}

}  // namespace

// ---- The calls ----------------------------------------------------------------

Status
acc_tag_parts(const AccessTable* table, int32_t tag_number, AccessKeyPart* parts, int32_t capacity, int32_t* count)
{
    if (!table || !count || capacity < 0 || (capacity > 0 && !parts))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (access_select_tag(table, tag_number) < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* tag = CurrentTag;
    Shape shape;
    Status status = shape_of(table, &shape);
    if (status < 0)
        return status;
    if (shape.count == 0) {
        *count = 1;
        if (capacity > 0) {
            AccessKeyPart& part = parts[0];
            part.field = shape.field;
            part.kind = tag->key_type == TAG_KEY_CHARACTER ? ACCESS_VALUE_TEXT
                        : tag->key_type == 'F'            ? ACCESS_VALUE_NUMBER
                        : tag->key_type == 'D'            ? ACCESS_VALUE_DATE
                                                          : ACCESS_VALUE_NONE;
            part.offset = 0;
            part.width = tag->key_length;
            part.prefix = tag->key_type == TAG_KEY_CHARACTER;
        }
        return 0;
    }
    *count = shape.count;
    int32_t offset = 0;
    for (int32_t i = 0; i < shape.count && i < capacity; ++i) {
        const Term& term = shape.terms[i];
        AccessKeyPart& part = parts[i];
        part.field = term.field;
        part.kind = term.kind;
        part.prefix = term.keeps_prefix;
        part.offset = offset < 0 ? -1 : offset;
        part.width = 0;
        if (term.fixed && offset >= 0) {
            int32_t room = tag->key_length > offset ? tag->key_length - offset : 0;
            int32_t width = static_cast<int32_t>(term.width);
            part.width = width < room ? width : room;
        }
        if (!term.fixed || offset < 0)
            offset = -1;
        else
            offset += static_cast<int32_t>(term.width);
    }
    return 0;
}

Status
acc_search_key(const AccessTable* table, int32_t tag_number, const AccessKey* values, int32_t count, int32_t mode,
               AccessSearchKey* key)
{
    if (!table || !key || (count > 0 && !values))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!valid_mode(mode))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    int32_t tag_handle = table->tag_handles[tag_number];
    if (access_select_tag(table, tag_number) < 0)
        return XDB_PASS(LastStatus);
    Shape shape;
    Status status = shape_of(table, &shape);
    if (status < 0)
        return status;
    int32_t parts = shape.count > 0 ? shape.count : 1;
    if (count < 1 || count > parts)
        return XDB_FAIL(XDB_E_OPERAND_COUNT);
    std::memset(key, 0, sizeof *key);
    key->tag = tag_number;
    key->mode = mode;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    if (shape.count == 0)
        return one_value_key(values, mode, key);
    return parts_key(table, shape, values, count, mode, key);
}

Status
acc_search_find(const AccessTable* table, const AccessSearchKey* search, AccessRecord* record)
{
    if (!table || !search || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!valid_mode(search->mode))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    int32_t tag_number = search->tag;
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    int32_t tag_handle = table->tag_handles[tag_number];
    if (access_select_tag(table, tag_number) < 0)
        return XDB_PASS(LastStatus);
    if (search->length < 0 || search->length > CurrentTag->key_length)
        return XDB_FAIL(XDB_E_KEY_LENGTH);
    if (!search->whole && search->length == 0)
        return acc_walk(table, tag_number, ACCESS_FIRST, record);
    uint8_t wanted[MDX_KEY_LENGTH_MAX + 1] = {};
    std::memcpy(wanted, search->bytes, static_cast<size_t>(search->length));
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    std::memcpy(key, wanted, sizeof key);
    uint32_t found = 0;
    // The engine's modes go by value on descending tags as well: at or
    // above stops on the smallest key not below the value, at or below on
    // the greatest key not above it. A character key shorter than the key
    // length compares as a prefix there.
    Status status =
        key_search(tag_handle, key, &found, is_before_mode(search->mode) ? SEARCH_AT_OR_BELOW : SEARCH_AT_OR_ABOVE);
    if (status < 0)
        return XDB_PASS(status);
    if (status != 0) {
        LastStatus = status;
        return status;
    }
    // The walks go on from the entry found (key_search keeps the path, and
    // on a shared index in direct mode the saved entry).
    IndexTag* tag = CurrentTag;
    std::memcpy(tag->saved_key, key, tag->key_length);
    tag->saved_key[tag->key_length] = 0;
    tag->saved_record = found;
    bool differs = false;
    if (search->mode == ACCESS_SEARCH_EXACT)
        differs = search->whole ? key_compare(key, wanted, tag->key_type, tag->key_length) != 0
                                : std::memcmp(key, wanted, static_cast<size_t>(search->length)) != 0;
    else if (search->mode == ACCESS_SEARCH_PREFIX)
        differs = std::memcmp(key, wanted, static_cast<size_t>(search->length)) != 0;
    if (differs) {
        LastStatus = XDB_W_KEY_NOT_FOUND;
        return XDB_W_KEY_NOT_FOUND;
    }
    return acc_read(table, found, record);
}

Status
acc_search_step(const AccessTable* table, const AccessSearchKey* search, int32_t step, AccessRecord* record)
{
    if (!table || !search || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!valid_mode(search->mode))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    AccessRecord reached{};
    Status status = acc_walk(table, search->tag, step, &reached);
    if (status != 0) {
        acc_record_free(&reached);
        return status;
    }
    if (access_select_tag(table, search->tag) < 0) {
        acc_record_free(&reached);
        return XDB_PASS(LastStatus);
    }
    const IndexTag* tag = CurrentTag;
    if (search->length < 0 || search->length > tag->key_length) {
        acc_record_free(&reached);
        return XDB_FAIL(XDB_E_KEY_LENGTH);
    }
    if (!belongs(tag, search, tag->saved_key)) {
        acc_record_free(&reached);
        LastStatus = XDB_W_KEY_NOT_FOUND;
        return XDB_W_KEY_NOT_FOUND;
    }
    acc_record_free(record);
    *record = reached;
    return 0;
}

Status
acc_search_parts(const AccessTable* table, int32_t tag, const AccessKey* values, int32_t count, int32_t mode,
                 AccessRecord* record)
{
    if (!record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    AccessSearchKey key;
    Status status = acc_search_key(table, tag, values, count, mode, &key);
    if (status < 0)
        return status;
    return acc_search_find(table, &key, record);
}

Status
acc_search(const AccessTable* table, int32_t tag_number, const AccessKey* value, int32_t mode,
           AccessRecord* record)
{
    if (!table || !value || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!valid_mode(mode))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (access_select_tag(table, tag_number) < 0)
        return XDB_PASS(LastStatus);
    AccessSearchKey key;
    std::memset(&key, 0, sizeof key);
    key.tag = tag_number;
    key.mode = mode;
    Status status = one_value_key(value, mode, &key);
    if (status < 0)
        return status;
    return acc_search_find(table, &key, record);
}
