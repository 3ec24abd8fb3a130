// Memo target: the input is a .dbt file, opened once in the counted layout
// and once in the terminated one. Every block that can start a memo is read
// as text and raw, with and without soft returns.
#include "fuzz_support.h"
#include "memo/memo.h"

static constexpr uint32_t BLOCKS_READ_AT_MOST = 256;

static void
read_memos(const std::string& path, uint32_t kind)
{
    int32_t memo = -1;
    if (dbt_open(&memo, path.c_str(), kind) < 0) {
        fuzz::expect_no_leaks("memo open refused");
        return;
    }
    if (dbt_select(memo) < 0)
        fuzz::fail("memo", "an open memo file cannot be selected");
    uint32_t blocks = CurrentMemo->block_count;
    if (blocks > BLOCKS_READ_AT_MOST)
        blocks = BLOCKS_READ_AT_MOST;
    for (int32_t block = 0; block <= static_cast<int32_t>(blocks) + 1; ++block) {
        for (int32_t option : {DBT_READ_AS_STORED, DBT_READ_NO_SOFT_RETURNS}) {
            char* text = nullptr;
            if (dbt_read_text(memo, block, &text, option) >= 0) {
                if (!text)
                    fuzz::fail("memo", "text read succeeded without a buffer");
                (void)mem_free(text);
            } else if (text) {
                fuzz::fail("memo", "failed text read handed out a buffer");
            }
            uint8_t* bytes = nullptr;
            int32_t count = -1;
            if (dbt_read_raw(memo, block, &bytes, &count, option) >= 0) {
                if (!bytes || count < 0 || bytes[count] != 0)
                    fuzz::fail("memo", "raw read without its count or terminating zero");
                (void)mem_free(bytes);
            } else if (bytes) {
                fuzz::fail("memo", "failed raw read handed out a buffer");
            }
        }
    }
    if (dbt_close(memo) < 0)
        fuzz::fail("memo", "a memo file that was only read did not close");
    fuzz::expect_no_leaks("memo closed");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("m.dbt");
    if (!fuzz::write_bytes(path, data, size))
        return 0;
    read_memos(path, DBT_KIND_COUNTED);
    read_memos(path, DBT_KIND_DEFAULT);
    return 0;
}
