// Several processes sharing one table, its memo file and its index at the
// engine level, every file opened shared with auto-locking. Four processes
// append records with memos and keys, rewrite memos of their own records and
// delete some of them, retrying whatever another process's lock refused
// (-279). Afterwards the table holds every append, every memo reads as its
// writer last wrote it, the checker passes on every tag and each tag holds
// exactly the keys of the records that are not deleted.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "support/test_support.h"
#include "table/table.h"

namespace {

constexpr int PROCESSES = 4;
constexpr int APPENDS_PER_PROCESS = 250;
constexpr int RETRIES_AT_MOST = 100000;

// Field positions of the shared table.
constexpr int32_t F_NAME = 0, F_OWNER = 1, F_SEQ = 2, F_NOTES = 3;

struct Files {
    std::string table, memo, index;
};

// Refusals met by this process, for the record of each run.
int Refusals = 0;

// Runs `step` until no other process's lock refuses it.
template <class Step>
Status
retrying(Step step)
{
    Status status = XDB_E_LOCK_FAILED;
    for (int attempt = 0; attempt < RETRIES_AT_MOST && status == XDB_E_LOCK_FAILED; ++attempt) {
        if (attempt > 0) {
            ++Refusals;
            ::usleep(static_cast<useconds_t>(50 + (attempt % 7) * 30));
        }
        status = step();
    }
    return status;
}

void
make_files(const Files& f)
{
    ASSERT_EQ(eng_start(2000, 0), 0);
    ASSERT_EQ(eng_set_date_format(15), 0);
    FieldInfo fields[4] = {};
    auto set = [&](int i, const char* name, char type, int length, int decimals) {
        std::strncpy(fields[i].name, name, sizeof fields[i].name - 1);
        fields[i].type = type;
        fields[i].length = length;
        fields[i].decimals = decimals;
    };
    set(F_NAME, "NAME", 'C', 16, 0);
    set(F_OWNER, "OWNER", 'N', 2, 0);
    set(F_SEQ, "SEQ", 'N', 6, 0);
    set(F_NOTES, "NOTES", 'M', 10, 0);
    ASSERT_EQ(dbf_create(f.table.c_str(), 4, fields, 2), 0);
    ASSERT_EQ(dbt_create(f.memo.c_str(), 1, 2), 0);
    ASSERT_EQ(mdx_create(f.index.c_str(), 1, 0x200), 0);
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, f.index.c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_create(index, "NAME", 'C', "NAME", 16), 0);
    ASSERT_EQ(mdx_tag_create(index, "SEQ", 'N', "SEQ", 12), 0);
    ASSERT_EQ(mdx_close(index), 0);
    eng_stop();
}

struct Shared {
    int32_t table = -1, memo = -1, index = -1;
    int32_t tags[2] = {-1, -1};
};

// What a writer leaves: per record, whether it deleted it and its last memo.
struct Written {
    bool deleted = false;
    std::string memo;
};

// Adds or removes the keys of the record in the work record.
Status
update_keys(const Shared& s, int32_t record, bool insert)
{
    for (int32_t tag : s.tags) {
        uint8_t* key = nullptr;
        Status status = key_build(s.table, tag, &key);
        if (status < 0)
            return status;
        status = retrying([&] { return insert ? key_insert(tag, key, static_cast<uint32_t>(record))
                                              : key_delete(tag, key, static_cast<uint32_t>(record)); });
        (void)mem_free(key);
        if (status < 0)
            return status;
    }
    return 0;
}

