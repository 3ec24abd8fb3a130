// xdb info: the table's header and fields, its memo file and its tags.
#include "tool.h"

namespace xdbtool {

namespace {

// What info shows of one tag: its description (or the facts its header
// still gives), and its key count and depth or what is damaged.
struct TagLine {
    // Filled from the tag table entry first, so a tag that cannot be opened can still be listed by
    // name.
    std::string name;
    char key_type = 'C';
    // Set once the entry counts as opened, even if the tree then fails the checker, so a tag with
    // a damaged tree still prints its expression and filter.
    std::optional<AccessTag> described;
    // Stays empty when not even the header could be described; print_tag then has just the name
    // and key type to show.
    std::optional<AccessTagEntry> header_facts;  // a tag that cannot be opened
    std::string shape;
    // run_info gathers the names of the lines marked here and, if there are some, ends in fail
    // instead of the normal return.
    bool damaged = false;
};

// Describes tag `number` of `table`: its facts, then its tree checked and
// its keys counted. A tag that cannot be opened is marked with the facts
// that its header still gives.
TagLine
describe_tag(const Table& table, int32_t number)
{
    const AccessTable& open = table.access();
    TagLine line;
    AccessTagEntry entry{};
    // The entry is asked for before the tag itself because it tells whether the tag was opened,
    // and carries the status that explains why not.
    check(table.index_path(), acc_tag_entry(&open, number, &entry));
    line.name = entry.name;
    line.key_type = entry.key_type;
    if (!entry.opened) {
        if (entry.described)
            line.header_facts = entry;
        line.damaged = true;
        line.shape = "DAMAGED: cannot be opened: " + status_text(entry.status);
        return line;
    }
    AccessTag tag{};
    int32_t status = acc_tag(&open, number, &tag);
    line.name = tag.name;
    line.key_type = tag.key_type;
    line.described = tag;
    std::string damage;
    uint32_t keys = 0;
    if (status < 0) {
        damage = status_text(status);
    } else {
        // Zeroed so that fault[0] shows afterwards whether the checker left a text; if it did not,
        // the status text is used instead.
        char fault[ACCESS_CHECK_TEXT_SIZE] = {};
        status = acc_tag_verify(&open, number, ACCESS_CHECK_TOLERANT, fault, sizeof fault);
        if (status < 0)
            damage = fault[0] ? fault : status_text(status);
    }
    // Keys are counted only in a tree that has passed the checker. The assignment inside the
    // condition is intended: a negative status from the count becomes the damage text.
    if (damage.empty() && (status = acc_tag_key_count(&open, number, &keys)) < 0)
        damage = status_text(status);
    // An empty damage text is the sign of success for all three steps. 120 keys at depth 2 give
    // "keys 120  depth 2".
    if (damage.empty()) {
        line.shape = "keys " + std::to_string(keys) + "  depth " + std::to_string(tag.depth);
    } else {
        line.damaged = true;
        line.shape = "DAMAGED: " + damage;
    }
    return line;
}

void
print_tag(std::FILE* out, const TagLine& line)
{
    if (line.described) {
        const AccessTag& tag = *line.described;
        // The flags share one column of eight characters, which is why unique and descending
        // together are cut to "uniq,dsc".
        std::fprintf(out, "  %-10s  %c %3d  %-8s  %s\n    %s\n", tag.name, tag.key_type, tag.key_length,
                     tag.unique ? (tag.descending ? "uniq,dsc" : "unique") : (tag.descending ? "desc" : ""),
                     line.shape.c_str(), tag.expression);
        if (tag.has_filter)
            std::fprintf(out, "    for %s\n", tag.filter);
        return;
    }
    if (line.header_facts) {
        const AccessTagEntry& facts = *line.header_facts;
        std::fprintf(out, "  %-10s  %c %3d  %-8s  %s\n    %s\n", facts.name, facts.key_type, facts.key_length,
                     facts.unique ? (facts.descending ? "uniq,dsc" : "unique") : (facts.descending ? "desc" : ""),
                     line.shape.c_str(), facts.expression);
        return;
    }
    // The question mark stands where the key length would end, and the gap after it spans the
    // flags column, so the shape text lines up with the other tags.
    std::fprintf(out, "  %-10s  %c   ?            %s\n    (the tag header cannot be read)\n", line.name.c_str(),
                 line.key_type, line.shape.c_str());
}

}  // namespace

int
run_info(const std::string& table_path, const std::string& encoding, const OutputTarget& output_target,
         int32_t lock_scheme)
{
    // Declared before the output and the table, so it is destroyed after both of them.
    DriverSession driver;
    OutputFile output(output_target.path, output_options("info", table_path, output_target));
    std::FILE* out = output.file();
    OpenOptions open_options;
    open_options.encoding = encoding;
    // Memo and index errors are reported further down through memo_error and index_error, after
    // the header and fields have been printed.
    open_options.tolerate_damage = true;
    open_options.mode = ACCESS_READ_ONLY;
    open_options.lock_scheme = lock_scheme;
    Table table(table_path, open_options);
    AccessHeader header = table.header();

    std::fprintf(out, "table      %s\n", table.path().c_str());
    std::fprintf(out, "version    0x%02X%s\n", header.version, (header.version & 0x08) ? " (with memo file)" : "");
    std::fprintf(out, "changed    %04d-%02d-%02d\n", header.year, header.month, header.day);
    std::fprintf(out, "records    %u of %d bytes, header %d bytes\n", header.record_count, header.record_length,
                 header.header_length);
    std::fprintf(out, "code page  %s (%s)\n", table.transcoder().name().c_str(), table.transcoder().origin().c_str());

    std::fprintf(out, "fields     %zu\n", table.fields().size());
    int position = 1;
    for (const Field& field : table.fields()) {
        std::fprintf(out, "  %3d  %-10s  %c  %5d", position++, field.name.c_str(), field.type, field.length);
        // Decimals are printed for types N and F only; other types end the line after the length.
        if (field.type == 'N' || field.type == 'F')
            std::fprintf(out, "  %2d", field.decimals);
        std::fprintf(out, "\n");
    }
    // Names that two fields share: dump makes them unique.
    std::vector<std::string> shown = unique_field_names(table.fields());
    // The shown names run parallel to the fields, so a difference at index i marks a renamed
    // field. Printing i + 1 matches the positions listed above.
    for (size_t i = 0; i < shown.size(); ++i)
        if (shown[i] != table.fields()[i].name)
            std::fprintf(out, "  field %zu has the name of an earlier field: dump shows it as %s\n", i + 1,
                         shown[i].c_str());

    // The error must be tested first: the later branches take missing memo facts to mean that the
    // table has no memo fields.
    if (table.memo_error() < 0) {
        std::fprintf(out, "memo       %s cannot be opened: %s\n", table.memo_path().c_str(),
                     status_text(table.memo_error()).c_str());
    } else if (std::optional<AccessMemoFacts> memo = table.memo_facts()) {
        // The guard keeps the unsigned subtraction from wrapping: next_free 9 gives 8 in use,
        // while 0 and 1 both give 0.
        uint32_t in_use = memo->next_free > 1 ? memo->next_free - 1 : 0;
        std::fprintf(out, "memo       %s\n", table.memo_path().c_str());
        std::fprintf(out, "  layout   %s, %u-byte blocks\n",
                     memo->layout == ACCESS_MEMO_COUNTED ? "counted (length prefix)" : "terminated (0x1A)",
                     memo->block_size);
        std::fprintf(out, "  blocks   %u in use, next free block %u, %u in the file\n", in_use, memo->next_free,
                     memo->block_count);
    } else if (!table.memo_path().empty()) {
        std::fprintf(out, "memo       none: the table has no memo fields, %s is not used\n", table.memo_path().c_str());
    } else {
        std::fprintf(out, "memo       none\n");
    }

    // A memo error ends the run here, after its line has been printed, so the index section is not
    // reached.
    if (table.memo_error() < 0)
        fail(table.memo_path(), status_text(table.memo_error()));
    if (table.index_error() < 0) {
        std::fprintf(out, "index      %s cannot be opened\n", table.index_path().c_str());
        fail(table.index_path(), status_text(table.index_error()));
    }
    // A table without an index is a normal result, so this path closes and commits by itself, just
    // as the end of the function does.
    if (!table.has_index()) {
        std::fprintf(out, "index      none\n");
        table.close();
        output.commit();
        return 0;
    }
    // Every tag of the tag table, in its order. A tag that cannot be opened
    // or whose tree fails the checker is marked, with the facts that its
    // header still gives, and the others are shown as usual.
    std::vector<TagLine> lines;
    // All tags are described before the index heading is printed, since the heading gives their
    // number.
    for (int32_t i = 0; i < table.access().tag_count; ++i)
        lines.push_back(describe_tag(table, i));
    std::fprintf(out, "index      %s, %zu tags\n", table.index_path().c_str(), lines.size());
    std::vector<std::string> damaged;
    for (const TagLine& line : lines) {
        if (line.damaged)
            damaged.push_back(line.name);
        print_tag(out, line);
    }
    if (!damaged.empty()) {
        std::string names;
        for (const std::string& name : damaged)
            names += (names.empty() ? "" : ", ") + name;
        // Pushes the buffered listing out before the error is raised, so the lines for the damaged
        // tags come ahead of the message.
        std::fflush(out);
        fail(table.index_path(), "damaged tag" + std::string(damaged.size() == 1 ? " " : "s ") + names +
                                     " (xdb reindex rebuilds the tags from the records)");
    }
    // Reached only when no tag is damaged. As on the path without an index, the table is closed
    // before the output is committed.
    table.close();
    output.commit();
    return 0;
}

}  // namespace xdbtool
