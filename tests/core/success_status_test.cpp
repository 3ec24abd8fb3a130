// A successful operation returns 0 (or its own warning) whatever an earlier
// call left in LastStatus: operations that pass on what their steps return
// must not hand back a stale error or warning, nor fail because of one.
#include <string>

#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"
#include "support/test_support.h"

namespace {

class SuccessStatus : public xdbtest::EngineFixture {
protected:
    xdbtest::TempDir dir;
};

TEST_F(SuccessStatus, StaleStatusesAreNeitherReturnedNorTakenForFailures)
{
    const std::string memo_path = dir.file("m.dbt");
    const std::string index_path = dir.file("i.mdx");
    ASSERT_EQ(dbt_create(memo_path.c_str(), 1, DBT_KIND_COUNTED), 0);
    ASSERT_EQ(mdx_create(index_path.c_str(), 1, 0), 0);
    int32_t memo = -1;
    int32_t index = -1;
    ASSERT_EQ(dbt_open(&memo, memo_path.c_str(), static_cast<uint32_t>(DBT_KIND_COUNTED) | OPEN_SHARED), 0);
    ASSERT_EQ(mdx_open(&index, index_path.c_str(), 0), 0);

    struct Case {
        const char* name;
        Status (*call)();
    };
    const Case cases[] = {
        {"memo lock", [] { return dbt_lock(); }},
        {"memo unlock", [] { return dbt_unlock(); }},
        {"memo header read again", [] { return dbt_reread_header(); }},
        {"index seek", [] { return mdx_seek(1, 8); }},
    };
    for (Status stale : {XDB_E_READ, XDB_W_FIELD_EMPTY}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", stale " + std::to_string(stale));
            ASSERT_EQ(dbt_select(memo), 0);
            ASSERT_EQ(mdx_select(index), 0);
            LastStatus = stale;
            EXPECT_EQ(c.call(), 0);
        }
    }
    ASSERT_EQ(dbt_select(memo), 0);
    EXPECT_EQ(dbt_close(memo), 0);
    EXPECT_EQ(mdx_close(index), 0);
}

}  // namespace
