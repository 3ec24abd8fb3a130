// Error reports: each error site names its unit, every level that passes an
// error on reports it again, and warnings and quiet failures report nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/date.h"
#include "index/key_encoding.h"
#include "support/test_support.h"

namespace {

// The units and codes of the report lines, without their line numbers.
std::vector<std::string>
reported(const std::string& log)
{
    // An empty log gives an empty list, because the loop below never runs. This is what the quiet
    // cases compare against.
    std::vector<uint8_t> bytes = xdbtest::read_file(log);
    std::vector<std::string> lines;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
        // For a last line without a line feed, find gives npos. The huge count passed to substr is
        // then cut at the end of the text, and start moves to text.size() to end the loop.
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // The text before the first tab and the text after the last one are kept, as in
        // "C_ALL/DATE -215"; whatever stands between them, the line number included, is dropped.
        size_t first_tab = line.find('\t'), last_tab = line.rfind('\t');
        lines.push_back(line.substr(0, first_tab) + " " + line.substr(last_tab + 1));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class Reports : public xdbtest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        log_ = dir_.file("errors.log");
        // The engine gets a pointer into log_, so the string must stay unchanged until TearDown
        // clears the pointer.
        Engine.error_log_path = log_.c_str();
    }
    void TearDown() override
    {
        // Logging stops and the path is cleared while log_ still exists, since the members are
        // destroyed only after TearDown.
        Engine.error_log_on = 0;
        Engine.error_log_path = nullptr;
        EngineFixture::TearDown();
    }
    xdbtest::TempDir dir_;
    std::string log_;
};

TEST_F(Reports, NameTheUnitOfEachLevel)
{
    std::string missing = dir_.file("missing.dbf");
    std::string data = dir_.file("data.bin");
    xdbtest::write_file(data, {1, 2, 3});
    struct Case {
        const char* name;
        std::function<Status()> operation;
        Status expect;
        std::vector<std::string> lines;
    };
    // Expected lines stand in the order they are written, the innermost level first: a bad date
    // key gives the date unit's -215, then the key unit's.
    const Case cases[] = {
        {"handle table", [] { return eng_alloc_handle(nullptr, KIND_TABLE, 8, nullptr); },
         XDB_E_NULL_PARAMETER, {"C_WIN32/INITW32 -221"}},
        {"memory", [] { void* p = nullptr; return mem_alloc(&p, SIZE_MAX); },
         XDB_E_MEMORY, {"C_WIN32/MALOCW32 -203"}},
        {"file open", [&] { FileHandle f; uint32_t m = 0; return file_open(&f, missing.c_str(), 0, &m); },
         XDB_E_OPEN, {"C_WIN32/FILEW32 -246"}},
        {"file size passed on by at end", [] { uint8_t flag; return file_at_end(NO_FILE, &flag); },
         XDB_E_REPOSITION, {"C_WIN32/FILEW32 -204", "C_WIN32/FILEW32 -204"}},
        {"date", [] { int32_t y, m, d; return date_from_text(&y, &m, &d, "19990230", 15); },
         XDB_E_INVALID_DATE, {"C_ALL/DATE -215"}},
        {"date conversion", [] { char out[DATE_TEXT_SIZE]; return date_convert(out, 2, "19990230", 15); },
         XDB_E_INVALID_DATE, {"C_ALL/DATE -215", "C_ALL/DATE -215"}},
        {"today", [] { return date_today(nullptr, nullptr, nullptr, nullptr); },
         XDB_E_NULL_PARAMETER, {"C_WIN32/DATEW32 -221"}},
        {"numeric key", [] { return key_from_number(nullptr, 1.0); },
         XDB_E_NULL_PARAMETER, {"C_ALL/MKNUM -221"}},
        {"date key passes the date's error on", [] { uint8_t key[8]; return key_from_date(key, "1999", 15); },
         XDB_E_INVALID_DATE, {"C_ALL/DATE -215", "C_ALL/MKDATE -215"}},
        // Quiet by design: warnings, short and refused reads and writes, a
        // create without its arguments, a date format refused.
        {"empty date is a warning", [] { int32_t y, m, d; return date_from_text(&y, &m, &d, "  ", 15); },
         XDB_W_FILE_EMPTY, {}},
        {"short read", [&] {
             // The file holds 3 bytes and 10 are asked for, so the read comes up short.
             FileHandle f; uint32_t m = 0; uint8_t buffer[10];
             if (file_open(&f, data.c_str(), OPEN_READ_ONLY, &m) < 0) return LastStatus;
             // The status is kept across the close, so that the case returns the read's result and
             // not the close's.
             Status s = file_read(f, buffer, sizeof buffer);
             (void)file_close(f);
             return s;
         }, XDB_E_READ, {}},
        {"refused write", [&] {
             FileHandle f; uint32_t m = 0;
             if (file_open(&f, data.c_str(), OPEN_READ_ONLY, &m) < 0) return LastStatus;
             Status s = file_write(f, "x", 1, 0);
             (void)file_close(f);
             return s;
         }, XDB_E_WRITE, {}},
        {"create without a name", [] { FileHandle f; return file_create(&f, nullptr); }, XDB_E_NULL_PARAMETER, {}},
        {"date format", [] { return eng_set_date_format(0); }, XDB_E_INVALID_COMMAND, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the log before each case keeps the lines of earlier cases out of the
        // comparison.
        xdbtest::write_file(log_, {});
        Engine.error_log_on = 1;
        // Neighbouring cases expect the same code, so a value left by the previous one could
        // otherwise pass the LastStatus check.
        LastStatus = 0;
        Status status = c.operation();
        Engine.error_log_on = 0;
        EXPECT_EQ(status, c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        // The comparison is exact in number and order, so an extra report fails just as a missing
        // one does.
        EXPECT_EQ(reported(log_), c.lines);
    }
}

}  // namespace
