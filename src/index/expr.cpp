// Key expressions: evaluation against a table's work record.
//
// An expression arrives as a tag keeps it: upper case, without blanks.
//
//   expression := [+|-] term { (+|-) term }
//   term       := DTOC( expression [,1] )      D -> C, date text
//               | DTOS( expression )           D -> C, yyyymmdd
//               | LEFT( expression , n )       C -> C, first n characters
//               | RIGHT( expression , n )      C -> C, last n characters
//               | SUBSTR( expression , start [, count] )
//               | STR( expression [, width [, decimals]] )  N/F -> C
//               | UPPER( | LOWER( | TRIM( | RTRIM( | LTRIM( | ALLTRIM(
//                 expression )                 C -> C
//               | VAL( expression )            C -> N, the leading number
//               | name                         a field, a number or a text
//
// A name runs to the nearest ",", ")", "+" or "-" and holds 1 to 10
// characters: a field of the table when there is one, else a number when it
// holds only digits and ".", else a text literal. Function words count only
// in full with their "(". Integer arguments are decimal and end at the next
// "," or ")".
//
// Terms combine left to right and the running value keeps its type: texts
// concatenate with "+" (a text after "-" is dropped), numbers add and
// subtract in their own width, and dates, logicals and memos are dropped.
// A term that the running value's type does not allow gives -207.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/number.h"
#include "core/date.h"
#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/EVAL";

ExprValue ExprResult;

// Deeper nesting than any real key expression holds.
static constexpr int32_t EXPR_MAX_NESTING = 32;
static constexpr size_t NAME_MAX = 10;
// Length of the value of a B field and of a field whose engine form is
// nothing (G and the binary types that dbf_get_field does not read).
static constexpr size_t UNREAD_VALUE_WIDTH = 11;

struct Parser {
    const char* text;
    size_t at;
    int32_t table_handle;
    int32_t nesting;
};

static void
value_free(ExprValue& value)
{
    if (value.buffer)
        (void)mem_free(value.buffer);
    value = ExprValue{nullptr, 0, 0};
}

static Status
value_alloc(ExprValue& value, int16_t type, size_t size)
{
    value = ExprValue{nullptr, type, 0};
    if (mem_alloc_n(&value.buffer, size) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

static Status
value_text(ExprValue& value, const char* text, size_t length)
{
    if (value_alloc(value, 'C', length + 1) < 0)
        return LastStatus;
    std::memcpy(value.buffer, text, length);
    value.length = static_cast<uint16_t>(length);
    return 0;
}

static Status
value_number(ExprValue& value, double number)
{
    if (value_alloc(value, 'N', sizeof number) < 0)
        return LastStatus;
    std::memcpy(value.buffer, &number, sizeof number);
    value.length = sizeof number;
    return 0;
}

static double
number_of(const ExprValue& value)
{
    double number = 0;
    std::memcpy(&number, value.buffer, sizeof number);
    return number;
}

static size_t
text_length(const ExprValue& value)
{
    return std::strlen(reinterpret_cast<const char*>(value.buffer));
}

static bool
is_numeric_type(int16_t type)
{
    return type == 'N' || type == 'F' || type == 1;
}

static bool
starts_with(const Parser& p, const char* word)
{
    return std::strncmp(p.text + p.at, word, std::strlen(word)) == 0;
}

// The leading decimal number of a text: blanks, a sign, digits, a point and
// digits; 0 when there is none.
static double
leading_number(const char* text)
{
    while (*text == ' ')
        ++text;
    char number[64];
    size_t length = 0;
    auto keep = [&](char c) {
        if (length + 1 < sizeof number)
            number[length++] = c;
    };
    if (*text == '+' || *text == '-')
        keep(*text++);
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        keep(*text++);
        digits = true;
    }
    if (*text == '.') {
        keep(*text++);
        while (std::isdigit(static_cast<unsigned char>(*text))) {
            keep(*text++);
            digits = true;
        }
    }
    if (!digits)
        return 0.0;
    number[length] = '\0';
    return num_parse(number, length);
}

// An integer argument after the "," at the read position, ending at the
// next "," or ")"; the read position moves there. Stricter than
// num_parse_int32: every character must be a digit and the value fit 16
// bits, or the expression is refused.
static Status
integer_argument(Parser& p, int32_t* out)
{
    if (p.text[p.at] != ',')
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    size_t start = p.at + 1;
    size_t end = start;
    while (p.text[end] && p.text[end] != ',' && p.text[end] != ')')
        ++end;
    if (!p.text[end] || end == start)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    int32_t value = 0;
    for (size_t i = start; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(p.text[i])))
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        value = value * 10 + (p.text[i] - '0');
        if (value > INT16_MAX)
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    }
    *out = value;
    p.at = end;
    return 0;
}

