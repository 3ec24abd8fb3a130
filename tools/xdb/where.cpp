// Row and column selection: the --where condition (parsed by where_syntax)
// evaluated over the records as the access layer reads them, and the choice
// between a walk of a tag's key range and a scan of the table.
#include "where.h"
#include "where_syntax.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace xdbtool {

using namespace where_syntax;

namespace {

// ---- Values of a record -------------------------------------------------------------

// a and b in byte order, the shorter padded with blanks.
int
padded_compare(std::string_view a, std::string_view b)
{
    // "AB" and "AB  " come out equal, because the missing places of the shorter text read as
    // blanks. A byte below the blank still counts: "AB" sorts after "AB\t", as 0x20 is greater
    // than 0x09.
    size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after the ASCII ones even where
        // char is signed.
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Upper-cases the ASCII letters in place. Bytes from 0x80 up belong to the table's code page and
// stay as they are, so the length and the byte positions do not change.
void
upper_bytes(std::string& text)
{
    for (char& c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            c = static_cast<char>(std::toupper(byte));
    }
}

// Turns a three-way result into the answer for `op`. `order` is the record's value against the
// literal: negative when the record's value is the smaller, 0 when they are equal.
bool
holds(Op op, int order)
{
    switch (op) {
    case Op::Eq: return order == 0;
    case Op::Ne: return order != 0;
    case Op::Lt: return order < 0;
    case Op::Le: return order <= 0;
    case Op::Gt: return order > 0;
    case Op::Ge: return order >= 0;
    }
    return false;
}

const char*
op_text(Op op)
{
    switch (op) {
    case Op::Eq: return "=";
    case Op::Ne: return "<>";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    }
    return "?";
}

const char*
type_name(char type)
{
    switch (type) {
    case 'C': return "character";
    case 'N': return "numeric";
    case 'F': return "float";
    case 'D': return "date";
    case 'L': return "logical";
    case 'M': return "memo";
    case 'B': return "binary memo";
    case 'G': return "general memo";
    default: return "unsupported";
    }
}

bool
same_name(std::string_view a, std::string_view b)
{
    return upper_ascii(a) == upper_ascii(b);
}

// Brings a tag's condition to one spelling for comparison: " .not. deleted()" becomes
// ".NOT.DELETED()". Blanks inside quotes go too, so the result serves for matching a fixed text
// and not for evaluation.
std::string
condition_text(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != '\t')
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return out;
}

// The bounds of a walk through a tag: the conditions of --where on its key.
struct Bound {
    const Node* node = nullptr;  // nullptr: open on that side
};

}  // namespace

// What the constructor works out and each_view then uses. It must stay where it is: `given` may
// point to its own `fields`, and the bounds point into `nodes`, so neither a copy of the state nor
// a node added after choose_walk would leave those pointers good.
struct RecordSource::State {
    Table* table = nullptr;
    Selection selection;
    std::vector<Field> fields;       // the fields of --fields
    // The fields given out: `fields`, or without --fields the table's own
    // list (fixed while the table is open, and the table outlives the source).
    const std::vector<Field>* given = &fields;
    std::vector<size_t> positions;   // their positions in the table
    // The parsed condition as a flat list; nodes name their children by index in it, and `root` is
    // the index of the top one.
    std::vector<Node> nodes;
    bool has_where = false;
    size_t root = 0;
    // The walk: a tag (-1 for a scan) and its bounds.
    int32_t tag = -1;
    std::string tag_name;
    bool whole_tag = false;  // every key of the --tag tag, in its order
    // Both point to the same node when a single = gives the two ends of the range.
    Bound lower, upper;
    AccessSearchKey lower_key{}, upper_key{};
    std::vector<std::string> held;  // texts that search keys point to while they are built

