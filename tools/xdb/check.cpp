// xdb check: a table's header, file length, memo references, stored values
// and tags, as the access layer's tolerant check finds them. Exit status: 0
// clean; 1 faults of the structure or value faults (stored values that are
// not valid for their field), each named as what it is; 2 could not check.
#include "access.h"
#include "tool.h"

namespace xdbtool {

namespace {

// Returned for faults of the structure and for bad values alike; either one outranks parts that
// could not be checked.
constexpr int EXIT_FAULTS = 1;
constexpr int EXIT_UNCHECKED = 2;
// Bounds the lines on single memo references over the whole report, so that a ruined memo file
// does not bury the other findings.
constexpr uint32_t REFERENCES_SHOWN = 5;

// The default takes in every subject not listed. The subjects for a single bad value and a single
// reference would also land there, but print_finding deals with them before it asks for a name.
const char*
part_name(int32_t subject)
{
    switch (subject) {
    case ACCESS_CHECK_HEADER: return "header";
    case ACCESS_CHECK_LENGTH: return "length";
    case ACCESS_CHECK_MEMO: return "memo";
    case ACCESS_CHECK_INDEX: return "index";
    case ACCESS_CHECK_VALUES: return "values";
    default: return "tag";
    }
}

// The finding's text, with the engine's word on the failure behind it.
std::string
finding_text(const AccessFinding& finding)
{
    std::string text = finding.text;
    // A status of 0 means that no engine failure lies behind the finding, so its text stands
    // alone.
    if (finding.status != 0)
        text += ": " + status_text(finding.status);
    return text;
}

// Findings on a single record are printed as indented lines without a part name, and the rest as a
// line with part, name and outcome. The caller holds the counter of references, since it has to
// last from one finding to the next.
void
print_finding(std::FILE* out, const AccessFinding& finding, uint32_t& references_shown)
{
    if (finding.subject == ACCESS_CHECK_BAD_VALUE) {
        std::fprintf(out, "           record %u: %s\n", finding.record, finding.text);
        return;
    }
    if (finding.subject == ACCESS_CHECK_VALUES && finding.outcome == ACCESS_CHECK_VALUE_FAULT) {
        std::fprintf(out, "  %-6s %-12s VALUE FAULT: %s, the first in record %u\n", part_name(finding.subject),
                     finding.name, finding.text, finding.record);
        return;
    }
    if (finding.subject == ACCESS_CHECK_REFERENCE) {
        // Counts every reference but prints only while the count before it is below 5, so the
        // sixth and later ones pass in silence.
        if (references_shown++ < REFERENCES_SHOWN)
            std::fprintf(out, "           record %u: %s\n", finding.record, finding_text(finding).c_str());
        return;
    }
    const char* part = part_name(finding.subject);
    const char* name = finding.name;
    switch (finding.outcome) {
    case ACCESS_CHECK_GOOD:
        std::fprintf(out, "  %-6s %-12s ok: %s\n", part, name, finding_text(finding).c_str());
        break;
    case ACCESS_CHECK_FAULT:
        std::fprintf(out, "  %-6s %-12s FAULT: %s\n", part, name, finding_text(finding).c_str());
        break;
    case ACCESS_CHECK_NOT_CHECKED:
        // A tag can have a sound tree although its check could not be completed; it then gets two
        // lines, first what was established and then why the rest was not.
        if (finding.tree_good)
            std::fprintf(out, "  %-6s %-12s tree ok: %u keys, depth %d\n", part, name, finding.count, finding.depth);
        std::fprintf(out, "  %-6s %-12s not checked: %s\n", part, name, finding_text(finding).c_str());
        break;
    default: std::fprintf(out, "  %-6s %-12s %s\n", part, name, finding.text); break;
    }
}

}  // namespace

// Runs the check to its end, prints the findings in the order they came, then derives the closing
// line and the exit status from the totals.
int
run_check(const std::string& table_path, bool progress, const OutputTarget& output_target, int32_t lock_scheme)
{
    std::optional<std::string> found = find_table(table_path);
    if (!found)
        fail(table_path, "no such table file", EXIT_UNCHECKED);
    AccessCheck check{};
    int32_t status = 0;
    // Stands outside the try block, so a failure to set up the output keeps its own exit status.
    OutputFile output(output_target.path, output_options("check", table_path, output_target));
    try {
        DriverSession driver;
        Progress clock(progress, "", 0);
        clock.run_clock("checking " + *found);
        status = acc_check_under(found->c_str(), ACCESS_CHECK_TOLERANT, lock_scheme, &check);
    } catch (Failure& failure) {
        // The failure is caught by reference, so the bare throw passes on the same object with the
        // changed status. Otherwise its own status could be taken for the 1 that means faults.
        failure.exit_status = EXIT_UNCHECKED;
        throw;
    }
    // Only a negative status says that the check itself failed; faults in the table are reported
    // through the findings and the counts.
    if (status < 0)
        fail_status(*found, status, EXIT_UNCHECKED);
    std::FILE* out = output.file();
    std::fprintf(out, "checking %s\n", found->c_str());
    uint32_t references_shown = 0;
    for (int32_t i = 0; i < check.count; ++i)
        print_finding(out, check.findings[i], references_shown);
    // The counts are copied out and the findings read below before acc_check_free gives the result
    // back.
    int faults = check.faults;
    int unchecked = check.not_checked;
    // Stored values that are not valid for their field: no damage to the
    // files' structure, but no clean table either.
    uint64_t bad_values = 0;
    int bad_fields = 0;
    for (int32_t i = 0; i < check.count; ++i) {
        const AccessFinding& finding = check.findings[i];
        // Only the summary finding of a field is added up. The findings on single records describe
        // the same values and would count them twice.
        if (finding.subject == ACCESS_CHECK_VALUES && finding.outcome == ACCESS_CHECK_VALUE_FAULT) {
            bad_values += finding.count;
            ++bad_fields;
        }
    }
    acc_check_free(&check);
    std::string values;
    // Three bad values in two fields read "3 value faults (stored values not valid for their
    // fields) in 2 fields". With none the text stays empty, which the closing line uses to leave
    // out its second half.
    if (bad_values > 0)
        values = std::to_string(bad_values) + " value fault" + (bad_values == 1 ? "" : "s") + " (stored value" +
                 (bad_values == 1 ? "" : "s") + " not valid for " + (bad_fields == 1 ? "its field" : "their fields") +
                 ") in " + std::to_string(bad_fields) + " field" + (bad_fields == 1 ? "" : "s");
    // The order of the branches is the order of weight: structure faults, bad values, unchecked
    // parts. A table with a fault and an unchecked part ends with 1, and the closing line speaks
    // of the fault only.
    int verdict = 0;
    if (faults > 0) {
        std::fprintf(out, "%d fault%s found%s%s\n", faults, faults == 1 ? "" : "s", values.empty() ? "" : ", and ",
                     values.c_str());
        verdict = EXIT_FAULTS;
    } else if (bad_values > 0) {
        std::fprintf(out, "no structure faults, but %s\n", values.c_str());
        verdict = EXIT_FAULTS;
    } else if (unchecked > 0) {
        std::fprintf(out, "no faults found, but %d part%s could not be checked\n", unchecked,
                     unchecked == 1 ? "" : "s");
        verdict = EXIT_UNCHECKED;
    } else {
        std::fprintf(out, "clean\n");
    }
    // Comes after the last line of the report and before the verdict is returned, so a run that
    // fails earlier does not commit its output.
    output.commit();
    return verdict;
}

}  // namespace xdbtool
