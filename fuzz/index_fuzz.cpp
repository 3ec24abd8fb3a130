// Index target: the input is an .mdx file, opened once buffered and once in
// direct mode. Every tag is opened, walked in both directions, searched in
// every mode for keys met on the walk, and checked with the tree checker.
#include <cstring>

#include "fuzz_support.h"
#include "index/btree.h"
#include "index/index.h"

// A damaged tree may link back to itself, so each walk is cut off after this many steps.
static constexpr int32_t STEPS_AT_MOST = 4000;
static constexpr int32_t SEARCH_MODES[] = {SEARCH_POSITION, SEARCH_EQUAL, SEARCH_RECORD, SEARCH_BELOW,
                                           SEARCH_AT_OR_BELOW, SEARCH_AT_OR_BELOW_ONLY, SEARCH_AT_OR_ABOVE,
                                           SEARCH_ABOVE, SEARCH_EQUAL + SEARCH_FILTER};

// Each mode gets fresh copies of the key and record, since the search receives both as writable.
// The step after it starts from wherever that search left the tag. The first search that fails
// ends the remaining modes for this key.
static void
search_all_modes(int32_t tag, const uint8_t* found_key, uint32_t found_record)
{
    for (int32_t mode : SEARCH_MODES) {
        uint8_t key[MDX_KEY_LENGTH_MAX + 1];
        std::memcpy(key, found_key, sizeof key);
        uint32_t record = found_record;
        if (key_search(tag, key, &record, mode) < 0)
            return;
        uint8_t next[MDX_KEY_LENGTH_MAX + 1];
        (void)key_go_next(tag, next, &record);
    }
}

static void
exercise_tag(int32_t tag)
{
    TagInfo info{};
    (void)mdx_tag_info(tag, &info);

    uint8_t first[MDX_KEY_LENGTH_MAX + 1] = {};
    uint8_t last[MDX_KEY_LENGTH_MAX + 1] = {};
    uint8_t key[MDX_KEY_LENGTH_MAX + 1] = {};
    uint32_t first_record = 0, last_record = 0, record = 0;
    // False for an empty tag and for a failing one; the searches with met keys are then left out.
    bool any = key_go_first(tag, first, &first_record) == 0;
    if (any) {
        for (int32_t step = 0; step < STEPS_AT_MOST; ++step) {
            Status status = key_go_next(tag, key, &record);
            if (status != 0)
                break;
        }
    }
    // key_step_last and key_step_previous take no tag handle, so the tag has to be selected first.
    // If either call here fails, `last` keeps its zeros and is still searched for when the forward
    // walk found an entry.
    if (mdx_tag_select(tag) >= 0 && key_step_last(last, &last_record) == 0) {
        for (int32_t step = 0; step < STEPS_AT_MOST; ++step)
            if (key_step_previous(key, &record) != 0)
                break;
    }
    if (any) {
        search_all_modes(tag, first, first_record);
        search_all_modes(tag, last, last_record);
    }
    // All zero bytes with record 0, searched for even when the tag gave no entry.
    uint8_t blank[MDX_KEY_LENGTH_MAX + 1] = {};
    search_all_modes(tag, blank, 0);
    char description[200];
    (void)mdx_tag_verify(tag, VERIFY_TOLERANT, description, sizeof description);
    (void)mdx_tag_verify(tag, VERIFY_STRICT, description, sizeof description);
}

// A file refused at opening is a normal outcome, but it must leave no slot, lock or memory file
// behind. An accepted one must be selectable and must close without error.
static void
read_index(const std::string& path, uint32_t switches)
{
    int32_t index = -1;
    if (mdx_open(&index, path.c_str(), switches) < 0) {
        fuzz::expect_no_leaks("index open refused");
        return;
    }
    if (mdx_select(index) < 0)
        fuzz::fail("index", "an open index file cannot be selected");
    // Copied before the loop, so the bound does not depend on CurrentIndex while tags are opened
    // and selected.
    int32_t tag_count = CurrentIndex->tag_count;
    for (int32_t number = 1; number <= tag_count; ++number) {
        int32_t tag = -1;
        if (mdx_tag_open_by_number(&tag, index, number) < 0) {
            // The handle was set to -1 before the call, so another value means that a failed open
            // still gave one out. The remaining tags are tried all the same.
            if (tag != -1)
                fuzz::fail("index", "a refused tag left a handle");
            continue;
        }
        exercise_tag(tag);
    }
    // Walks leave nothing to write: the file must close.
    if (mdx_close(index) < 0)
        fuzz::fail("index", "an index file that was only read did not close");
    // The tags opened above are not closed one by one, so this check also requires that closing
    // the index has released them.
    fuzz::expect_no_leaks("index closed");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("i.mdx");
    if (!fuzz::write_bytes(path, data, size))
        return 0;
    read_index(path, 0);
    // Runs on the same memory file, which the buffered pass has closed by now.
    read_index(path, OPEN_DIRECT);
    return 0;
}