// One writer process: returns its exit code (0 when every step worked) and
// leaves what it wrote in `out`, one line per record.
int
writer(const Files& f, int scheme, int owner, const std::string& out)
{
    if (eng_start(2000, 0) < 0 || eng_set_date_format(15) < 0)
        return 10;
    Shared s;
    uint32_t shared = DBF_AUTO_LOCK;
    if (retrying([&] { return dbf_open(&s.table, f.table.c_str(), static_cast<uint32_t>(scheme) | shared, nullptr); }) < 0 ||
        retrying([&] { return dbt_open(&s.memo, f.memo.c_str(), 2 | shared); }) < 0 ||
        retrying([&] { return mdx_open(&s.index, f.index.c_str(), shared); }) < 0)
        return 11;
    if (retrying([&] { return mdx_tag_open_by_name(&s.tags[0], s.index, "NAME"); }) < 0 ||
        retrying([&] { return mdx_tag_open_by_name(&s.tags[1], s.index, "SEQ"); }) < 0)
        return 12;

    std::map<int32_t, Written> mine;
    std::vector<int32_t> order;
    for (int i = 1; i <= APPENDS_PER_PROCESS; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, "P%d-%04d", owner, i);
        std::string memo = std::string(name) + " first" + std::string(static_cast<size_t>(i % 4) * 200, 'a' + owner);
        int32_t block = 0;
        if (retrying([&] { return dbt_write_text(s.memo, &block, memo.c_str(), DBT_WRITE_APPEND); }) < 0)
            return 20;
        double owner_value = owner, seq = owner * 10000 + i;
        if (dbf_put_field(s.table, F_NAME, name) < 0 || dbf_put_field(s.table, F_OWNER, &owner_value) < 0 ||
            dbf_put_field(s.table, F_SEQ, &seq) < 0 || dbf_put_field(s.table, F_NOTES, &block) < 0)
            return 21;
        int32_t record = 0;
        if (retrying([&] { return dbf_write_record(s.table, nullptr, &record, DBF_WRITE_APPEND); }) < 0)
            return 22;
        if (update_keys(s, record, true) < 0)
            return 23;
        mine[record] = {false, memo};
        order.push_back(record);

        // Every third append rewrites the memo of an earlier record of this
        // writer; every fifth deletes one.
        if (i % 3 == 0) {
            int32_t target = order[static_cast<size_t>(i * 7) % order.size()];
            if (!mine[target].deleted) {
                if (retrying([&] { return dbf_read_record(s.table, nullptr, target); }) < 0)
                    return 30;
                int32_t old_block = 0;
                if (dbf_get_field(s.table, F_NOTES, &old_block) < 0)
                    return 31;
                std::string text = mine[target].memo + " rewritten by " + std::to_string(owner);
                int32_t new_block = old_block;
                if (retrying([&] { return dbt_write_text(s.memo, &new_block, text.c_str(), DBT_WRITE_REWRITE); }) < 0)
                    return 32;
                if (dbf_put_field(s.table, F_NOTES, &new_block) < 0)
                    return 33;
                int32_t number = target;
                if (retrying([&] { return dbf_write_record(s.table, nullptr, &number, DBF_WRITE_REWRITE); }) < 0)
                    return 34;
                mine[target].memo = text;
            }
        }
        if (i % 5 == 0) {
            int32_t target = order[static_cast<size_t>(i * 3) % order.size()];
            if (!mine[target].deleted) {
                if (retrying([&] { return dbf_delete_record(s.table, target); }) < 0)
                    return 40;
                // The deletion leaves the record in the work record: its keys.
                if (update_keys(s, target, false) < 0)
                    return 41;
                mine[target].deleted = true;
            }
        }
    }
    // A close that writes counters or the header locks too.
    if (retrying([&] { return mdx_close(s.index); }) < 0)
        return 50;
    if (retrying([&] { return dbt_close(s.memo); }) < 0)
        return 51;
    if (retrying([&] { return dbf_close(s.table); }) < 0)
        return 52;
    eng_stop();

    std::printf("[ writer   ] %d: %d appends, %d refusals retried\n", owner, APPENDS_PER_PROCESS, Refusals);
    std::fflush(stdout);
    std::ofstream file(out);
    for (const auto& [record, w] : mine)
        file << record << ' ' << (w.deleted ? 1 : 0) << ' ' << w.memo << '\n';
    return file.good() ? 0 : 53;
}