    void bind_fields();
    void bind_where();
    void bind_term(Term& term);
    void bind_literal(Node& node);
    void choose_walk();
    bool build_key(const Node& node, int32_t mode, AccessSearchKey& key);
    bool evaluate(size_t node, const AccessRecord& record) const;
    // Reused from record to record, so the text of a view lasts only until the next record is
    // taken.
    std::vector<std::string> scratch;  // one per field given out
    std::vector<ValueView> views;
};

template <typename Options>
Selection
selection_from(const Options& options)
{
    Selection selection;
    selection.fields = options.fields;
    selection.where = options.where;
    selection.deleted = options.deleted;
    selection.offset = options.offset;
    selection.limit = options.limit;
    return selection;
}

Selection
selection_of(const DumpOptions& options)
{
    return selection_from(options);
}

Selection
selection_of(const ConvertOptions& options)
{
    return selection_from(options);
}

// Blanks and tabs around a name are dropped. "A,,B", "A," and an empty text all fail, since each
// leaves an empty piece between or after the commas.
std::vector<std::string>
field_list(const std::string& text)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = name.find_first_not_of(" \t");
        size_t last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
        if (name.empty())
            fail(COMMAND_LINE, "--fields: an empty field name in \"" + text + "\"", 2);
        names.push_back(name);
        if (comma == std::string::npos)
            return names;
        start = comma + 1;
    }
}

// Parses and drops the nodes, so it needs no table; a text that passes may still be refused by
// bind_where for its fields or value types.
std::optional<std::string>
where_syntax_problem(std::string_view text)
{
    std::vector<Node> nodes;
    size_t root = 0;
    ParseError error{};
    if (!parse_where(text, nodes, root, error))
        return "at " + std::to_string(position(text, error.at)) + ": " + error.message;
    return std::nullopt;
}

// Resolves --fields to table positions. `given` and `positions` run in parallel: entry k of both
// describes value k of each record given out.
void
RecordSource::State::bind_fields()
{
    const std::vector<Field>& all = table->fields();
    if (selection.fields.empty()) {
        given = &all;
        positions.resize(all.size());
        for (size_t i = 0; i < all.size(); ++i)
            positions[i] = i;
        return;
    }
    // The order of --fields is kept, and a name listed twice gives its field twice. all.size()
    // stands for "not found", and the inner loop ends at the first match.
    for (const std::string& name : selection.fields) {
        size_t found = all.size();
        for (size_t i = 0; i < all.size() && found == all.size(); ++i)
            if (same_name(all[i].name, name))
                found = i;
        if (found == all.size())
            fail(table->path(), "--fields: the table has no field " + name, 2);
        fields.push_back(all[found]);
        positions.push_back(found);
    }
}

// Looks up the fields of a term and settles the type that it compares as. The parser leaves
// item.field at -1, which is what lets the search loop run.
void
RecordSource::State::bind_term(Term& term)
{
    const std::vector<Field>& all = table->fields();
    bool joined = term.items.size() > 1;
    for (Item& item : term.items) {
        for (size_t i = 0; i < all.size() && item.field < 0; ++i)
            if (same_name(all[i].name, item.name))
                item.field = static_cast<int>(i);
        if (item.field < 0)
            fail(table->path(), "--where: the table has no field " + item.name, 2);
        char type = all[static_cast<size_t>(item.field)].type;
        // Joining and upper-casing work on stored text, so a numeric or date field inside them is
        // refused here; evaluate can then treat such a term as characters throughout.
        if ((joined || item.upper) && type != 'C')
            fail(table->path(), "--where: " + item.name + " is a " + type_name(type) +
                                    " field; UPPER( ) and + take character fields", 2);
    }
    // Float fields take the numeric path from here on, so the later switches need no case for 'F'.
    term.type = joined ? 'C' : all[static_cast<size_t>(term.items[0].field)].type;
    if (term.type == 'F')
        term.type = 'N';
}

