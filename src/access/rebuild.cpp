// Rebuilding tags from the records. Each tag is emptied in place, keeping
// its number, tag-table entry and header, and filled with the key of every
// record. A tag too damaged to open, or a tree that cannot be walked safely,
// sends the whole index file to be built afresh in a work folder beside the
// old one, laid out as the old one, checked, and moved over it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "access/maintenance.h"
#include "core/core.h"
#include "driver/driver.h"
#include "index/index.h"
#include "os/os.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/REBUILD";

static_assert(ACCESS_REBUILD_MAX_TAGS == MDX_MAX_TAGS, "tags of an index file");
static_assert(ACCESS_REBUILD_EXPRESSION_SIZE == MDX_EXPRESSION_MAX + 1, "expression size");

namespace {

void
say(char* reason, size_t capacity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, capacity, format, arguments);
    va_end(arguments);
}

void
note_rebuilt(AccessRebuild* result, const TagPlan& plan)
{
    if (result->tag_count >= ACCESS_REBUILD_MAX_TAGS)
        return;
    AccessRebuiltTag& tag = result->tags[result->tag_count++];
    std::memcpy(tag.name, plan.name, sizeof tag.name);
    std::memcpy(tag.expression, plan.expression, sizeof tag.expression);
}

struct Session {
    int32_t table = -1;
    int32_t index = -1;
    char* index_name = nullptr;
    IndexLayout layout;
};

void
session_end(Session& s)
{
    Status saved = LastStatus;
    layout_free(&s.layout);
    if (s.index >= 0 && mdx_close(s.index) < 0)
        mdx_discard(s.index);
    if (s.table >= 0 && dbf_close(s.table) < 0)
        dbf_discard(s.table);
    s.index = s.table = -1;
    if (s.index_name)
        (void)mem_free(s.index_name);
    s.index_name = nullptr;
    LastStatus = saved;
}

bool
selected(const TagPlan& plan, const char* tag)
{
    return !tag || !tag[0] || mdx_same_name(plan.name, tag);
}

// Empties and fills the selected tags in place. False in *emptied, with the
// reason, when a tree turns out too damaged to be emptied; the tags before
// it are rebuilt by then.
Status
rebuild_in_place(Session& s, const char* tag, AccessRebuild* result, bool* emptied)
{
    *emptied = true;
    for (uint16_t j = 0; j < s.layout.tag_count; ++j) {
        TagPlan& plan = s.layout.plans[j];
        if (!selected(plan, tag))
            continue;
        if (plan.handle >= 0) {
            Status closed = mdx_tag_close(plan.handle);
            plan.handle = -1;
            if (closed < 0)
                return XDB_PASS(closed);
        }
        // Emptying walks the whole tree first; a tree too damaged to walk is
        // left as it was.
        Status status = mdx_tag_empty(s.index, plan.name);
        if (status == XDB_E_CORRUPTED || status == XDB_E_REPOSITION) {
            LastStatus = 0;
            say(result->reason, sizeof result->reason, "tag %s: the tree cannot be walked", plan.name);
            *emptied = false;
            return 0;
        }
        if (status < 0)
            return XDB_PASS(status);
        int32_t handle = -1;
        if ((status = mdx_tag_open_by_name(&handle, s.index, plan.name)) < 0)
            return XDB_PASS(status);
        status = tag_fill(s.table, handle);
        Status closed = mdx_tag_close(handle);
        if (status < 0)
            return XDB_PASS(status);
        if (closed < 0)
            return XDB_PASS(closed);
        note_rebuilt(result, plan);
    }
    return 0;
}

// Closes the tags still open and the index, with the status of the first
// close that fails; the index is released in every case.
Status
close_index(Session& s)
{
    Status status = 0;
    for (uint16_t j = 0; j < s.layout.tag_count; ++j) {
        TagPlan& plan = s.layout.plans[j];
        if (plan.handle < 0)
            continue;
        Status closed = mdx_tag_close(plan.handle);
        plan.handle = -1;
        if (status >= 0 && closed < 0)
            status = closed;
    }
    Status closed = mdx_close(s.index);
    if (closed < 0)
        mdx_discard(s.index);
    s.index = -1;
    if (status >= 0 && closed < 0)
        status = closed;
    return status < 0 ? XDB_PASS(status) : 0;
}

// Rebuilds in place with a copy of the index file kept in a work folder:
// when a write fails on the way, the copy is put back, so that the file is
// left as it was.
Status
rebuild_guarded(Session& s, const char* tag, AccessRebuild* result, bool* emptied)
{
    WorkFolder work{};
    char* copy = nullptr;
    char* old = nullptr;
    Status status = work_make(&work, s.index_name, "reindex");
    if (status >= 0)
        status = work_name(&work, s.index_name, 0, nullptr, &copy);
    if (status >= 0)
        status = work_found_name(s.index_name, &old);
    if (status >= 0 && (status = mdx_select(s.index)) >= 0)
        status = work_copy(CurrentIndex->file, copy);
    if (status >= 0) {
        status = rebuild_in_place(s, tag, result, emptied);
        // The pages written by the rebuild reach the file when the tags and
        // the index close: a failure there is a failure of the rebuild.
        if (status >= 0 && *emptied)
            status = close_index(s);
        if (status < 0) {
            Status failure = status;
            layout_close_tags(&s.layout);
            if (s.index >= 0)
                mdx_discard(s.index);
            s.index = -1;
            if (work_move(&work, copy, old) >= 0)
                result->tag_count = 0;
            status = failure;
        }
    }
    if (copy)
        (void)mem_free(copy);
    if (old)
        (void)mem_free(old);
    work_remove(&work);
    return status;
}