static Status
close_function(Parser& p)
{
    if (p.text[p.at] != ')')
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    ++p.at;
    return 0;
}

static Status parse_expression(Parser& p, ExprValue& result);

static bool
ends_name(char c)
{
    return c == '\0' || c == ',' || c == ')' || c == '+' || c == '-';
}

// A field, a number or a text.
static Status
parse_name(Parser& p, ExprValue& result)
{
    size_t start = p.at;
    while (!ends_name(p.text[p.at]))
        ++p.at;
    size_t length = p.at - start;
    if (length < 1 || length > NAME_MAX)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    char name[NAME_MAX + 1];
    std::memcpy(name, p.text + start, length);
    name[length] = '\0';

    TableFile* table = CurrentTable;
    for (int32_t i = 0; i < table->field_count; ++i) {
        const FieldDesc& field = table->fields[i];
        if (!mdx_same_name(field.name, name))
            continue;

        // The value's length is that of the engine form (C and D: of their
        // text, below); a B field, like a type whose engine form is
        // nothing, keeps 11 bytes. The buffer holds what dbf_get_field
        // writes and a zero.
        size_t width = UNREAD_VALUE_WIDTH;
        if (int32_t written = dbf_value_width(field); written > 0 && field.type != 'B')
            width = static_cast<size_t>(written);
        if (value_alloc(result, static_cast<int16_t>(field.type), width + 1) < 0)
            return LastStatus;
        if (dbf_get_field(p.table_handle, i, result.buffer) < 0)
            return XDB_PASS(LastStatus);
        CurrentTable = table;
        if (field.type == 'C' || field.type == 'D')
            width = text_length(result);
        result.length = static_cast<uint16_t>(width);
        LastStatus = 0;
        return 0;
    }

    bool numeric = true;
    for (size_t i = 0; i < length; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && name[i] != '.')
            numeric = false;
    if (numeric)
        return value_number(result, num_parse(name, length));
    return value_text(result, name, length);
}

// The inner expression of a function, of type `wanted` (or numeric).
static Status
parse_inner(Parser& p, ExprValue& inner, bool numeric)
{
    if (parse_expression(p, inner) < 0)
        return LastStatus;
    bool ok = numeric ? is_numeric_type(inner.type) : inner.type == 'C';
    if (!ok)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    return 0;
}

// Keeps `count` characters of the inner text from `from` (both clamped to
// the text).
static void
cut_text(ExprValue& value, size_t from, size_t count)
{
    size_t length = text_length(value);
    if (from > length)
        from = length;
    if (count > length - from)
        count = length - from;
    std::memmove(value.buffer, value.buffer + from, count);
    // Zero to the old end: nothing of the cut text stays behind the key.
    std::memset(value.buffer + count, 0, length - count + 1);
    value.length = static_cast<uint16_t>(count);
}

