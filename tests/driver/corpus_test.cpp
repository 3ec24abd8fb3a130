// Real files written by other programs, opened and read through the exports
// as a host would: every table its version byte admits opens with its memo
// file and index, every record reads by number, every tag walks and finds
// its keys, and every memo arrives with the bytes its memo file holds.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string
lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The file beside `table` with the same stem and the extension `ext` in any
// case, or "" when there is none.
std::string
sibling(const fs::path& table, const std::string& ext)
{
    for (const auto& entry : fs::directory_iterator(table.parent_path()))
        if (entry.path().stem() == table.stem() && lower(entry.path().extension().string()) == ext)
            return entry.path().string();
    return "";
}

std::vector<fs::path>
corpus_tables()
{
    std::vector<fs::path> tables;
    for (const auto& entry : fs::recursive_directory_iterator(xdbtest::corpus("")))
        if (entry.is_regular_file() && lower(entry.path().extension().string()) == ".dbf")
            tables.push_back(entry.path());
    std::sort(tables.begin(), tables.end());
    return tables;
}

// A memo as its file stores it. Counted layout (FF FF 08 00, total length
// with the 8 prefix bytes, then the text) in blocks of the header's size;
// terminated layout in 512-byte blocks up to the first 0x1A.
std::string
stored_memo(const std::vector<uint8_t>& file, bool counted, uint32_t block)
{
    if (counted) {
        uint32_t size = file[20] | (file[21] << 8);
        size_t at = static_cast<size_t>(block) * size;
        if (at + 8 > file.size())
            return "<outside>";
        uint32_t total = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) |
                         (static_cast<uint32_t>(file[at + 7]) << 24);
        size_t length = total < 8 ? 0 : total - 8;
        length = std::min(length, file.size() - at - 8);
        return std::string(reinterpret_cast<const char*>(&file[at + 8]), length);
    }
    size_t at = static_cast<size_t>(block) * 512;
    if (at > file.size())
        return "<outside>";
    size_t end = at;
    while (end < file.size() && end - at < 65536 && file[end] != 0x1A)
        ++end;
    return std::string(reinterpret_cast<const char*>(&file[at]), end - at);
}

// What text mode makes of stored bytes: up to the first zero byte, soft
// line breaks (0x8D or 0xEC before a line feed) removed, tabs as blanks.
std::string
cleaned(const std::string& stored)
{
    std::string text = stored.substr(0, stored.find('\0'));
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c == 0x8D || c == 0xEC) && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += c == '\t' ? ' ' : static_cast<char>(c);
    }
    return out;
}

class Corpus : public host::DriverTest {};