// Converts the literal once into the form that evaluate compares for the term's type: bytes,
// number, date or logical. It needs the type that bind_term has set, so it must run after it.
void
RecordSource::State::bind_literal(Node& node)
{
    const Token& literal = node.literal;
    const Term& term = node.term;
    std::string name = term.items.size() == 1 && !term.items[0].upper ? term.items[0].name : term.key;
    auto wrong = [&](const std::string& wanted) {
        fail(table->path(), "--where: " + name + " is " +
                                (term.items.size() == 1 && !term.items[0].upper
                                     ? std::string("a ") + type_name(term.type) + " field"
                                     : std::string("a text")) +
                                ": compare it with " + wanted + ", not " + literal.text, 2);
    };
    switch (term.type) {
    case 'C':
    case 'M': {
        if (literal.kind != Tok::Text)
            wrong("a text in quotes");
        // The literal is converted to the table's code page, rather than each record to UTF-8, so
        // that the comparison follows stored bytes. The use of *bytes further down relies on fail
        // not returning.
        std::optional<std::string> bytes = table->transcoder().from_utf8(literal.value);
        if (!bytes)
            fail(table->path(), "--where: the text " + literal.text + " cannot be written in the table's code page (" +
                                    table->transcoder().name() + ")", 2);
        node.bytes = *bytes;
        return;
    }
    case 'N': {
        if (literal.kind != Tok::Number)
            wrong("a number");
        char* end = nullptr;
        node.number = std::strtod(literal.text.c_str(), &end);
        // The whole text must be consumed and the result finite: a literal of 400 digits overflows
        // to infinity and is refused here.
        if (!end || *end != '\0' || !std::isfinite(node.number))
            wrong("a number");
        return;
    }
    case 'D': {
        if (literal.kind != Tok::Date && literal.kind != Tok::Text)
            wrong("a date (1999-12-31 or '1999-12-31')");
        std::optional<std::string> digits =
            iso_to_dbf_date(literal.kind == Tok::Text ? literal.value : literal.text);
        if (!digits)
            fail(table->path(), "--where: " + literal.text + " is no date that exists (YYYY-MM-DD)", 2);
        // The date becomes one integer whose order is the order of days: 1999-12-31 is 19991231.
        // evaluate builds the same form from a record, and build_key takes it apart again.
        node.date = std::atoi(digits->c_str());
        return;
    }
    case 'L':
        if (literal.kind != Tok::Logical)
            wrong(".T. or .F.");
        // evaluate yields just "equal" or "different" for logicals, so < or > would have no
        // meaning there.
        if (node.op != Op::Eq && node.op != Op::Ne)
            fail(table->path(), "--where: " + name + " is a logical field: it takes = and <> only", 2);
        node.logical = literal.value == "T";
        return;
    default:
        fail(table->path(), "--where: " + name + " is a " + type_name(term.type) +
                                " field, which is tested with EMPTY( ) only", 2);
    }
}

// Parses the condition and binds it to the table. The nodes lie in one flat list, so a plain loop
// reaches them all; AND, OR, NOT and DELETED() nodes carry no term to bind.
void
RecordSource::State::bind_where()
{
    ParseError error{};
    if (!parse_where(selection.where, nodes, root, error))
        fail(COMMAND_LINE, "--where: at " + std::to_string(position(selection.where, error.at)) + ": " + error.message, 2);
    has_where = true;
    for (Node& node : nodes) {
        if (node.kind != NodeKind::Compare && node.kind != NodeKind::Empty)
            continue;
        bind_term(node.term);
        if (node.kind == NodeKind::Compare)
            bind_literal(node);
    }
}