static Status
parse_text_function(Parser& p, ExprValue& result, const char* word)
{
    if (parse_inner(p, result, false) < 0)
        return LastStatus;
    size_t length = text_length(result);
    char* text = reinterpret_cast<char*>(result.buffer);
    if (!std::strcmp(word, "LEFT(") || !std::strcmp(word, "RIGHT(")) {
        int32_t n = 0;
        if (integer_argument(p, &n) < 0)
            return LastStatus;
        size_t keep = static_cast<size_t>(n) < length ? static_cast<size_t>(n) : length;
        cut_text(result, word[0] == 'L' ? 0 : length - keep, keep);
    } else if (!std::strcmp(word, "SUBSTR(")) {
        int32_t start = 0, count = INT16_MAX;
        if (integer_argument(p, &start) < 0)
            return LastStatus;
        if (p.text[p.at] == ',' && integer_argument(p, &count) < 0)
            return LastStatus;
        cut_text(result, start > 0 ? static_cast<size_t>(start) - 1 : 0, static_cast<size_t>(count));
    } else if (!std::strcmp(word, "UPPER(") || !std::strcmp(word, "LOWER(")) {
        for (size_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80)
                text[i] = static_cast<char>(word[0] == 'U' ? std::toupper(c) : std::tolower(c));
        }
    } else {
        bool leading = !std::strcmp(word, "LTRIM(") || !std::strcmp(word, "ALLTRIM(");
        bool trailing = !std::strcmp(word, "TRIM(") || !std::strcmp(word, "RTRIM(") || !std::strcmp(word, "ALLTRIM(");
        size_t from = 0, to = length;
        if (leading)
            while (from < to && text[from] == ' ')
                ++from;
        if (trailing)
            while (to > from && text[to - 1] == ' ')
                --to;
        cut_text(result, from, to - from);
    }
    return close_function(p);
}

// STR( value [, width [, decimals]] ): the value right-aligned in width
// characters; a value too wide for them prints as width asterisks.
static Status
parse_str(Parser& p, ExprValue& result)
{
    ExprValue number{};
    if (parse_inner(p, number, true) < 0) {
        value_free(number);
        return LastStatus;
    }
    double value = number_of(number);
    value_free(number);
    int32_t width = 10, decimals = 0;
    if (p.text[p.at] == ',') {
        if (integer_argument(p, &width) < 0)
            return LastStatus;
        if (p.text[p.at] == ',' && integer_argument(p, &decimals) < 0)
            return LastStatus;
    }
    if (close_function(p) < 0)
        return LastStatus;
    if (value_alloc(result, 'C', static_cast<size_t>(width) + 1) < 0)
        return LastStatus;
    char* text = reinterpret_cast<char*>(result.buffer);
    int needed = num_format_fixed(text, static_cast<size_t>(width) + 1, width, decimals, value);
    if (needed < 0 || needed > width)
        std::memset(text, '*', static_cast<size_t>(width));
    result.length = static_cast<uint16_t>(text_length(result));
    return 0;
}

// DTOC( date [,1] ) and DTOS( date ). The date text is in the current
// date format; ",1" and DTOS( turn it into eight digits, year, month, day.
// An empty date stays as it is under DTOC( and gives eight blanks under
// DTOS(.
static Status
parse_date_function(Parser& p, ExprValue& result, bool dtos)
{
    if (parse_expression(p, result) < 0)
        return LastStatus;
    if (result.type != 'D')
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    bool digits = dtos;
    if (!dtos && p.text[p.at] == ',') {
        int32_t flag = 0;
        if (integer_argument(p, &flag) < 0)
            return LastStatus;
        if (flag != 1)
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        digits = true;
    }
    if (close_function(p) < 0)
        return LastStatus;
    // The value's buffer holds at least DATE_TEXT_SIZE bytes.
    char* text = reinterpret_cast<char*>(result.buffer);
    if (digits) {
        char converted[DATE_TEXT_SIZE] = {};
        if (date_convert(converted, DATE_YYYYMMDD, text, Engine.date_format) == 0)
            std::memcpy(text, converted, DATE_TEXT_SIZE);
        else if (dtos)
            std::memcpy(text, "        ", 9);
        LastStatus = 0;
    }
    result.type = 'C';
    result.length = static_cast<uint16_t>(text_length(result));
    return 0;
}

// True when the read position starts a function word: letters and "(".
// Every other term is a name, and trying the words on it is wasted work.
static bool
at_function_word(const Parser& p)
{
    size_t at = p.at;
    while (p.text[at] >= 'A' && p.text[at] <= 'Z')
        ++at;
    return at > p.at && p.text[at] == '(';
}