TEST_F(Corpus, EveryAdmittedTableOpensAndReads)
{
    std::vector<fs::path> tables = corpus_tables();
    ASSERT_GT(tables.size(), 20u);
    size_t opened = 0, tags_walked = 0, memos_compared = 0;
    for (const fs::path& original : tables) {
        std::string relative = fs::relative(original, xdbtest::corpus("")).string();
        SCOPED_TRACE(relative);
        xdbtest::TempDir dir;
        std::string table = dir.file(original.filename().string());
        xdbtest::copy_file(original.string(), table);
        // A memo file belongs to the table only when its version byte says
        // so (0x80 at dBASE III level, 0x08 above); java-fixtures/temp has a
        // stray one beside it.
        const bool has_memo = (xdbtest::read_file(original.string()).at(0) & 0x88) != 0;
        std::string memo_original = has_memo ? sibling(original, ".dbt") : "";
        std::string index_original = sibling(original, ".mdx");
        std::string memo = memo_original.empty() ? "" : dir.file(fs::path(memo_original).filename().string());
        std::string index = index_original.empty() ? "" : dir.file(fs::path(index_original).filename().string());
        if (!memo.empty())
            xdbtest::copy_file(memo_original, memo);
        if (!index.empty())
            xdbtest::copy_file(index_original, index);

        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        ASSERT_GE(bytes.size(), 1u);
        const uint8_t version = bytes[0];
        host::Handles h;
        int32_t status = XDBOpenForWriteAndRead(table.c_str(), memo.empty() ? nullptr : memo.c_str(),
                                                index.empty() ? nullptr : index.c_str(), nullptr, &h.table,
                                                &h.memo, &h.index, &h.tag, -1, 0);
        if ((version & 3) == 0) {
            EXPECT_EQ(status, XDB_E_DBF_VERSION);
            EXPECT_EQ(h.table, -1);
            continue;
        }
        if (original.filename() == "LINKVL.dbf") {
            // Not a table at all: its header is refused.
            EXPECT_LT(status, 0);
            EXPECT_EQ(h.table, -1);
            continue;
        }
        ASSERT_GE(h.table, 0) << "status " << status;
        if (index.empty())
            EXPECT_EQ(status, XDB_E_OPEN) << "no index file beside the table";
        else if (original.filename() == "test.dbf")
            EXPECT_EQ(status, XDB_W_FILE_LENGTH) << "its index claims more blocks than it has";
        else
            EXPECT_GE(status, 0);
        ++opened;

        int32_t count = -1;
        ASSERT_EQ(XDBNRecurringRecordsToRead(h.table, &count, 0), 0);
        host::Record r(h.table);
        ASSERT_EQ(r.status(), 0);
        const bool counted = version != 0x83;
        std::vector<uint8_t> memo_bytes = memo.empty() ? std::vector<uint8_t>() : xdbtest::read_file(memo);
        for (int32_t n = 1; n <= count; ++n) {
            int16_t found = 0;
            int32_t read = r.read(h.table, n, &found);
            EXPECT_GE(read, 0) << "record " << n;
            EXPECT_EQ(found, 1) << "record " << n;
            if (h.memo < 0)
                continue;
            for (size_t f = 0; f < r.size(); ++f) {
                char type = r.type(f);
                if (type != 'M' && type != 'B')
                    continue;
                int32_t delivered = r.i32(f);
                if (delivered == 0)
                    continue;
                uint32_t block = static_cast<uint32_t>(delivered < 0 ? -delivered : delivered);
                std::string stored = stored_memo(memo_bytes, counted, block);
                SCOPED_TRACE("record " + std::to_string(n) + " field " + r.name(f));
                char* buffer = nullptr;
                char length[16] = {};
                ASSERT_GE(XDBFetchPersistentMemoField(h.memo, -static_cast<int32_t>(block), &buffer, length), 0);
                ASSERT_NE(buffer, nullptr);
                EXPECT_EQ(std::string(buffer, std::stoul(length)), stored);
                XDBFreePersistentMemoField(&buffer, 0, 1);
                ASSERT_GE(XDBFetchPersistentMemoField(h.memo, static_cast<int32_t>(block), &buffer, nullptr), 0);
                EXPECT_EQ(std::string(buffer), cleaned(stored));
                XDBFreePersistentMemoField(&buffer, 0, 0);
                ++memos_compared;
            }
        }

        // Every tag: a walk in key order that names records of the table,
        // and a search for a walked key that finds it.
        for (int32_t t = 1; h.index >= 0; ++t) {
            int32_t tag = -1;
            if (XDBOpenTag(nullptr, h.index, &tag, t) != 0)
                break;
            SCOPED_TRACE("tag " + std::to_string(t));
            host::Walk w = host::walk_tag(h.table, tag, static_cast<size_t>(count) + 10);
            EXPECT_TRUE(w.end_status == XDB_W_NO_MORE_KEYS || w.end_status == XDB_W_FILE_EMPTY) << w.end_status;
            EXPECT_LE(w.records.size(), static_cast<size_t>(count));
            for (int32_t rec : w.records) {
                EXPECT_GE(rec, 1);
                EXPECT_LE(rec, count);
            }
            if (!w.keys.empty()) {
                host::Key key({{11, 100, 0}});
                char values[128] = {};
                std::memcpy(values, w.keys.back().c_str(), std::min<size_t>(w.keys.back().size(), 100));
                int16_t key_found = 0, found = 0;
                int32_t n = 0;
                EXPECT_GE(XDBReadOrSearchRecordByKey(&h.table, &tag, values, 0, 14, key.desc(), &key_found,
                                                     r.data(), r.fields(), r.nulls(), &n, &found, 0),
                          0);
                EXPECT_EQ(key_found, 1);
                EXPECT_EQ(found, 1);
            }
            EXPECT_EQ(XDBCloseTag(tag), 0);
            ++tags_walked;
        }
        EXPECT_EQ(host::close_table(h), 0);
    }
    EXPECT_GE(opened, 20u);
    EXPECT_GE(tags_walked, 15u);
    EXPECT_GE(memos_compared, 100u);
}

}  // namespace
