// xdb find over tags of several parts: one KEY per part, fewer for the
// leading parts, typed by each part's field; on another writer's tables in
// place and on a table the tool makes.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tool_runner.h"
#include "support/test_support.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

class Find : public ::testing::Test {
protected:
    xdbtest::TempDir dir;

    Outcome xdb(const std::vector<std::string>& args)
    {
        return xdbtest::run_xdb(dir, args);
    }

    // The first `columns` CSV columns of every record line (no quoted
    // commas in these tables), header line left out.
    static std::vector<std::string> rows(const std::string& csv, size_t columns)
    {
        std::vector<std::string> out;
        std::istringstream lines(csv);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t at = 0;
            for (size_t i = 0; i < columns && at != std::string::npos; ++i)
                at = line.find(',', at == 0 && i == 0 ? 0 : at + 1);
            out.push_back(line.substr(0, at));
        }
        return out;
    }
};

}  // namespace

// Tags of another writer: five character fields joined, five STR( parts.
TEST_F(Find, SeveralPartsInAnotherWritersTags)
{
    const std::string listen = xdbtest::corpus("plc-project/XUTILS/listen/XR000001.DBF");
    const std::string relations = xdbtest::corpus("plc-project/hOmSave7/s7hstatx/HRELATI1.DBF");
    struct Case {
        const char* name;
        std::string table;
        const char* tag;
        const char* mode;
        std::vector<std::string> keys;
        size_t columns;
        std::vector<std::string> rows;  // in tag order
    };
    const Case cases[] = {
        // OPTYPE+OPACCESS+DBNB+BYTEADR+BITADR; the first four are the same
        // in every record, BITADR tells them apart.
        {"every part", listen, "TAG_USEDOP", "exact", {" 4", " 1", "    0", "    0", "2"}, 1, {"2", "4"}},
        {"the leading parts", listen, "TAG_USEDOP", "exact", {" 4", " 1"}, 1, {"3", "1", "2", "4", "5", "6"}},
        {"a leading part that no key has", listen, "TAG_USEDOP", "exact", {" 5"}, 1, {}},
        {"at or after in the last part", listen, "TAG_USEDOP", "ge", {" 4", " 1", "    0", "    0", "5"}, 1,
         {"5", "6"}},
        {"at or before in the last part", listen, "TAG_USEDOP", "le", {" 4", " 1", "    0", "    0", "1"}, 1,
         {"3", "1"}},
        // STR(SOBJID,11)+STR(SOBJTYP,11)+STR(RELID,11)+...: numbers.
        {"two numbers", relations, "REL2_TAG", "exact", {"1", "1314969"}, 3,
         {"1,1314969,3", "1,1314969,10", "1,1314969,10", "1,1314969,1315816", "1,1314969,1315818",
          "1,1314969,1315838", "1,1314969,1315846"}},
        {"three numbers", relations, "REL2_TAG", "exact", {"1", "1314969", "10"}, 3,
         {"1,1314969,10", "1,1314969,10"}},
        {"a number at or before", relations, "REL2_TAG", "le", {"1", "1314969", "5"}, 3, {"1,1314969,3"}},
        {"a number at or after", relations, "REL2_TAG", "ge", {"2", "0"}, 3,
         {"2,1315075,1315847", "3,1314972,1315817", "3,1314972,1315820", "3,1314972,1315829"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"find", c.table, "--tag", c.tag, "--mode", c.mode, "--format", "csv"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, c.rows.empty() ? 1 : 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(rows(run.out, c.columns), c.rows);
    }
    // A number its field rounds is searched as the field holds it, and
    // find says so.
    Outcome rounded = xdb({"find", relations, "--tag", "REL2_TAG", "--format", "csv", "3.2"});
    EXPECT_EQ(rounded.status, 0);
    EXPECT_EQ(rows(rounded.out, 1), (std::vector<std::string>{"3", "3", "3"}));
    EXPECT_NE(rounded.err.find("rounded to its field's decimals: xBase warning: Numeric field rounded. (206)"),
              std::string::npos)
        << rounded.err;
}

// The values of a tag the tool makes over a text and a date, and what
// find refuses with its one line.
TEST_F(Find, PartsAreTypedByTheirFields)
{
    const std::string table = dir.file("p.dbf");
    ASSERT_EQ(xdb({"create", table, "--field", "NAME:C:6", "--field", "BORN:D", "--tag", "NB=NAME+BORN"}).status, 0);
    {
        std::ofstream csv(dir.file("p.csv"), std::ios::binary);
        csv << "NAME,BORN\nann,2000-02-29\nann,1999-12-31\nbob,2000-02-29\nannie,2001-01-01\n";
    }
    ASSERT_EQ(xdb({"import", table, dir.file("p.csv")}).status, 0);
    struct Case {
        const char* name;
        const char* mode;
        std::vector<std::string> keys;
        int status;
        std::vector<std::string> rows;  // NAME,BORN
        const char* message;            // on standard error
    };
    const Case cases[] = {
        {"a text and a date", "exact", {"ann", "2000-02-29"}, 0, {"ann,2000-02-29"}, ""},
        {"the text alone is the whole name", "exact", {"ann"}, 0, {"ann,1999-12-31", "ann,2000-02-29"}, ""},
        {"a prefix of the name", "prefix", {"ann"}, 0, {"ann,1999-12-31", "ann,2000-02-29", "annie,2001-01-01"}, ""},
        {"a date at or after", "ge", {"ann", "2000-01-01"}, 0,
         {"ann,2000-02-29", "annie,2001-01-01", "bob,2000-02-29"}, ""},
        {"a date at or before", "le", {"ann", "2000-01-01"}, 0, {"ann,1999-12-31"}, ""},
        {"no such date", "exact", {"ann", "2000-02-30"}, 2, {}, "is not a date"},
        {"more keys than parts", "exact", {"ann", "2000-02-29", "x"}, 2, {}, "has 2 key parts (NAME+DTOS(BORN))"},
        {"a name longer than its field", "exact", {"annabel"}, 1, {}, "xBase error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"find", table, "--tag", "NB", "--mode", c.mode, "--format", "csv"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(rows(run.out, 2), c.rows);
        if (*c.message)
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err, "");
    }
}