// Tests one node, and through its children the tree below it, against a record; AND and OR stop at
// the first child that decides. A comparison with an empty value is false, so NOT turns it true:
// for a blank N, N <> 5 fails but NOT N = 5 holds.
bool
RecordSource::State::evaluate(size_t index, const AccessRecord& record) const
{
    const Node& node = nodes[index];
    switch (node.kind) {
    case NodeKind::Or:
        for (size_t child : node.children)
            if (evaluate(child, record))
                return true;
        return false;
    case NodeKind::And:
        for (size_t child : node.children)
            if (!evaluate(child, record))
                return false;
        return true;
    case NodeKind::Not: return !evaluate(node.children[0], record);
    case NodeKind::Deleted: return record.deleted;
    default: break;
    }
    const Term& term = node.term;
    for (const Item& item : term.items)
        if (item.field < 0 || item.field >= record.field_count)
            return false;
    // Only character terms can have several items, as bind_term ensures, so the other types need
    // just this one value.
    const AccessValue& first = record.values[term.items[0].field];
    bool empty = node.kind == NodeKind::Empty;
    if (term.type == 'C') {
        // The stored texts, each at its field's full width.
        std::string text;
        // With A and B five bytes wide, holding "AB" and "C", A + B is "AB   C    ". The blanks in
        // the middle count; those at the end do not matter to padded_compare.
        for (const Item& item : term.items) {
            const AccessValue& value = record.values[item.field];
            std::string part(reinterpret_cast<const char*>(value.stored), value.stored_length);
            if (item.upper)
                upper_bytes(part);
            text += part;
        }
        // NUL bytes count as blank here. The length is given because a plain literal would end at
        // its NUL and leave just the blank in the set.
        if (empty)
            return text.find_first_not_of(std::string_view(" \0", 2)) == std::string::npos;
        return holds(node.op, padded_compare(text, node.bytes));
    }
    // A value that is not valid is neither empty nor any value.
    if (first.note != ACCESS_NOTE_NONE)
        return false;
    if (term.type == 'M') {
        std::string_view bytes;
        if (first.kind == ACCESS_VALUE_MEMO && first.bytes)
            bytes = memo_text(std::string_view(reinterpret_cast<const char*>(first.bytes), first.length));
        // A memo whose text is empty counts as no memo: EMPTY( ) holds for it and no comparison
        // does, <> included.
        bool none = first.kind != ACCESS_VALUE_MEMO || bytes.empty();
        if (empty)
            return none;
        return !none && holds(node.op, padded_compare(bytes, node.bytes));
    }
    if (empty) {
        // Binary and general memos are judged by their raw length, without going through
        // memo_text.
        if (term.type == 'B' || term.type == 'G')
            return first.kind != ACCESS_VALUE_MEMO || first.length == 0;
        return first.kind == ACCESS_VALUE_NONE;
    }
    switch (term.type) {
    case 'N':
        // A NaN is neither less nor greater than the literal, so without this test it would end up
        // as order 0 and pass for equal.
        if (first.kind != ACCESS_VALUE_NUMBER || !std::isfinite(first.number))
            return false;
        return holds(node.op, first.number < node.number ? -1 : first.number > node.number ? 1 : 0);
    case 'D': {
        if (first.kind != ACCESS_VALUE_DATE)
            return false;
        // 31 December 1999 gives 1999 * 10000 + 12 * 100 + 31 = 19991231, the form that
        // bind_literal stored in node.date.
        int32_t day = first.year * 10000 + first.month * 100 + first.day;
        return holds(node.op, day < node.date ? -1 : day > node.date ? 1 : 0);
    }
    case 'L':
        if (first.kind != ACCESS_VALUE_LOGICAL)
            return false;
        return holds(node.op, first.logical == node.logical ? 0 : 1);
    default: return false;
    }
}

