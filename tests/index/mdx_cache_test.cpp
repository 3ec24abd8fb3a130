// The page cache: least-recently-used replacement with write-back, cached
// reads, the changed marks, direct mode and the errors of mdx_page_changed.
#include <gtest/gtest.h>

#include "mdx_support.h"

using namespace xdbtest;

namespace {

constexpr uint32_t FIRST_PAGE = 6;  // after the tag's header (4) and root (5)
// One page more than the ten a buffered index caches, so reading pages 6 to 16 forces a
// replacement.
constexpr uint32_t EXTRA_PAGES = 11;

class MdxCache : public EngineFixture {
protected:
    TempDir dir;
    // Members are initialized in the order of their declaration, so dir has to stand before path.
    std::string path = dir.file("T.MDX");
    int32_t index = -1;
    int32_t tag = -1;

    // A 1-block file with one tag and 11 more pages; page p is filled with
    // the byte p.
    void SetUp() override
    {
        EngineFixture::SetUp();
        make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
        std::vector<uint8_t> file = read_file(path);
        for (uint32_t p = FIRST_PAGE; p < FIRST_PAGE + EXTRA_PAGES; ++p)
            file.insert(file.end(), 512, static_cast<uint8_t>(p));
        write_file(path, file);
        // Page numbers at or above the header's unit count are refused, so the count has to grow
        // with the file, here to 17, before mdx_open reads it.
        patch(path, MDX_HDR_FILE_UNITS, le32(FIRST_PAGE + EXTRA_PAGES));
    }

    // Leaves the file and its tag as CurrentIndex and CurrentTag, which the page calls work on
    // without being passed a handle.
    void open(uint32_t switches)
    {
        ASSERT_EQ(mdx_open(&index, path.c_str(), switches), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
    }

    // Slot 0 holds the page used last, so the list runs from the most to the least recently used.
    std::vector<uint32_t> cached_pages() const
    {
        std::vector<uint32_t> pages;
        for (uint16_t i = 0; i < CurrentIndex->cache_in_use; ++i)
            pages.push_back(CurrentIndex->cache[i].page);
        return pages;
    }

    // Reads the file anew, past the cache. Offset 100 is the byte the tests change within a page.
    uint8_t byte_on_disk(uint32_t page) const { return read_file(path).at(page * 512 + 100); }
};

TEST_F(MdxCache, ReplacesTheLeastRecentlyUsedPageAndWritesItBack)
{
    open(0);
    EXPECT_EQ(CurrentIndex->cache_size, 10);
    for (uint32_t p = FIRST_PAGE; p < FIRST_PAGE + 10; ++p) {
        ASSERT_EQ(mdx_page_get(p), 0);
        EXPECT_EQ(PageDescriptors[0].page, p);
        EXPECT_EQ(PageDescriptors[0].buffer[100], p);
        EXPECT_EQ(PageDescriptors[0].entry_offsets, CurrentTag->entry_offsets);
    }
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));