// Builds every tag into a new index file laid out as the old one, checks it
// and puts it in the old one's place.
Status
rebuild_file(Session& s, AccessRebuild* result)
{
    layout_close_tags(&s.layout);
    WorkFolder work{};
    Status status = work_make(&work, s.index_name, "reindex");
    if (status < 0)
        return XDB_PASS(status);
    char* fresh = nullptr;
    char* old = nullptr;
    status = work_name(&work, s.index_name, 0, nullptr, &fresh);
    if (status >= 0)
        status = work_found_name(s.index_name, &old);
    char fault[ACCESS_CHECK_TEXT_SIZE] = {};
    if (status >= 0)
        status = index_build(fresh, &s.layout, s.table, fault, sizeof fault);
    if (status == XDB_E_CORRUPTED && fault[0])
        say(result->reason, sizeof result->reason, "%s; the old index file is kept", fault);
    if (status >= 0) {
        Status closed = mdx_close(s.index);
        if (closed < 0)
            mdx_discard(s.index);
        s.index = -1;
        if (closed < 0)
            status = closed;
    }
    if (status >= 0)
        status = work_move(&work, fresh, old);
    if (status < 0)
        work_undo(&work);
    if (fresh)
        (void)mem_free(fresh);
    if (old)
        (void)mem_free(old);
    work_remove(&work);
    if (status < 0)
        return XDB_PASS(status);
    result->new_file = true;
    result->tag_count = 0;
    for (uint16_t j = 0; j < s.layout.tag_count; ++j)
        note_rebuilt(result, s.layout.plans[j]);
    return 0;
}

}  // namespace

Status
acc_rebuild(const char* name, const char* tag, AccessRebuild* result)
{
    if (!name || !result)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    std::memset(result, 0, sizeof *result);
    Session s;
    std::memset(&s.layout, 0, sizeof s.layout);
    Status status = dbf_open(&s.table, name, 0, nullptr);
    if (status < 0) {
        s.table = -1;
        return XDB_PASS(status);
    }
    // A table whose file ends before the records its header counts has no
    // records to build the tags from: the index is left as it is.
    if (status == XDB_W_FILE_LENGTH) {
        const TableFile* file = CurrentTable;
        int64_t size = 0;
        if (file_size(file->file, &size) < 0) {
            session_end(s);
            return XDB_PASS(LastStatus);
        }
        if (size < file->header_length + static_cast<int64_t>(file->record_count) * file->record_length) {
            say(result->reason, sizeof result->reason, "the table's file ends before its last record");
            session_end(s);
            return XDB_FAIL(XDB_E_CORRUPTED);
        }
    }
    if ((status = drv_name_with_extension(&s.index_name, name, ".mdx")) < 0) {
        session_end(s);
        return XDB_PASS(status);
    }
    if (!work_file_exists(s.index_name)) {
        session_end(s);
        return XDB_FAIL(XDB_E_INDEX_NOT_ATTACHED);
    }
    if ((status = mdx_open(&s.index, s.index_name, 0)) < 0) {
        s.index = -1;
        session_end(s);
        return XDB_PASS(status);
    }

    // Every tag is planned, and the layout read, before any is changed.
    status = layout_read(s.index, nullptr, &s.layout, result->reason, sizeof result->reason);
    bool found = false;
    for (uint16_t j = 0; status >= 0 && j < s.layout.tag_count; ++j)
        found = found || selected(s.layout.plans[j], tag);
    if (status >= 0 && !found)
        status = XDB_FAIL(XDB_E_INVALID_TAG_NAME);

    // Trees are emptied in place only when every tree of the file can be
    // walked without meeting another's pages: a damaged tree could lead the
    // freeing into pages that other tags still use.
    bool in_place = true;
    for (uint16_t j = 0; status >= 0 && in_place && j < s.layout.tag_count; ++j) {
        if (s.layout.plans[j].handle < 0) {
            in_place = false;
            say(result->reason, sizeof result->reason, "tag %s cannot be opened", s.layout.plans[j].name);
        }
    }
    if (status >= 0 && in_place)
        status = trees_walkable(&s.layout, &in_place, result->reason, sizeof result->reason);
    if (status >= 0 && in_place)
        status = rebuild_guarded(s, tag, result, &in_place);
    if (status >= 0 && !in_place)
        status = rebuild_file(s, result);

    session_end(s);
    if (status < 0)
        return XDB_PASS(status);
    LastStatus = 0;
    return 0;
}