// Builds the search key of a bound in `mode`; false when the tag cannot be
// searched for it so that every record it finds would be found: then the
// records are scanned.
bool
RecordSource::State::build_key(const Node& node, int32_t mode, AccessSearchKey& key)
{
    const AccessTable* access = &table->access();
    AccessKey values[ACCESS_KEY_PARTS_MAX] = {};
    int32_t count = 1;
    held.clear();
    // values[] points into these strings. Room for the largest number of parts is taken first,
    // because a list that grew would move its strings, and the bytes of short ones with them.
    held.reserve(ACCESS_KEY_PARTS_MAX);
    switch (node.term.type) {
    case 'N':
        // The key is made from the digits as typed, not from node.number, so no rounding to binary
        // comes between.
        held.push_back(node.literal.text);
        values[0].kind = ACCESS_VALUE_NUMBER;
        values[0].decimal = held.back().c_str();
        break;
    case 'D':
        values[0].kind = ACCESS_VALUE_DATE;
        // 19991231 splits into 1999, 12 and 31.
        values[0].year = node.date / 10000;
        values[0].month = node.date / 100 % 100;
        values[0].day = node.date % 100;
        break;
    case 'C': {
        // A literal that UPPER( ) would change lies outside the order of an
        // upper-cased key: only a scan compares it rightly.
        for (const Item& item : node.term.items)
            if (item.upper)
                for (char c : node.bytes)
                    if (c >= 'a' && c <= 'z')
                        return false;
        std::string text = node.bytes;
        // Trailing blanks do not count in the comparison, so they go before the text is measured
        // against the key; a text of blanks becomes empty.
        size_t end = text.find_last_not_of(' ');
        text.resize(end == std::string::npos ? 0 : end + 1);
        if (text.find('\0') != std::string::npos)
            return false;
        AccessKeyPart parts[ACCESS_KEY_PARTS_MAX] = {};
        int32_t part_count = 0;
        if (acc_tag_parts(access, tag, parts, ACCESS_KEY_PARTS_MAX, &part_count) < 0 || part_count < 1 ||
            part_count > ACCESS_KEY_PARTS_MAX)
            return false;
        if (part_count == 1) {
            held.push_back(text);
        } else {
            // The text over the key's parts, each its field's width.
            AccessTag facts{};
            if (acc_tag(access, tag, &facts) < 0)
                return false;
            // A longer text cannot be laid over the key without cutting it, and a cut text would
            // be another bound.
            if (text.size() > static_cast<size_t>(facts.key_length))
                return false;
            // With parts of 5 and 3 bytes, "ABCDEFG" is padded to eight bytes and cut into "ABCDE"
            // and "FG ".
            text.resize(static_cast<size_t>(facts.key_length), ' ');
            int32_t offset = 0;
            for (int32_t i = 0; i < part_count; ++i) {
                // The cut is right only when the parts are texts that follow one another without a
                // gap; the check after the loop makes sure that they also fill the key.
                if (parts[i].kind != ACCESS_VALUE_TEXT || parts[i].offset != offset || parts[i].width <= 0)
                    return false;
                held.push_back(text.substr(static_cast<size_t>(offset), static_cast<size_t>(parts[i].width)));
                offset += parts[i].width;
            }
            if (offset != facts.key_length)
                return false;
        }
        count = part_count;
        for (int32_t i = 0; i < count; ++i) {
            values[i].kind = ACCESS_VALUE_TEXT;
            values[i].bytes = reinterpret_cast<const uint8_t*>(held[static_cast<size_t>(i)].data());
            values[i].length = static_cast<uint32_t>(held[static_cast<size_t>(i)].size());
        }
        break;
    }
    default: return false;
    }
    // Uses the member `tag`, which choose_walk sets to the candidate before the call. Anything but
    // 0 refuses the tag, positive statuses included.
    Status status = acc_search_key(access, tag, values, count, mode, &key);
    // A number rounded to its field's decimals would move the bound.
    return status == 0;
}