    // Page 6 is the least recently used; change it, then read an 11th page.
    ASSERT_EQ(mdx_page_get(6), 0);
    // Getting page 6 brought it to the front, so after 7 and 8 the last slot holds page 9, and
    // that is the one page 16 replaces.
    PageDescriptors[0].buffer[100] = 0xAA;
    ASSERT_EQ(mdx_page_changed(6), 0);
    EXPECT_TRUE(CurrentTag->changed);
    EXPECT_EQ(byte_on_disk(6), 6);  // buffered: not yet written
    ASSERT_EQ(mdx_page_get(7), 0);
    ASSERT_EQ(mdx_page_get(8), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{8, 7, 6, 15, 14, 13, 12, 11, 10, 9}));
    ASSERT_EQ(mdx_page_get(16), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{16, 8, 7, 6, 15, 14, 13, 12, 11, 10}));
    // Pushing out the changed page keeps it for the next flush: the file
    // takes it then, and a read before finds the change, not the file's.
    for (uint32_t p : {15u, 14u, 13u, 12u, 11u, 10u})
        ASSERT_EQ(mdx_page_get(p), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 8, 7, 6}));
    EXPECT_EQ(byte_on_disk(6), 6);
    // Page 6 is in the last slot now and gives way to page 5, the tag's root. Its changed copy has
    // to survive outside the cache slots until mdx_flush.
    ASSERT_EQ(mdx_page_get(5), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{5, 10, 11, 12, 13, 14, 15, 16, 8, 7}));
    EXPECT_EQ(byte_on_disk(6), 6);
    ASSERT_EQ(mdx_page_get(6), 0);
    EXPECT_EQ(PageDescriptors[0].buffer[100], 0xAA);
    ASSERT_EQ(mdx_flush(), 0);
    EXPECT_EQ(byte_on_disk(6), 0xAA);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, CachedPageIsNotReadAgain)
{
    open(0);
    ASSERT_EQ(mdx_page_get(7), 0);
    ASSERT_EQ(mdx_page_get(8), 0);
    // Changes the file behind the cache: finding 7 in the buffer afterwards proves that no second
    // read took place.
    patch(path, 7 * 512 + 100, {0x55});
    ASSERT_EQ(mdx_page_get(7), 0);
    EXPECT_EQ(PageDescriptors[0].buffer[100], 7);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{7, 8}));
    mdx_page_describe(1);
    EXPECT_EQ(PageDescriptors[1].page, 8u);
    EXPECT_EQ(PageDescriptors[1].flags, CACHE_IN_USE);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, TagCloseWritesChangedPagesAndRootAndForgetsThem)
{
    open(0);
    ASSERT_EQ(mdx_page_get(9), 0);
    PageDescriptors[0].buffer[100] = 0x77;
    ASSERT_EQ(mdx_page_changed(9), 0);
    // The root changes in memory alone here. The tag close has to write it to the first four bytes
    // of the tag's header, which is page 4.
    CurrentTag->root_page = 9;
    ASSERT_EQ(mdx_tag_close(tag), 0);
    EXPECT_EQ(CurrentIndex->cache_in_use, 0);
    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(file[9 * 512 + 100], 0x77);
    EXPECT_EQ(u32_at(file, 4 * 512), 9u);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, DirectModeWritesAtOnce)
{
    open(OPEN_DIRECT);
    EXPECT_EQ(CurrentIndex->cache_capacity, 3);
    EXPECT_EQ(CurrentIndex->cache_size, 3);
    ASSERT_EQ(mdx_page_get(10), 0);
    PageDescriptors[0].buffer[100] = 0x11;
    ASSERT_EQ(mdx_page_changed(10), 0);
    EXPECT_EQ(byte_on_disk(10), 0x11);
    // Not shared: the page stays cached, no longer marked changed.
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{10}));
    EXPECT_EQ(CurrentIndex->cache[0].flags, CACHE_IN_USE);
    // Direct mode caches three pages, so the third of these reads pushes out page 10.
    for (uint32_t p : {11u, 12u, 13u})
        ASSERT_EQ(mdx_page_get(p), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{13, 12, 11}));
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, ChangedAndGetErrors)
{
    open(0);
    struct Case {
        const char* name;
        uint32_t page;
        Status expect;
    };
    // Nothing cached yet.
    EXPECT_EQ(mdx_page_changed(6), XDB_E_NO_PAGES_LOADED);
    ASSERT_EQ(mdx_page_get(6), 0);
    // Page 3 is below the tree pages, and 17 equals the unit count, one past the last page 16.
    // Page 7 is in range but was not read, so it has no buffer to mark.
    const Case changed[] = {
        {"page below the tree pages", 3, XDB_E_REPOSITION},
        {"page at the file length", FIRST_PAGE + EXTRA_PAGES, XDB_E_REPOSITION},
        {"page never read", 7, XDB_E_PAGE_NOT_LOADED},
        {"page read", 6, 0},
    };
    for (const Case& c : changed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mdx_page_changed(c.page), c.expect);
    }
    const Case get[] = {
        {"page 0", 0, XDB_E_REPOSITION},
        {"page 3", 3, XDB_E_REPOSITION},
        {"page at the file length", FIRST_PAGE + EXTRA_PAGES, XDB_E_REPOSITION},
        {"last page", FIRST_PAGE + EXTRA_PAGES - 1, 0},
    };
    for (const Case& c : get) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mdx_page_get(c.page), c.expect);
    }
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, ReadOnlyFileRefusesChanges)
{
    open(OPEN_READ_ONLY);
    ASSERT_EQ(mdx_page_get(6), 0);
    EXPECT_EQ(mdx_page_changed(6), XDB_E_READ_ONLY);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, ShortPageIsNotKept)
{
    // The header claims one page more than the file holds.
    patch(path, MDX_HDR_FILE_UNITS, le32(FIRST_PAGE + EXTRA_PAGES + 1));
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), XDB_W_FILE_LENGTH);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
    ASSERT_EQ(mdx_page_get(6), 0);
    // Page 17 passes the range check, as the header now claims 18 units, and fails in the read. It
    // must not stay in the cache, where a later get would find it without valid content.
    EXPECT_EQ(mdx_page_get(FIRST_PAGE + EXTRA_PAGES), XDB_E_READ);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{6}));
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, SharedDirectFileForgetsPages)
{
    open(OPEN_SHARED | OPEN_DIRECT);
    ASSERT_EQ(mdx_page_get(6), 0);
    ASSERT_EQ(mdx_page_get(7), 0);
    // Changed without the file lock: written, then dropped from the cache.
    PageDescriptors[0].buffer[100] = 0x22;
    ASSERT_EQ(mdx_page_changed(7), 0);
    EXPECT_EQ(byte_on_disk(7), 0x22);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{6}));
    // Set by hand to a value other than -1, so that the reset by mdx_tag_forget_pages can be seen.
    CurrentTag->path_top = 0;
    mdx_tag_forget_pages();
    EXPECT_EQ(CurrentTag->path_top, -1);
    EXPECT_TRUE(cached_pages().empty());

    // Under the file lock the page stays; the lock re-reads the counters.
    ASSERT_EQ(mdx_lock(), 0);
    // Taking the lock clears the stale mark and releasing it sets the mark again, because another
    // opener may change the counters once the lock is gone.
    EXPECT_EQ(CurrentIndex->lock_state, MDX_LOCK_HELD);
    EXPECT_FALSE(CurrentIndex->mode_flags & MODE_COUNTERS_STALE);
    ASSERT_EQ(mdx_page_get(8), 0);
    ASSERT_EQ(mdx_page_changed(8), 0);
    EXPECT_EQ(cached_pages(), (std::vector<uint32_t>{8}));
    ASSERT_EQ(mdx_unlock(), 0);
    EXPECT_EQ(CurrentIndex->lock_state, 0);
    EXPECT_TRUE(CurrentIndex->mode_flags & MODE_COUNTERS_STALE);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxCache, RereadCounters)
{
    open(OPEN_SHARED);
    // Another writer grew the file and moved the root.
    patch(path, MDX_HDR_FREE_HEAD, le32(7));
    patch(path, MDX_HDR_UNITS_AVAILABLE, le32(1));
    patch(path, 4 * 512, le32(8));
    // mdx_reread_counters takes no handle and works on the selected index and tag.
    ASSERT_EQ(mdx_tag_select(tag), 0);
    ASSERT_EQ(mdx_reread_counters(), 0);
    EXPECT_EQ(CurrentIndex->free_list_head, 7u);
    EXPECT_EQ(CurrentIndex->units_available, 1u);
    EXPECT_EQ(CurrentTag->root_page, 8u);
    // A damaged counter group is refused.
    patch(path, MDX_HDR_TAG_COUNT, le16(48));
    EXPECT_EQ(mdx_reread_counters(), XDB_E_TAG_COUNT);
    // The count is repaired first, so that the next refusal can come from the root page alone;
    // page 2 lies below the tree pages.
    patch(path, MDX_HDR_TAG_COUNT, le16(1));
    patch(path, 4 * 512, le32(2));
    EXPECT_EQ(mdx_reread_counters(), XDB_E_ROOT_PAGE);
    patch(path, 4 * 512, le32(5));
    EXPECT_EQ(mdx_close(index), 0);
}

}  // namespace

