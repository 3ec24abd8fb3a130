// Random sequences of appends, rewrites, deletions, reads and reopenings,
// compared against a model of the table after every step.
#include <random>

#include "table_fixture.h"

using namespace tabletest;

namespace {

// Drives a one-field table through 1500 random steps in each of four modes, next to a vector that
// says what the table should hold. A step makes the same change to both, or reads a record and
// checks it against the vector. With record reuse a second vector mirrors the chain of deleted
// records, which is used last in, first out. After the last step the table is closed and its file
// is compared with the vector byte by byte.
class ModelTest : public TableTest {};

struct ModelRecord {
    std::string name;  // 6 characters
    bool deleted;
};

TEST_F(ModelTest, RandomWritesMatchTheModel)
{
    struct Mode {
        const char* name;
        uint32_t switches;
    };
    const Mode modes[] = {{"buffered", 2},
                          {"direct", 2 | DBF_DIRECT},
                          {"buffered with reuse", 2 | DBF_REUSE_DELETED},
                          {"direct with reuse", 2 | DBF_DIRECT_FLUSH | DBF_REUSE_DELETED}};
    // The modes share one seed and each restarts the generator from it. The trace prints the seed,
    // so that a failing run can be repeated by setting it here.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::mt19937 random(seed);
        const bool reuse = (mode.switches & DBF_REUSE_DELETED) != 0;
        std::remove(path("m.dbf").c_str());
        // Records of 7 bytes: 73 fit a buffer, so the walk crosses buffers.
        int32_t handle = create_open({field("NAME", 'C', 6)}, 2, mode.switches, "m.dbf");
        std::vector<ModelRecord> model;
        std::vector<int32_t> chain;  // deleted records, most recent last

        auto random_name = [&]() {
            std::string name(6, ' ');
            for (char& c : name)
                c = static_cast<char>('A' + random() % 26);
            return name;
        };
        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE(step);
            int action = static_cast<int>(random() % 100);
            int32_t count = static_cast<int32_t>(model.size());
            // Of 100 draws 40 append, 20 rewrite, 15 delete, 22 read and 3 reopen. An empty table
            // has to append: the other branches draw a record with a modulo by count, which must
            // not be 0.
            if (action < 40 || count == 0) {
                std::string name = random_name();
                ASSERT_EQ(dbf_put_field(handle, 0, name.c_str()), 0);
                int32_t record = 0;
                ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
                int32_t want = count + 1;
                // With five records, of which 2 and then 4 were deleted, the next three appends
                // return 4, 2 and 6.
                if (reuse && !chain.empty()) {
                    want = chain.back();
                    chain.pop_back();
                    model[static_cast<size_t>(want - 1)] = {name, false};
                } else {
                    model.push_back({name, false});
                }
                ASSERT_EQ(record, want);
            } else if (action < 60) {
                int32_t n = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(count));
                ModelRecord& r = model[static_cast<size_t>(n - 1)];
                // In the reuse chain a deleted record's first field bytes hold
                // its link: only live records are rewritten there.
                if (reuse && r.deleted)
                    continue;
                std::string name = random_name();
                // The read brings in the record's deletion flag, which the rewrite then stores
                // again. Deleted records pass here too, as their status is a warning above 0.
                ASSERT_GE(dbf_read_record(handle, nullptr, n), 0);
                ASSERT_EQ(dbf_put_field(handle, 0, name.c_str()), 0);
                ASSERT_EQ(dbf_write_record(handle, nullptr, &n, DBF_WRITE_REWRITE), 0);
                r.name = name;  // the flag stays as it was read
            } else if (action < 75) {
                int32_t n = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(count));
                ASSERT_EQ(dbf_delete_record(handle, n), 0);
                ModelRecord& r = model[static_cast<size_t>(n - 1)];
                // Deleting a record twice succeeds, but it joins the chain only once; otherwise
                // two appends would be given the same number.
                if (!r.deleted) {
                    r.deleted = true;
                    if (reuse)
                        chain.push_back(n);
                }
            } else if (action < 97) {
                int32_t n = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(count));
                const ModelRecord& r = model[static_cast<size_t>(n - 1)];
                ASSERT_EQ(dbf_read_record(handle, nullptr, n), r.deleted ? XDB_W_RECORD_DELETED : 0);
                char name[8] = {};
                ASSERT_GE(dbf_get_field(handle, 0, name), 0);
                if (!reuse || !r.deleted)
                    ASSERT_EQ(std::string(name), r.name);
            } else {
                // Neither vector is reset here, so the reopened table must find its count and the
                // order of its chain in the file.
                ASSERT_EQ(dbf_close(handle), 0);
                ASSERT_EQ(dbf_open(&handle, path("m.dbf").c_str(), mode.switches, nullptr), 0);
            }
        }
        uint32_t count = 0;
        ASSERT_EQ(dbf_record_count(handle, &count), 0);
        EXPECT_EQ(count, model.size());
        ASSERT_EQ(dbf_close(handle), 0);
        // The file holds exactly the model.
        std::vector<uint8_t> image = xdbtest::read_file(path("m.dbf"));
        // The header takes 32 + 32 + 1 = 65 bytes for one field, and one end byte follows the
        // records: 600 records make 65 + 4200 + 1 = 4266.
        ASSERT_EQ(image.size(), 65 + 7 * model.size() + 1);
        EXPECT_EQ(get_u32le(&image[4]), model.size());
        for (size_t i = 0; i < model.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const uint8_t* record = &image[65 + 7 * i];
            EXPECT_EQ(record[0], model[i].deleted ? '*' : ' ');
            if (!reuse || !model[i].deleted)
                EXPECT_EQ(std::string(record + 1, record + 7), model[i].name);
        }
        EXPECT_EQ(image.back(), 0x1A);
    }
}

}  // namespace