// Picks the tag whose key range narrows the reading most. The choice affects which records are
// read and not which are selected, because each_view tests the whole condition on each of them
// again. With no usable tag it stays with the scan, or with the full walk of the --tag tag.
void
RecordSource::State::choose_walk()
{
    const AccessTable& access = table->access();
    tag = table->tag_number();
    whole_tag = tag >= 0;
    if (tag >= 0) {
        AccessTag facts{};
        if (acc_tag(&access, tag, &facts) >= 0)
            tag_name = facts.name;
    }
    if (!has_where || !table->has_index())
        return;
    // The conditions that every record selected meets: the root, or the
    // terms of an AND at the root.
    std::vector<const Node*> terms;
    // Under an OR a bound would lose records: in A > 1 OR B = 2, a walk of A from 1 on misses
    // those that only B selects. Terms of an AND nested in parentheses are not looked into, which
    // merely gives up a possible bound.
    const Node& top = nodes[root];
    if (top.kind == NodeKind::And) {
        for (size_t child : top.children)
            terms.push_back(&nodes[child]);
    } else {
        terms.push_back(&top);
    }
    int best_score = 0;
    for (int32_t t = 0; t < access.tag_count; ++t) {
        if (table->tag_number() >= 0 && t != table->tag_number())
            continue;  // the order of --tag is kept
        AccessTag facts{};
        if (acc_tag(&access, t, &facts) < 0)
            continue;
        // A unique tag holds one record of each key, a descending one walks
        // the other way, and a tag with a condition lacks the records that
        // fail it: only one of the records not deleted serves, and only when
        // deleted records are not wanted.
        if (facts.unique || facts.descending)
            continue;
        // The condition is matched as text, so any other wording of it rules the tag out.
        if (facts.has_filter && (selection.deleted || condition_text(facts.filter) != ".NOT.DELETED()"))
            continue;
        Bound low, high;
        for (const Node* node : terms) {
            // The key is matched as text too: the parser writes `upper( name )` as UPPER(NAME),
            // upper-cased and without blanks. <> is left out because it bounds no single range.
            if (node->kind != NodeKind::Compare || node->op == Op::Ne || node->term.key != facts.expression)
                continue;
            char key_type = node->term.type == 'N' ? 'N' : node->term.type == 'D' ? 'D' : node->term.type == 'C' ? 'C' : 0;
            if (key_type != facts.key_type)
                continue;
            // The first fitting condition on each side is taken, not the tightest: N > 5 AND N >
            // 10 walks from 5, and the test of each record drops 6 to 10.
            if ((node->op == Op::Eq || node->op == Op::Gt || node->op == Op::Ge) && !low.node)
                low.node = node;
            if ((node->op == Op::Eq || node->op == Op::Lt || node->op == Op::Le) && !high.node)
                high.node = node;
        }
        if (!low.node && !high.node)
            continue;
        // build_key reads the member `tag`, so the candidate is put there for the two calls and
        // the earlier choice restored, whether or not the keys can be built.
        int32_t saved = tag;
        tag = t;
        AccessSearchKey low_key{}, high_key{};
        // Both modes include the bound itself, also for < and >. The walk may thus meet records
        // equal to the bound, which evaluate then rejects.
        bool usable = (!low.node || build_key(*low.node, ACCESS_SEARCH_AT_OR_AFTER, low_key)) &&
                      (!high.node || build_key(*high.node, ACCESS_SEARCH_AT_OR_BEFORE, high_key));
        tag = saved;
        if (!usable)
            continue;
        // One = that gives both ends scores 3, a range closed on both sides 2, an open one 1. N <
        // 9 AND N = 5 scores 2, as the upper end is already taken when the = is reached. On equal
        // scores the earlier tag stays.
        int score = (low.node && low.node == high.node) ? 3 : (low.node && high.node) ? 2 : 1;
        if (score > best_score) {
            best_score = score;
            tag = t;
            tag_name = facts.name;
            lower = low;
            upper = high;
            lower_key = low_key;
            upper_key = high_key;
            whole_tag = false;
        }
    }
}