namespace {

TEST_F(MdxCache, CloseWritesChangedCounters)
{
    open(0);
    ASSERT_EQ(mdx_page_get(6), 0);
    ASSERT_EQ(mdx_page_changed(6), 0);
    EXPECT_TRUE(CurrentIndex->counters_changed);
    // As page allocation leaves them: one page more, one taken from the list.
    CurrentIndex->file_units = FIRST_PAGE + EXTRA_PAGES;
    // The counters are already marked as changed by mdx_page_changed above, so mdx_close has to
    // write these values to the header without a flush before it.
    CurrentIndex->free_list_head = 9;
    CurrentIndex->units_available = 3;
    ASSERT_EQ(mdx_close(index), 0);
    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(u16_at(file, 28), 1);
    EXPECT_EQ(u16_at(file, 30), 0);
    EXPECT_EQ(u32_at(file, 32), FIRST_PAGE + EXTRA_PAGES);
    EXPECT_EQ(u32_at(file, 36), 9u);
    EXPECT_EQ(u32_at(file, 40), 3u);
}

TEST_F(MdxCache, FileLockKeepsOtherOpenersOut)
{
    int32_t first = -1, second = -1;
    ASSERT_EQ(mdx_open(&first, path.c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(mdx_open(&second, path.c_str(), OPEN_AUTO_LOCK), 0);
    // Automatic locking was the one switch given for this opener, yet direct mode is on as well.
    EXPECT_TRUE(CurrentIndex->mode_flags & MODE_AUTO_LOCK);
    EXPECT_TRUE(CurrentIndex->mode_flags & MODE_DIRECT);
    // mdx_lock takes no handle, and opening the second file had made that one current.
    ASSERT_EQ(mdx_select(first), 0);
    ASSERT_EQ(mdx_lock(), 0);
    const std::vector<uint8_t> before = read_file(path);
    // The auto-locking opener cannot change the file meanwhile.
    EXPECT_EQ(mdx_tag_create(second, "T", 'C', "T", 5), XDB_E_LOCK_FAILED);
    EXPECT_EQ(read_file(path), before);
    // The create call worked on the second opener, so the first is selected again before the
    // unlock.
    ASSERT_EQ(mdx_select(first), 0);
    ASSERT_EQ(mdx_unlock(), 0);
    EXPECT_EQ(mdx_tag_create(second, "T", 'C', "T", 5), 0);
    // An opener with automatic locking must have given its lock back by the end of the call.
    EXPECT_EQ(CurrentIndex->lock_state, 0);
    EXPECT_EQ(mdx_close(second), 0);
    EXPECT_EQ(mdx_close(first), 0);
    // With both openers closed, the engine must count no lock as still held.
    EXPECT_EQ(Engine.lock_count, 0);
}

}  // namespace