std::map<int32_t, Written>
read_expectations(const std::string& path)
{
    std::map<int32_t, Written> out;
    std::ifstream file(path);
    int32_t record = 0;
    int deleted = 0;
    while (file >> record >> deleted) {
        std::string memo;
        file.get();
        std::getline(file, memo);
        out[record] = {deleted != 0, memo};
    }
    return out;
}

// The number of keys in a tag, walked from the first.
int32_t
key_count(int32_t tag)
{
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t record = 0;
    if (key_go_first(tag, key, &record) != 0)
        return 0;
    int32_t count = 1;
    while (key_go_next(tag, key, &record) == 0)
        ++count;
    return count;
}

class SharedWriters : public ::testing::TestWithParam<int> {};

TEST_P(SharedWriters, KeepEveryRecordMemoAndKey)
{
    const int scheme = GetParam();
    xdbtest::TempDir dir;
    Files f{dir.file("shared.dbf"), dir.file("shared.dbt"), dir.file("shared.mdx")};
    make_files(f);
    if (HasFatalFailure())
        return;

    std::vector<pid_t> children;
    for (int owner = 1; owner <= PROCESSES; ++owner) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(writer(f, scheme, owner, dir.file("writer" + std::to_string(owner))));
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << i + 1;
    }
    if (HasFailure())
        return;

    std::map<int32_t, std::pair<int, Written>> expected;  // record -> owner, contents
    for (int owner = 1; owner <= PROCESSES; ++owner)
        for (const auto& [record, w] : read_expectations(dir.file("writer" + std::to_string(owner)))) {
            EXPECT_EQ(expected.count(record), 0u) << "record " << record << " appended twice";
            expected[record] = {owner, w};
        }
    ASSERT_EQ(expected.size(), static_cast<size_t>(PROCESSES * APPENDS_PER_PROCESS));

    ASSERT_EQ(eng_start(2000, 0), 0);
    ASSERT_EQ(eng_set_date_format(15), 0);
    Shared s;
    ASSERT_EQ(dbf_open(&s.table, f.table.c_str(), static_cast<uint32_t>(scheme), nullptr), 0);
    ASSERT_EQ(dbt_open(&s.memo, f.memo.c_str(), 2), 0);
    ASSERT_EQ(mdx_open(&s.index, f.index.c_str(), 0), 0);
    uint32_t count = 0;
    ASSERT_EQ(dbf_record_count(s.table, &count), 0);
    EXPECT_EQ(count, static_cast<uint32_t>(PROCESSES * APPENDS_PER_PROCESS));
    int32_t live = 0;
    for (const auto& [record, entry] : expected) {
        SCOPED_TRACE("record " + std::to_string(record));
        const Written& w = entry.second;
        Status status = dbf_read_record(s.table, nullptr, record);
        ASSERT_GE(status, 0);
        EXPECT_EQ(status == XDB_W_RECORD_DELETED, w.deleted);
        live += w.deleted ? 0 : 1;
        double owner = 0;
        ASSERT_GE(dbf_get_field(s.table, F_OWNER, &owner), 0);
        EXPECT_EQ(owner, entry.first);
        int32_t block = 0;
        ASSERT_GE(dbf_get_field(s.table, F_NOTES, &block), 0);
        char* text = nullptr;
        ASSERT_EQ(dbt_read_text(s.memo, block, &text, 0), 0);
        EXPECT_EQ(std::string(text), w.memo);
        (void)mem_free(text);
    }
    for (const char* name : {"NAME", "SEQ"}) {
        SCOPED_TRACE(name);
        int32_t tag = -1;
        ASSERT_EQ(mdx_tag_open_by_name(&tag, s.index, name), 0);
        char description[200] = {};
        EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, description, sizeof description), 0) << description;
        EXPECT_EQ(key_count(tag), live);
    }
    EXPECT_EQ(mdx_close(s.index), 0);
    EXPECT_EQ(dbt_close(s.memo), 0);
    EXPECT_EQ(dbf_close(s.table), 0);
    eng_stop();
}

INSTANTIATE_TEST_SUITE_P(LockSchemes, SharedWriters, ::testing::Values(2, 1, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Scheme" + std::to_string(info.param);
                         });

}  // namespace