// The order matters: choose_walk reads the types, keys and literals that bind_where fills in. The
// selection is copied, but the table is kept by pointer and must outlive the source.
RecordSource::RecordSource(Table& table, const Selection& selection) : state_(std::make_unique<State>())
{
    state_->table = &table;
    state_->selection = selection;
    state_->bind_fields();
    if (!selection.where.empty())
        state_->bind_where();
    state_->choose_walk();
}

// Defined here because the unique_ptr needs the complete State to delete it, and the header only
// declares that type.
RecordSource::~RecordSource() = default;

const std::vector<Field>&
RecordSource::fields() const
{
    return *state_->given;
}

// Describes the choice made in the constructor and reads no records. N >= 5 AND N < 9 on a tag of
// N gives "keys >= 5 and < 9".
std::string
RecordSource::plan() const
{
    const State& s = *state_;
    std::string plan;
    if (s.tag < 0) {
        plan = "scan of " + std::to_string(s.table->record_count()) + " records";
    } else if (s.whole_tag) {
        plan = "tag " + s.tag_name + ": every key, in its order";
    } else {
        plan = "tag " + s.tag_name + ": keys ";
        if (s.lower.node && s.lower.node == s.upper.node) {
            plan += "= " + s.lower.node->literal.text;
        } else {
            if (s.lower.node)
                plan += std::string(op_text(s.lower.node->op)) + " " + s.lower.node->literal.text;
            if (s.lower.node && s.upper.node)
                plan += " and ";
            if (s.upper.node)
                plan += std::string(op_text(s.upper.node->op)) + " " + s.upper.node->literal.text;
        }
    }
    if (s.tag >= 0 && !s.whole_tag)
        plan += s.table->tag_number() >= 0 ? ", in its order" : ", the records found taken in record order";
    if (s.has_where)
        plan += "; each record tested against the whole --where";
    return plan;
}

// Runs each_view with a visitor that copies each record's values, so the callback gets values that
// do not depend on the views.
void
RecordSource::each(const std::function<void(const Record&)>& visit, bool progress_wanted)
{
    // Each record's values copied out of its views.
    struct Copier : RecordVisitor {
        const std::function<void(const Record&)>* take = nullptr;
        // One record is refilled for each call, so a callback that wants to keep it must copy it
        // before returning.
        Record out;
        void visit(const RecordView& record) override
        {
            out.number = record.number;
            out.deleted = record.deleted;
            out.values.clear();
            for (size_t i = 0; i < record.count; ++i)
                out.values.push_back(value_of(record.values[i]));
            (*take)(out);
        }
    } copier;
    copier.take = &visit;
    each_view(copier, progress_wanted);
}

