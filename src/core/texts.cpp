// The library's string table: the text of every status code and four
// warning texts with positional inserts. A warning w (201..214) has the id
// w + 200, an error c (-285..-201) the id c + 400; the host asks for id
// code + 400, so warnings are reached with their numbers less 200.
#include <cstddef>

#include "core/core.h"

namespace {

// Finds message texts by number in a constant table whose order and size are checked while
// compiling. The lookup is a binary search, so it relies on the ids rising strictly through the
// array, and the compile-time check holds later edits to that. There is no state to set up before
// a call. Inserts such as %1s come back unfilled, and putting values into them is left to the
// caller.
struct TextEntry {
    // The lookup number, not the status code itself: error -285 is stored as 115 (-285 + 400) and
    // warning 201 as 401 (201 + 200).
    int32_t id;
    // The digit in an insert such as %2s is a position, while printf would read it as a minimum
    // width of two characters and take its arguments in order.
    const char* text;
};

// Sorted by id.
constexpr TextEntry STATUS_TEXTS[] = {
    {115, "xBase error: DBLASTERROR."},
    {116, "xBase error: DBNOMASTERINDEXSELECTED."},
    {117, "xBase error: DBNOTHINGLOCKED."},
    {118, "xBase error: DBALREADYLOCKED."},
    {119, "xBase error: DBNOSHAREDOPTION."},
    {120, "xBase error: DBFILEPOSITIONERROR."},
    {121, "xBase error: DBLOCKFILEFAIL."},
    {122, "xBase error: DBDELETEFILEFAIL."},
    {123, "xBase error: DBDOSEXTENDERERROR."},
    {124, "xBase error: DBMASTERTABLENOTATTACHED."},
    {125, "xBase error: DBTOOMANYSLAVES."},
    {126, "xBase error: DBINCORRECTNUMBEROFOPERANDS."},
    {127, "xBase error: DBINVALIDINDEXOFFSET."},
    {128, "xBase error: DBTOOMANYINDEXES."},
    {129, "xBase error: DBINVALIDTAGNAME."},
    {130, "xBase error: DBINVALIDINDEXNAME."},
    {131, "xBase error: DBINDEXNOTATTACHED."},
    {132, "xBase error: DBINDEXALREADYOPEN."},
    {133, "xBase error: DBMEMONOTATTACHED."},
    {134, "xBase error: DBNOTINITIALIZED."},
    {135, "xBase error: DBDBFNOTOPENED."},
    {136, "xBase error: DBUNKNOWN."},
    {137, "xBase error: DBINVALIDOPERATION."},
    {138, "xBase error: DBOBJECTINUSE."},
    {139, "xBase error: Internal lock buffer underflow."},
    {140, "xBase error: Internal lock buffer overflow."},
    {141, "xBase error: Windows task lookup failed."},
    {142, "xBase error: Windows GlobalLock error."},
    {143, "xBase error: Tag in use."},
    {144, "xBase error: Unknown switch error."},
    {145, "xBase error: Unknown key format switches."},
    {146, "xBase error: Invalid tag count."},
    {147, "xBase error: Bad tag table element length."},
    {148, "xBase error: Invalid maximum number of tag table elements."},
    {149, "xBase error: Invalid page offset adder."},
    {150, "xBase error: Invalid tag name."},
    {151, "xBase error: Invalid page size in blocks."},
    {152, "xBase error: Invalid tag handle."},
    {153, "xBase error: Flush to disk failure."},
    {154, "xBase error: Could not open the file."},
    {155, "xBase error: Some files remain open."},
    {156, "xBase error: Bad minimum number of keys per page."},
    {157, "xBase error: Diskette changed."},
    {158, "xBase error: File must be locked first."},
    {159, "xBase error: Invalid access code."},
    {160, "xBase error: Access to file denied."},
    {161, "xBase error: Path not found."},
    {162, "xBase error: Sharing buffer overflow."},
    {163, "xBase error: File locking violation."},
    {164, "xBase error: File open for reading only."},
    {165, "xBase error: MDX flag in DBF file invalid."},
    {166, "xBase error: Memo soft line length invalid."},
    {167, "xBase error: Bad data."},
    {168, "xBase error: Invalid record length."},
    {169, "xBase error: Invalid field type."},
    {170, "xBase error: Decimal places parameter invalid."},
    {171, "xBase error: Bad field length."},
    {172, "xBase error: Field name invalid."},
    {173, "xBase error: Invalid number of fields."},
    {174, "xBase error: Bad maximum number of keys per page."},
    {175, "xBase error: Invalid root page."},
    {176, "xBase error: Item length incorrect."},
    {177, "xBase error: Invalid key length."},
    {178, "xBase error: Invalid key type."},
    {179, "xBase error: Parameter address NULL."},
    {180, "xBase error: Last file change date in error."},
    {181, "xBase error: File header length error."},
    {182, "xBase error: Invalid dBaseIII version."},
    {183, "xBase error: File not in .DBT format."},
    {184, "xBase error: Invalid time."},
    {185, "xBase error: Invalid date."},
    {186, "xBase error: Invalid filename."},
    {187, "xBase error: Invalid handle number."},
    {188, "xBase error: Invalid command."},
    {189, "xBase error: File close failure."},
    {190, "xBase error: Index page was not loaded."},
    {191, "xBase error: No index pages loaded."},
    {192, "xBase error: No handles available."},
    {193, "xBase error: Bad user specified key expression."},
    {194, "xBase error: File corrupted."},
    {195, "xBase error: File not found."},
    {196, "xBase error: File pointer reposition failed."},
    {197, "xBase error: Memory allocation error."},
    {198, "xBase error: File read failure."},
    {199, "xBase error: File write failure."},
    {200, "xBase no warning or error."},
    {298, "xBase warning: Index file %1s (tag %2s) could not be opened for file %3s."},
    {299, "xBase warning: Index file %1s could not be opened for file %2s."},
    {300, "xBase warning: Memo file could not be opened for file %1s."},
    {301, "xBase warning: File %1s needs to be verified."},
    {401, "xBase warning: Record read is marked deleted."},
    {402, "xBase warning: File is empty."},
    {403, "xBase warning: No more keys."},
    {404, "xBase warning: Could not find key in index file."},
    {405, "xBase warning: Data field truncated."},
    {406, "xBase warning: Numeric field rounded."},
    {407, "xBase warning: File length is incorrect."},
    {408, "xBase warning: File I/O not buffered."},
    {409, "xBase warning: Partial memory allocation."},
    {410, "xBase warning: Function not supported."},
    {411, "xBase warning: Object already exists."},
    {412, "xBase warning: Field is empty."},
    {413, "xBase warning: Empty fields in composite record. "},
    {414, "xBase warning: Index file was not completely written: its tags must be rebuilt."},
};

// Tests strict order, the number of entries and the two end ids. A new text needs its place in the
// order and a change to the expected sum, now 86 + 4 + 14 = 104; at either end, the id tested
// there changes too.
constexpr bool sorted_and_complete()
{
    constexpr size_t n = sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]);
    // Equal ids fail as well as falling ones: the search would stop at the first of two equal ids,
    // and the second text could never be returned.
    for (size_t i = 1; i < n; ++i)
        if (STATUS_TEXTS[i - 1].id >= STATUS_TEXTS[i].id)
            return false;
    // ids 115..200 (errors -285..-200), 298..301, 401..414
    return n == (200 - 115 + 1) + 4 + 14 && STATUS_TEXTS[0].id == 115 && STATUS_TEXTS[n - 1].id == 414;
}
// Stops the build, where a misplaced entry would otherwise make the search miss ids at run time.
static_assert(sorted_and_complete(), "every status code has exactly one text");

}  // namespace

// Returns a null pointer for an id that has no entry. A text found is a string literal, so the
// caller must neither free nor change it.
const char*
eng_text_by_id(int32_t id)
{
    size_t lo = 0, hi = sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]);
    // Narrows to the first entry whose id is not below the wanted one. For id 200 the pair lo, hi
    // goes from 0, 104 through 53, 104; 79, 104; 79, 91; 79, 85 and 83, 85 to 85, 85, and entry 85
    // holds id 200.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        // A smaller id rules out mid itself, hence mid + 1; otherwise mid may be the match and
        // stays reachable as hi. Both branches shrink the range, so the loop ends.
        if (STATUS_TEXTS[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    // An absent id also ends at some position: 250 stops at entry 86, which is id 298, so the id
    // must be compared. The bound is tested first because id 500 leaves lo at 104, past the array.
    if (lo < sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]) && STATUS_TEXTS[lo].id == id)
        return STATUS_TEXTS[lo].text;
    return nullptr;
}