static Status
parse_term(Parser& p, ExprValue& result)
{
    if (++p.nesting > EXPR_MAX_NESTING)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    static constexpr const char* TEXT_FUNCTIONS[] = {"LEFT(",  "RIGHT(", "SUBSTR(", "UPPER(",  "LOWER(",
                                                     "TRIM(",  "RTRIM(", "LTRIM(",  "ALLTRIM("};
    Status status = 1;
    if (!at_function_word(p)) {
        status = parse_name(p, result);
    } else if (starts_with(p, "DTOC(") || starts_with(p, "DTOS(")) {
        bool dtos = p.text[p.at + 3] == 'S';
        p.at += 5;
        status = parse_date_function(p, result, dtos);
    } else if (starts_with(p, "STR(")) {
        p.at += 4;
        status = parse_str(p, result);
    } else if (starts_with(p, "VAL(")) {
        p.at += 4;
        ExprValue text{};
        status = parse_inner(p, text, false);
        if (status >= 0)
            status = close_function(p);
        if (status >= 0)
            status = value_number(result, leading_number(reinterpret_cast<const char*>(text.buffer)));
        value_free(text);
    } else {
        for (const char* word : TEXT_FUNCTIONS) {
            if (starts_with(p, word)) {
                p.at += std::strlen(word);
                status = parse_text_function(p, result, word);
                break;
            }
        }
        if (status == 1)
            status = parse_name(p, result);
    }
    --p.nesting;
    return status < 0 ? LastStatus : 0;
}

// Adds or subtracts term to running, both of the numeric width of `type`.
template <class T>
static void
combine_numbers(ExprValue& running, const ExprValue& term, bool add)
{
    T a, b;
    std::memcpy(&a, running.buffer, sizeof a);
    std::memcpy(&b, term.buffer, sizeof b);
    T sum = add ? static_cast<T>(a + b) : static_cast<T>(a - b);
    std::memcpy(running.buffer, &sum, sizeof sum);
}

static Status
combine(ExprValue& running, ExprValue& term, bool add)
{
    int16_t type = term.type;
    if (type == 'C') {
        if (!add)
            return 0;
        if (running.type != 'C')
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        size_t a = text_length(running), b = text_length(term);
        ExprValue joined{};
        if (value_alloc(joined, 'C', a + b + 1) < 0)
            return LastStatus;
        std::memcpy(joined.buffer, running.buffer, a);
        std::memcpy(joined.buffer + a, term.buffer, b);
        joined.length = static_cast<uint16_t>(a + b);
        value_free(running);
        running = joined;
        return 0;
    }
    if (is_numeric_type(type)) {
        if (!is_numeric_type(running.type))
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        combine_numbers<double>(running, term, add);
        return 0;
    }
    if (type >= 2 && type <= 6) {
        if (running.type != type)
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        if (type == 2)
            combine_numbers<float>(running, term, add);
        else if (type == 3)
            combine_numbers<uint32_t>(running, term, add);
        else if (type == 4)
            combine_numbers<int32_t>(running, term, add);
        else if (type == 5)
            combine_numbers<uint16_t>(running, term, add);
        else
            combine_numbers<int16_t>(running, term, add);
        return 0;
    }
    return 0;  // dates, logicals, memos and the rest are dropped
}

static Status
parse_expression(Parser& p, ExprValue& result)
{
    if (p.text[p.at] == '+' || p.text[p.at] == '-')
        ++p.at;
    if (parse_term(p, result) < 0) {
        value_free(result);
        return LastStatus;
    }
    while (p.text[p.at] == '+' || p.text[p.at] == '-') {
        bool add = p.text[p.at] == '+';
        ++p.at;
        ExprValue term{};
        Status status = parse_term(p, term);
        if (status >= 0)
            status = combine(result, term, add);
        value_free(term);
        if (status < 0) {
            value_free(result);
            return status;
        }
    }
    return 0;
}

void
expr_release()
{
    value_free(ExprResult);
}

Status
expr_evaluate(int32_t table_handle, const char* text)
{
    expr_release();
    if (!text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    LastStatus = 0;
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    Parser p{text, 0, table_handle, 0};
    ExprValue result{};
    if (parse_expression(p, result) < 0)
        return XDB_PASS(LastStatus);
    if (p.text[p.at] != '\0') {
        value_free(result);
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    }
    ExprResult = result;
    LastStatus = 0;
    return 0;
}