// Finds candidate record numbers by scan, by full tag walk or by key range, and passes them all
// through `take`, which alone decides on deleted records, the condition, --offset and --limit.
void
RecordSource::each_view(RecordVisitor& visitor, bool progress_wanted)
{
    State& s = *state_;
    Table& table = *s.table;
    int32_t count = table.record_count();
    Progress progress(progress_wanted, "records", count);
    int64_t passed = 0;  // matching records skipped for --offset
    int64_t given = 0;
    int64_t visited = 0;
    // Each field has a scratch string of its own, so that making one view cannot overwrite text
    // another view of the same record refers to.
    s.scratch.resize(s.positions.size());
    s.views.resize(s.positions.size());
    // Taken by reference in `take`: when the walk below falls back to a scan and sets it, an
    // unreadable record becomes a failure instead of being skipped.
    bool scanned = s.tag < 0;
    // Takes record `number`; false when no more are wanted.
    auto take = [&](int32_t number, bool from_tag) {
        // Tested before the read, so a limit of 0 reads no record at all. A negative limit means
        // none.
        if (s.selection.limit >= 0 && given >= s.selection.limit)
            return false;
        progress.update(given, ++visited);
        if (!table.read_stored(number)) {
            if (from_tag && !scanned)
                return true;  // a key whose record is gone
            fail(table.path(), "record " + std::to_string(number) + " of " + std::to_string(count) +
                                   " could not be read");
        }
        const AccessRecord& stored = table.stored();
        // Comes before the condition and the offset: deleted records that are not wanted use up no
        // --offset, and a DELETED() condition finds nothing unless they are selected.
        if (stored.deleted && !s.selection.deleted)
            return true;
        if (s.has_where && !s.evaluate(s.root, stored))
            return true;
        // With an offset of 2 and a limit of 3, matches 1 and 2 are passed over, 3 to 5 are given
        // out, and the next call ends the run.
        if (passed < s.selection.offset) {
            ++passed;
            return true;
        }
        // Only the values given out are made.
        for (size_t k = 0; k < s.positions.size(); ++k) {
            // A position beyond the fields of this record yields an empty view, so the views stay
            // in step with fields().
            size_t position = s.positions[k];
            s.views[k] = position < static_cast<size_t>(stored.field_count)
                             ? table.view(stored.values[position], s.scratch[k])
                             : ValueView{};
        }
        RecordView out;
        out.number = number;
        out.deleted = stored.deleted;
        out.values = s.views.data();
        out.count = s.views.size();
        visitor.visit(out);
        ++given;
        return true;
    };
    if (s.tag < 0) {
        // Record numbers start at 1, so `count` itself is included.
        for (int32_t number = 1; number <= count; ++number)
            if (!take(number, false))
                break;
    } else if (s.whole_tag) {
        table.walk_tag([&](int32_t number) { return take(number, true); });
    } else {
        // From the lower bound (or the first key) on while the keys stay at
        // or before the upper bound; the whole condition sorts out the rest.
        // Without --tag the records found are taken in record order, so
        // that the output is the scan's whatever tags the table has.
        bool in_tag_order = table.tag_number() >= 0;
        std::vector<int32_t> found;
        const AccessTable* access = &table.access();
        // choose_walk accepts a tag only with at least one bound, so the key used here has been
        // built. Without an upper bound the lower key serves: the keys after it stay at or after
        // it, and the walk runs to the tag's end.
        const AccessSearchKey& stay = s.upper.node ? s.upper_key : s.lower_key;
        AccessRecord step{};
        Status status = s.lower.node ? acc_search_find(access, &s.lower_key, &step)
                                     : acc_search_step(access, &stay, ACCESS_FIRST, &step);
        // Reading a record or the visitor may throw in the middle of the walk, and `step` must be
        // freed on that way out too.
        try {
            while (status == 0) {
                if (!in_tag_order)
                    found.push_back(static_cast<int32_t>(step.number));
                else if (!take(static_cast<int32_t>(step.number), true))
                    break;
                status = acc_search_step(access, &stay, ACCESS_NEXT, &step);
            }
        } catch (...) {
            acc_record_free(&step);
            throw;
        }
        acc_record_free(&step);
        // In tag order records may already have been given out, so starting over with a scan would
        // repeat them; the walk fails instead.
        if (status < 0 && in_tag_order)
            fail_status(table.index_path(), status);
        if (status < 0) {
            // Replaces whatever the walk had collected with all record numbers, so a partial list
            // is not taken for the result.
            scanned = true;
            // Nothing is given out yet: a tag that cannot be walked leaves
            // the records to the scan.
            std::fprintf(stderr, "xdb: %s: tag %s cannot be walked (%s): the records are scanned\n",
                         table.index_path().c_str(), s.tag_name.c_str(), status_text(status).c_str());
            found.clear();
            for (int32_t number = 1; number <= count; ++number)
                found.push_back(number);
        }
        // Sorting gives the scan's order, and removing repeats keeps a record that the walk met
        // twice from being given out twice. --offset and --limit are applied after this, so they
        // count in record order.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (int32_t number : found)
            if (!take(number, true))
                break;
    }
    progress.finish();
}

}  // namespace xdbtool
