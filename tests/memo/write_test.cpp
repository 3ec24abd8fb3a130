// Writing memos: placement and block counts, the free-run chain of the
// counted layout, folding in the terminated layout, and the refusals.
#include <map>

#include "memo_helpers.h"

using namespace memotest;

namespace {

class MemoWrite : public MemoFixture {
protected:
    // Writes `length` bytes of `fill`; returns the block it went to.
    int32_t put(uint32_t length, uint8_t fill, uint32_t mode = 0, int32_t block = 0)
    {
        Bytes bytes(length, fill);
        EXPECT_EQ(write_raw(handle, &block, bytes, mode), 0);
        return block;
    }
    void expect_memo(int32_t block, uint32_t length, uint8_t fill)
    {
        ReadResult raw = read_raw(handle, block);
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(raw.bytes, Bytes(length, fill));
    }
    uint32_t next_free()
    {
        EXPECT_EQ(dbt_select(handle), 0);
        return CurrentMemo->next_free;
    }
    uint32_t block_count()
    {
        EXPECT_EQ(dbt_select(handle), 0);
        return CurrentMemo->block_count;
    }
    // Stores `length` bytes of `fill`, new or over the memo at `rewrite`,
    // and keeps the memos stored by block in `stored`.
    void store(std::map<int32_t, Bytes>& stored, uint32_t length, uint8_t fill, int32_t rewrite = 0)
    {
        int32_t block = rewrite;
        Bytes bytes(length, fill);
        EXPECT_EQ(write_raw(handle, &block, bytes, rewrite ? DBT_WRITE_REWRITE : 0), 0);
        stored.erase(rewrite);
        stored[block] = bytes;
    }
    // Stores new memos of the given lengths beside the memos `now` (counted
    // layout, 512-byte blocks): none may go to a block that a memo holds.
    // Then every memo must read back.
    void expect_sound_chain(std::map<int32_t, Bytes> now, std::initializer_list<uint32_t> lengths)
    {
        for (uint32_t length : lengths) {
            Bytes more(length, static_cast<uint8_t>('0' + now.size()));
            int32_t at = 0;
            ASSERT_EQ(write_raw(handle, &at, more), 0);
            for (const auto& [first, memo] : now)
                ASSERT_FALSE(first <= at && at < first + static_cast<int32_t>((memo.size() + 8 + 511) / 512))
                    << "block " << at << " lies in the memo at " << first;
            now[at] = more;
        }
        for (const auto& [at, expect] : now) {
            SCOPED_TRACE("memo at " + std::to_string(at));
            ReadResult read = read_raw(handle, at);
            ASSERT_EQ(read.status, 0);
            EXPECT_EQ(read.bytes, expect);
        }
    }
};

// One step of a placement script: append (rewrite = 0) or rewrite the memo
// of an earlier step, then the expected block, block count and chain head.
struct Step {
    int rewrite_of;  // 1-based step number, 0 appends
    uint32_t length;
    int32_t block;
    uint32_t count;
    uint32_t head;
};

TEST_F(MemoWrite, CountedPlacementAndFreeChain)
{
    struct Case {
        const char* name;
        int32_t blocks;  // block size in units of 512
        std::vector<Step> steps;
        std::vector<uint32_t> file_head;  // run headers expected: block, next, length
    };
    const Case cases[] = {
        {"appends and rewrites in 512-byte blocks",
         1,
         {
             {0, 100, 1, 2, 2},    // 108 bytes: block 1
             {0, 600, 2, 4, 4},    // two blocks
             {1, 400, 1, 4, 4},    // still fits block 1
             {1, 600, 4, 6, 1},    // moves to the end, block 1 is freed
             {0, 504, 1, 6, 6},    // 512 bytes fit the freed block
             {0, 505, 6, 8, 8},    // one byte more needs two blocks
         },
         {}},
        {"a too-small run is passed over and kept",
         1,
         {
             {0, 100, 1, 2, 2},
             {0, 100, 2, 3, 3},
             {1, 1000, 3, 5, 1},   // block 1 freed: one block
             {0, 600, 5, 7, 1},    // needs two: at the end, run 1 stays
             {0, 50, 1, 7, 7},     // fits run 1
         },
         {}},
        {"a freed run joins the end of the chain",
         1,
         {
             {0, 100, 1, 2, 2},
             {0, 100, 2, 3, 3},
             {0, 100, 3, 4, 4},
             {1, 600, 4, 6, 1},    // run 1
             {3, 600, 6, 8, 1},    // run 3 after run 1
             {0, 1500, 8, 11, 1},  // fits no run: the last run links to 11
         },
         {1, 3, 1, 3, 11, 1}},
        {"taking a middle run relinks its neighbour",
         1,
         {
             {0, 100, 1, 2, 2},
             {0, 1000, 2, 4, 4},
             {0, 100, 4, 5, 5},
             {1, 600, 5, 7, 1},    // run 1, one block
             {2, 1100, 7, 10, 1},  // run 2, two blocks: chain 1 -> 2
             {4, 2000, 10, 14, 1}, // run 5, two blocks: chain 1 -> 2 -> 5
             {0, 900, 2, 14, 1},   // takes run 2: 1 -> 5
         },
         {1, 5, 1, 5, 14, 2}},
        {"4096-byte blocks",
         8,
         {
             {0, 4088, 1, 2, 2},   // exactly one block with its prefix
             {0, 4089, 2, 4, 4},
             {2, 8000, 2, 4, 4},   // fits its two blocks
             {1, 5000, 4, 6, 1},
             {0, 10, 1, 6, 6},
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create_and_open(c.blocks, 2);
        uint32_t block_size = static_cast<uint32_t>(c.blocks) * 512;
        std::vector<int32_t> placed;
        std::vector<std::pair<int32_t, uint32_t>> live;  // block, length per step
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            uint8_t fill = static_cast<uint8_t>('A' + i);
            int32_t block = s.rewrite_of ? placed[s.rewrite_of - 1] : 0;
            block = put(s.length, fill, s.rewrite_of ? DBT_WRITE_REWRITE : 0, block);
            EXPECT_EQ(block, s.block);
            EXPECT_EQ(block_count(), s.count);
            EXPECT_EQ(next_free(), s.head);
            placed.push_back(block);
            if (s.rewrite_of)
                placed[s.rewrite_of - 1] = block;
        }
        Bytes image = file();
        EXPECT_EQ(image.size(), c.steps.back().count * block_size);
        EXPECT_EQ(u32_at(image, 0), c.steps.back().head);
        for (size_t i = 0; i + 2 < c.file_head.size(); i += 3) {
            size_t at = c.file_head[i] * block_size;
            EXPECT_EQ(u32_at(image, at), c.file_head[i + 1]) << "run " << c.file_head[i];
            EXPECT_EQ(u32_at(image, at + 4), c.file_head[i + 2]) << "run " << c.file_head[i];
        }
        // Every memo placed last for its step reads back.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            bool superseded = false;
            for (size_t j = i + 1; j < c.steps.size(); ++j)
                if (c.steps[j].rewrite_of == static_cast<int>(i + 1) ||
                    (c.steps[i].rewrite_of && c.steps[j].rewrite_of == c.steps[i].rewrite_of))
                    superseded = true;
            if (!superseded)
                expect_memo(c.steps[i].block, c.steps[i].length, static_cast<uint8_t>('A' + i));
        }
        close();
    }
}

TEST_F(MemoWrite, CountedMemoBytes)
{
    create_and_open(1, 2);
    int32_t block = 0;
    ASSERT_EQ(dbt_write_text(handle, &block, "hello", 0), 0);
    Bytes image = file();
    ASSERT_EQ(image.size(), 1024u);
    const Bytes prefix = {0xFF, 0xFF, 0x08, 0x00, 13, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(Bytes(image.begin() + 512, image.begin() + 512 + 13), prefix);
    EXPECT_EQ(Bytes(image.begin() + 525, image.end()), Bytes(1024 - 525, 0));
    EXPECT_EQ(u32_at(image, 0), 2u);
}

// A disk that fills up in the middle of a counted memo write, at each of
// its writes in turn (cut short, and every write after it refused): the
// memos stored before read back, and once the disk has room the next memos
// of every size are stored and read back without disturbing them. The
// chain must never name a block of a memo that was only partly written.
TEST_F(MemoWrite, CountedWriteCutOffLeavesASoundChain)
{
    // Blocks: 1 free (one block), 2 memo, 3-4 free (two blocks), 5 memo,
    // 6-7 and 8-10 the moved memos. Chain: 1 -> 3 -> 11.
    create_and_open(1, 2);
    std::map<int32_t, Bytes> stored;
    store(stored, 100, 'a');
    store(stored, 100, 'b');
    store(stored, 600, 'c');
    store(stored, 100, 'd');
    store(stored, 600, 'e', 1);
    store(stored, 1200, 'f', 3);
    ASSERT_EQ(next_free(), 1u);
    close();
    const Bytes image = file();

    struct Case {
        const char* name;
        uint32_t length;  // of the memo whose write is cut off
    };
    const Case cases[] = {
        {"first run taken", 100},
        {"later run taken", 600},
        {"at the file's end", 1500},
    };
    for (const Case& c : cases) {
        for (uint32_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", writes from " + std::to_string(k) + " on fail");
            open_image(image, 2);
            FileFaults = FileFaultPlan{};
            FileFaults.kind = FILE_FAULT_WRITE;
            FileFaults.short_write = true;
            FileFaults.persistent = true;
            FileFaults.fail_at = k;
            FileFaults.active = true;
            int32_t block = 0;
            Bytes bytes(c.length, 'x');
            Status status = write_raw(handle, &block, bytes);
            FileFaults.active = false;
            std::map<int32_t, Bytes> now = stored;
            if (status >= 0)
                now[block] = bytes;
            expect_sound_chain(now, {100u, 600u, 1500u, 100u, 600u});
            close();
            if (status >= 0 || ::testing::Test::HasFailure())
                break;
        }
    }
}

// A rewrite that moves a counted memo, with one of its writes failing in
// turn (refused, or cut short): the record keeps the memo's old block, so
// a failed rewrite must leave the old memo readable there and the chain
// naming none of its blocks; a rewrite that succeeds has freed them. Either
// way the other memos read back, and later memos of every size are stored
// without a block handed out twice.
TEST_F(MemoWrite, FailedMovingRewriteKeepsTheOldMemo)
{
    // With runs: blocks 1 free, 2 memo, 3-4 free, 5 memo, 6-7 and 8-10
    // memos; chain 1 -> 3 -> 11. Without: memos at 1 and 2, chain empty.
    std::map<int32_t, Bytes> with_runs;
    std::map<int32_t, Bytes> without_runs;
    create_and_open(1, 2);
    store(with_runs, 100, 'a');
    store(with_runs, 100, 'b');
    store(with_runs, 600, 'c');
    store(with_runs, 100, 'd');
    store(with_runs, 600, 'e', 1);
    store(with_runs, 1200, 'f', 3);
    ASSERT_EQ(next_free(), 1u);
    close();
    const Bytes with_runs_image = file();
    create_and_open(1, 2, "plain.dbt");
    store(without_runs, 100, 'g');
    store(without_runs, 100, 'h');
    close();
    const Bytes without_runs_image = file("plain.dbt");

    struct Case {
        const char* name;
        bool runs;
        int32_t block;    // the memo rewritten
        uint32_t length;  // its new length
    };
    const Case cases[] = {
        {"into the run after the first", true, 2, 600},
        {"to the end, after the last run", true, 5, 1500},
        {"three blocks to the end", true, 6, 1200},
        {"to the end of a file without runs", false, 1, 600},
    };
    for (const Case& c : cases) {
        for (bool cut_short : {false, true}) {
            for (uint32_t k = 1;; ++k) {
                SCOPED_TRACE(std::string(c.name) + (cut_short ? ", cut short" : ", refused") + " at write " +
                             std::to_string(k));
                open_image(c.runs ? with_runs_image : without_runs_image, 2);
                FileFaults = FileFaultPlan{};
                FileFaults.kind = FILE_FAULT_WRITE;
                FileFaults.short_write = cut_short;
                FileFaults.fail_at = k;
                FileFaults.active = true;
                int32_t block = c.block;
                Bytes bytes(c.length, 'x');
                Status status = write_raw(handle, &block, bytes, DBT_WRITE_REWRITE);
                FileFaults.active = false;
                bool delivered = FileFaults.delivered > 0;
                std::map<int32_t, Bytes> now = c.runs ? with_runs : without_runs;
                if (status >= 0) {
                    now.erase(c.block);
                    now[block] = bytes;
                } else {
                    EXPECT_EQ(block, c.block) << "a failed rewrite keeps the block";
                }
                expect_sound_chain(now, {100u, 600u, 1500u, 100u, 600u, 1200u});
                close();
                if (!delivered || ::testing::Test::HasFailure())
                    break;
            }
        }
    }
}

TEST_F(MemoWrite, CountedChainDamage)
{
    // Each image has memos at 1 and 2, a run or a false run, and a head that
    // leads the allocation into the damage.
    auto base = [] {
        Bytes image = counted_header(512, 0);
        append_counted(image, 512, bytes_of("one"));
        append_counted(image, 512, bytes_of("two"));
        image.resize(6 * 512, 0);
        return image;
    };
    auto run = [](Bytes& image, uint32_t block, uint32_t next, uint32_t length) {
        put_u32le(image.data() + block * 512, next);
        put_u32le(image.data() + block * 512 + 4, length);
    };
    Bytes cycle = base();
    put_u32le(cycle.data(), 3);
    run(cycle, 3, 4, 1);
    run(cycle, 4, 3, 1);
    Bytes self_loop = base();
    put_u32le(self_loop.data(), 3);
    run(self_loop, 3, 3, 1);
    Bytes past_end = base();
    put_u32le(past_end.data(), 3);
    run(past_end, 3, 6, 9);
    Bytes into_memo = base();
    put_u32le(into_memo.data(), 2);
    Bytes into_header = base();
    put_u32le(into_header.data(), 3);
    run(into_header, 3, 0, 1);
    Bytes empty_run = base();
    put_u32le(empty_run.data(), 3);
    run(empty_run, 3, 6, 0);
    Bytes overlapping = base();
    put_u32le(overlapping.data(), 3);
    run(overlapping, 3, 4, 3);  // blocks 3 to 5, taken for the memo
    run(overlapping, 4, 6, 1);  // inside it: its link would land in the memo
    struct Case {
        const char* name;
        const Bytes& image;
    };
    const Case cases[] = {
        {"overlapping runs", overlapping},
        {"two runs in a cycle", cycle},  {"a run linking to itself", self_loop},
        {"a run past the end", past_end}, {"head at a memo", into_memo},
        {"a link to the header", into_header}, {"a run of no blocks", empty_run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_image(c.image, 2);
        int32_t block = 0;
        std::string two_blocks(600, 'x');
        EXPECT_EQ(dbt_write_text(handle, &block, two_blocks.c_str(), 0), XDB_E_CORRUPTED);
        // Nothing was written and the memos still read.
        EXPECT_EQ(file(), c.image);
        EXPECT_EQ(read_text(handle, 1).bytes, bytes_of("one"));
        close();
    }
}

TEST_F(MemoWrite, CountedRewriteOfDamagedOrForeignBlock)
{
    Bytes image = counted_header(512, 4);
    append_counted(image, 512, bytes_of("one"));
    append_counted(image, 512, bytes_of("two"), 5000);  // claims past the end
    image.resize(4 * 512, 0);
    put_u32le(image.data() + 3 * 512, 4);  // a free run at 3: no memo prefix
    put_u32le(image.data() + 3 * 512 + 4, 1);
    put_u32le(image.data(), 3);
    open_image(image, 2);

    int32_t block = 2;
    EXPECT_EQ(dbt_write_text(handle, &block, "new", DBT_WRITE_REWRITE), XDB_E_CORRUPTED);
    EXPECT_EQ(file(), image);

    // A block without a memo prefix is no memo: the text is stored as new
    // (here in the free run) and nothing is freed.
    block = 3;
    std::string long_text(600, 'y');
    ASSERT_EQ(dbt_write_text(handle, &block, long_text.c_str(), DBT_WRITE_REWRITE), 0);
    EXPECT_EQ(block, 4);
    EXPECT_EQ(next_free(), 3u);
    EXPECT_EQ(read_text(handle, 1).bytes, bytes_of("one"));
    EXPECT_EQ(read_text(handle, 4).bytes, bytes_of(long_text));
    close();
}

TEST_F(MemoWrite, TerminatedPlacement)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;  // count: block count; head: next free block
    };
    const Case cases[] = {
        {"appends",
         {
             {0, 100, 1, 1, 2},
             {0, 510, 2, 2, 4},    // fills one block with its end, moves two
             {0, 509, 4, 4, 5},
             {0, 1100, 5, 5, 8},
         }},
        {"rewrites in place and moved",
         {
             {0, 100, 1, 1, 2},
             {0, 100, 2, 2, 3},
             {1, 510, 1, 2, 3},    // one block still holds it
             {1, 511, 3, 3, 5},    // needs two: appended
             {4, 400, 3, 3, 5},    // one block holds it
             {0, 1100, 5, 5, 8},
             {6, 1020, 5, 5, 8},   // its three blocks hold it
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create_and_open(1, 1);
        std::vector<int32_t> placed;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            int32_t block = s.rewrite_of ? placed[s.rewrite_of - 1] : 0;
            uint8_t fill = static_cast<uint8_t>('A' + i);
            block = put(s.length, fill, s.rewrite_of ? DBT_WRITE_REWRITE : 0, block);
            EXPECT_EQ(block, s.block);
            EXPECT_EQ(block_count(), s.count);
            EXPECT_EQ(next_free(), s.head);
            EXPECT_EQ(u32_at(file(), 0), s.head);
            expect_memo(block, s.length, fill);
            placed.push_back(block);
        }
        close();
    }
}

TEST_F(MemoWrite, TerminatedMemoBytes)
{
    create_and_open(1, 1);
    int32_t block = 0;
    ASSERT_EQ(dbt_write_text(handle, &block, std::string(510, 'm').c_str(), 0), 0);
    Bytes image = file();
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(Bytes(image.begin() + 512, image.begin() + 1022), Bytes(510, 'm'));
    EXPECT_EQ(image[1022], 0x1A);
    EXPECT_EQ(image[1023], 0x1A);
    EXPECT_EQ(u32_at(image, 0), 3u);
}

TEST_F(MemoWrite, TerminatedAppendNeverOverwritesFileContents)
{
    // Another writer left next free block 1 behind its memos.
    Bytes image = terminated_header(1);
    image.insert(image.end(), {'o', 'l', 'd', 0x1A, 0x1A});
    open_image(image, 1);
    int32_t block = 0;
    ASSERT_EQ(dbt_write_text(handle, &block, "new", 0), 0);
    EXPECT_EQ(block, 2);
    EXPECT_EQ(read_text(handle, 1).bytes, bytes_of("old"));
    EXPECT_EQ(read_text(handle, 2).bytes, bytes_of("new"));
    close();
}

// The terminated layout ends a memo at its first 0x1A: a memo holding that
// byte could only be read back cut, so it is refused and nothing is written.
// The counted layout stores it.
TEST_F(MemoWrite, EndOfMemoByteOnlyInCountedMemos)
{
    const std::string with_end = std::string("before") + '\x1A' + "after";
    struct Case {
        const char* name;
        int32_t kind;
        uint32_t mode;
        bool raw;
        Status expect;
    };
    const Case cases[] = {
        {"terminated text", 1, 0, false, XDB_E_BAD_DATA},
        {"terminated raw bytes", 1, 0, true, XDB_E_BAD_DATA},
        {"terminated rewrite", 1, DBT_WRITE_REWRITE, false, XDB_E_BAD_DATA},
        {"terminated folded", 1, 20, false, XDB_E_BAD_DATA},
        {"counted text", 2, 0, false, 0},
        {"counted raw bytes", 2, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create_and_open(1, c.kind);
        int32_t block = 0;
        ASSERT_EQ(dbt_write_text(handle, &block, "first", 0), 0);
        const Bytes before = file();
        Status status = c.raw ? write_raw(handle, &block, bytes_of(with_end), c.mode)
                              : dbt_write_text(handle, &block, with_end.c_str(), c.mode);
        EXPECT_EQ(status, c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(LastStatus, c.expect);
            EXPECT_EQ(file(), before);
            EXPECT_EQ(read_text(handle, 1).bytes, bytes_of("first"));
        } else {
            EXPECT_EQ(read_raw(handle, block).bytes, bytes_of(with_end));
        }
        close();
    }
}

TEST_F(MemoWrite, Folding)
{
    const std::string twenty_five = std::string(15, 'a') + " " + std::string(9, 'b');
    const std::string cr_line = "short\r\nline after a hard return";
    struct Case {
        const char* name;
        std::string text;
        uint32_t width;
        int32_t kind;
        Bytes expect;
    };
    auto soft = [](std::initializer_list<std::string> lines) {
        Bytes out;
        for (const std::string& line : lines) {
            if (!out.empty())
                out.insert(out.end(), {0x8D, 0x0A});
            out.insert(out.end(), line.begin(), line.end());
        }
        return out;
    };
    const Case cases[] = {
        {"blank after the fifteenth", twenty_five, 20, 1, soft({std::string(15, 'a') + " ", std::string(9, 'b')})},
        {"kind 6 never folds", twenty_five, 20, 6, bytes_of(twenty_five)},
        {"no folding", twenty_five, 0, 1, bytes_of(twenty_five)},
        {"fits whole", "ten chars.", 10, 1, bytes_of("ten chars.")},
        {"long word cut", std::string(25, 'w'), 10, 1, soft({std::string(10, 'w'), std::string(10, 'w'), "wwwww"})},
        {"word of width with blank", std::string(10, 'x') + " y", 10, 1, soft({std::string(10, 'x'), " y"})},
        {"words fill lines", "aaa bbb ccc ddd eee", 10, 1, soft({"aaa bbb ", "ccc ddd ", "eee"})},
        {"hard return ends the line", cr_line, 12, 1, soft({"short\r\nline after ", "a hard ", "return"})},
        {"hard return beyond the width", "0123456789abcdef\r\nz", 10, 1,
         soft({"0123456789", "abcdef\r\nz"})},
        {"hard return at the end", "abc\r", 10, 1, bytes_of("abc\r")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create_and_open(1, c.kind, "fold.dbt");
        int32_t block = 0;
        ASSERT_EQ(dbt_write_text(handle, &block, c.text.c_str(), c.width), 0);
        EXPECT_EQ(read_raw(handle, block).bytes, c.expect);
        ReadResult plain = read_raw(handle, block, DBT_READ_NO_SOFT_RETURNS);
        EXPECT_EQ(plain.bytes, bytes_of(c.text));
        close();
    }
}

TEST_F(MemoWrite, FoldedRewriteMeasuresTheFoldedText)
{
    // 500 bytes fit one block, but folded at width 10 they need two: the
    // rewrite must move rather than run into the memo that follows.
    create_and_open(1, 1);
    int32_t first = put(400, 'a');
    int32_t second = put(20, 'b');
    ASSERT_EQ(first, 1);
    ASSERT_EQ(second, 2);
    std::string words;
    while (words.size() < 500)
        words += "word ";
    int32_t block = first;
    ASSERT_EQ(dbt_write_text(handle, &block, words.c_str(), DBT_WRITE_REWRITE | 10), 0);
    EXPECT_EQ(block, 3);
    expect_memo(second, 20, 'b');
    EXPECT_EQ(read_raw(handle, block, DBT_READ_NO_SOFT_RETURNS).bytes, bytes_of(words));

    // Folded short enough, it stays.
    block = first;
    ASSERT_EQ(dbt_write_text(handle, &block, "a few words only", DBT_WRITE_REWRITE | 10), 0);
    EXPECT_EQ(block, first);
    expect_memo(second, 20, 'b');
    close();
}

TEST_F(MemoWrite, Refusals)
{
    create_and_open(1, 2);
    int32_t block = 0;
    ASSERT_EQ(dbt_write_text(handle, &block, "one", 0), 0);
    const Bytes before = file();
    struct Case {
        const char* name;
        const char* text;
        bool no_block;
        int32_t block;
        uint32_t mode;
        Status expect;
    };
    const Case cases[] = {
        {"no text", nullptr, false, 1, 0, XDB_E_NULL_PARAMETER},
        {"no block", "x", true, 1, 0, XDB_E_NULL_PARAMETER},
        {"empty text", "", false, 1, 0, XDB_E_BAD_DATA},
        {"width 5 with rewrite", "x", false, 1, 0x100 | 5, XDB_E_MEMO_LINE_LENGTH},
        {"width 9", "x", false, 1, 9, XDB_E_MEMO_LINE_LENGTH},
        {"width 133", "x", false, 1, 133, XDB_E_MEMO_LINE_LENGTH},
        {"unknown action", "x", false, 1, 0x200, XDB_E_INVALID_COMMAND},
        {"rewrite of block 0", "x", false, 0, 0x100, XDB_E_REPOSITION},
        {"rewrite past the block count", "x", false, 3, 0x100, XDB_E_REPOSITION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t target = c.block;
        EXPECT_EQ(dbt_write_text(handle, c.no_block ? nullptr : &target, c.text, c.mode), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(file(), before);
    }
    EXPECT_EQ(dbt_write_raw(handle, &block, "x", 0, 0), XDB_E_BAD_DATA);
    EXPECT_EQ(dbt_write_raw(handle, &block, "x", -1, 0), XDB_E_BAD_DATA);
    EXPECT_EQ(dbt_write_raw(handle, &block, nullptr, 1, 0), XDB_E_NULL_PARAMETER);
    // Widths 10 and 132 are the limits that fold.
    for (uint32_t width : {10u, 132u}) {
        block = 0;
        EXPECT_EQ(dbt_write_text(handle, &block, "fine", width), 0);
    }
    close();

    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2 | OPEN_READ_ONLY), 0);
    EXPECT_EQ(dbt_write_text(handle, &block, "x", 0), XDB_E_READ_ONLY);
    close();
}

TEST_F(MemoWrite, SharedFilesNeedTheLock)
{
    create_and_open(1, 2);
    close();
    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2 | OPEN_SHARED), 0);
    const Bytes before = file();
    int32_t block = 0;
    EXPECT_EQ(dbt_write_text(handle, &block, "x", 0), XDB_E_NOT_LOCKED);
    EXPECT_EQ(file(), before);
    ASSERT_EQ(dbt_select(handle), 0);
    ASSERT_EQ(dbt_lock(), 0);
    EXPECT_EQ(dbt_write_text(handle, &block, "x", 0), 0);
    ASSERT_EQ(dbt_select(handle), 0);
    EXPECT_EQ(CurrentMemo->lock_state, DBT_LOCK_HELD);  // the caller's lock stays
    ASSERT_EQ(dbt_unlock(), 0);
    close();

    // Auto-lock takes the lock for the write and gives it back; another
    // opener holding it makes the write fail without writing.
    int32_t other = -1;
    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2 | OPEN_AUTO_LOCK), 0);
    ASSERT_EQ(dbt_open(&other, path().c_str(), 2 | OPEN_SHARED), 0);
    block = 0;
    EXPECT_EQ(dbt_write_text(handle, &block, "auto", 0), 0);
    EXPECT_EQ(block, 2);
    ASSERT_EQ(dbt_select(handle), 0);
    EXPECT_EQ(CurrentMemo->lock_state, 0);
    EXPECT_EQ(Engine.lock_count, 0);
    ASSERT_EQ(dbt_select(other), 0);
    ASSERT_EQ(dbt_lock(), 0);
    const Bytes locked = file();
    EXPECT_EQ(dbt_write_text(handle, &block, "refused", 0), XDB_E_LOCK_FAILED);
    EXPECT_EQ(file(), locked);
    // The other opener sees the auto-locked write after taking the lock.
    EXPECT_EQ(read_text(other, 2).bytes, bytes_of("auto"));
    EXPECT_EQ(dbt_close(other), 0);
    close();
}

}  // namespace
