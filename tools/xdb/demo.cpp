// xdb demo: a sample table with a memo file and four tags, filled with
// generated records through the access layer, then shown.
#include <stdlib.h>

#include <filesystem>

#include "tool.h"
#include "windows_services.h"

namespace xdbtool {

namespace fs = std::filesystem;

std::string program_name = "xdb";

namespace {

constexpr int32_t DEMO_RECORDS = 3000;
constexpr int DEMO_CODE_PAGE = 1252;

constexpr const char* FIRST_NAMES[] = {"Anna", "Björn", "Chloé", "Dagný", "Élise", "Fátima", "Günter", "Hélène",
                                       "Iñigo", "Jürgen", "Karin", "Lucía", "Mårten", "Noël", "Øystein", "Paulo"};
constexpr const char* SURNAMES[] = {"Müller", "García", "Lefèvre", "Jónsson", "Novák", "Andersson", "Rossi",
                                    "Schäfer", "Østergaard", "Peña", "Dubois", "Conceição", "Weiß", "Hansen"};
constexpr const char* CITIES[] = {"Zürich", "München", "Malmö", "São Paulo", "Reykjavík", "Montréal",
                                  "Göteborg", "Lisboa", "Århus", "Köln", "Besançon", "Coruña"};

// A small generator, so that every run makes the same table.
struct Generator {
    // The fixed seed repeats the same sequence on each run. The sequence is shared by all fields
    // of all records, so one draw added, removed or moved changes every value drawn after it.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    uint32_t next(uint32_t bound)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The state wraps modulo 2^64, where the low bits of such a generator repeat after short
        // cycles, so the upper 31 bits are used. The result lies in 0 to bound - 1, and bound must
        // not be zero.
        return static_cast<uint32_t>((state >> 33) % bound);
    }
};

// N comes from the array's type, so a list can grow or shrink without a change here. Each call
// takes one draw.
template <size_t N>
const char*
pick(Generator& generator, const char* const (&list)[N])
{
    return list[generator.next(N)];
}

// A text of the record being built, in the table's code page: `bytes`
// keeps it for as long as the input points at it.
AccessInput
text_input(const Table& table, const std::string& utf8, std::string& bytes, int32_t kind = ACCESS_INPUT_TEXT)
{
    // Text the code page cannot hold stops the run instead of being stored altered.
    std::optional<std::string> converted = table.transcoder().from_utf8(utf8);
    if (!converted)
        fail(table.path(), "\"" + utf8 + "\" has no form in the table's code page");
    bytes = *converted;
    AccessInput input{};
    input.kind = kind;
    input.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    input.length = static_cast<uint32_t>(bytes.size());
    return input;
}

}  // namespace

int
run_demo(const std::string& requested_folder)
{
    std::string folder = requested_folder;
    if (folder.empty()) {
        std::string pattern = path_utf8(fs::temp_directory_path() / "xdb-demo-XXXXXX");
#ifdef _WIN32
        if (windows::make_temporary_folder(pattern) != 0)
            fail(pattern, "cannot make the demo folder");
        folder = pattern;
#else
        // mkdtemp writes the folder's final name over the X's, so it needs a writable buffer that
        // ends in a null character.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            fail(pattern, "cannot make the demo folder");
        folder = buffer.data();
#endif
    } else {
        std::error_code error;
        fs::create_directories(utf8_path(folder), error);
        if (error)
            fail(folder, error.message());
    }
    // The base name must stay within the 8 characters create_table allows; "people" has 6.
    std::string path = folder + "/people.dbf";

    {
        // The inner block ends this session before the reports below run; run_dump opens a session
        // of its own.
        DriverSession driver;
        std::vector<FieldDef> fields = {{"NAME", 'C', 24, 0},  {"CITY", 'C', 12, 0},  {"BORN", 'D', 8, 0},
                                         {"SALARY", 'N', 10, 2}, {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}};
        // CITYNAME joins two text fields, so create_table makes it a character key CITY+NAME of 12
        // + 24 = 36 characters. SALARY and BORN stand alone and get a numeric and a date key.
        std::vector<TagDef> tags = {
            {"NAME", {"NAME"}}, {"SALARY", {"SALARY"}}, {"BORN", {"BORN"}}, {"CITYNAME", {"CITY", "NAME"}}};
        // The memo file results from the NOTES field of type M; the true passed here does not
        // decide it.
        create_table(path, fields, tags, true, DEMO_CODE_PAGE);

        Table table(path, OpenOptions{});
        Generator generator;
        // Birth dates from 1 January 1950 (day number 2,433,282) over 50 years.
        constexpr int32_t FIRST_BIRTHDAY = 2433282;
        for (int32_t n = 1; n <= DEMO_RECORDS; ++n) {
            // One string per text input: the inputs point into these buffers, which must stay
            // unchanged until acc_append has run.
            std::string name_bytes, city_bytes, notes_bytes;
            AccessInput inputs[6] = {};
            // The first name and city are kept because the memo text below repeats them.
            std::string first = pick(generator, FIRST_NAMES);
            std::string city = pick(generator, CITIES);
            // The longest result, "Østergaard, Øystein", takes 19 bytes in code page 1252, within
            // the 24 of NAME.
            inputs[0] = text_input(table, std::string(pick(generator, SURNAMES)) + ", " + first, name_bytes);
            inputs[1] = text_input(table, city, city_bytes);
            inputs[2].kind = ACCESS_INPUT_DATE;
            // Fifty years hold 50 * 365 + 12 leap days = 18262 days, so the offsets 0 to 18261 run
            // from 1 January 1950 to 31 December 1999.
            if (!acc_day_date(FIRST_BIRTHDAY + static_cast<int32_t>(generator.next(18262)), &inputs[2].year,
                              &inputs[2].month, &inputs[2].day))
                fail(table.path(), "a birth date outside the calendar");
            // Whole amounts run from 20000 to 99999, so with two decimals the text has 8
            // characters and fits the field's 10.
            uint32_t whole = 20000 + generator.next(80000);
            uint32_t cents = generator.next(100);
            char salary[32];
            // The padding matters: 5 cents must read "20000.05", as "20000.5" would mean 50 cents.
            std::snprintf(salary, sizeof salary, "%u.%02u", whole, cents);
            inputs[3].kind = ACCESS_INPUT_NUMBER;
            inputs[3].decimal = salary;
            inputs[4].kind = ACCESS_INPUT_LOGICAL;
            // Zero is one of four outcomes, so about three records in four are active.
            inputs[4].logical = generator.next(4) != 0;
            std::string notes;
            // The line count, 1 to 12, is drawn once when the loop starts; each line then draws
            // its own year from 1970 to 2019.
            for (uint32_t lines = 1 + generator.next(12); lines > 0; --lines)
                notes += "Record " + std::to_string(n) + ": " + first + " lives in " + city + " since " +
                         std::to_string(1970 + generator.next(50)) + ".\r\n";
            inputs[5] = text_input(table, notes, notes_bytes, ACCESS_INPUT_MEMO);
            uint32_t record_number = 0;
            int32_t field_at_fault = -1;
            check(table.path(), acc_append(&table.writable(), inputs, 6, &record_number, &field_at_fault));
        }
        // The table is closed before the reports below open it again by its path.
        table.close();
    }

    std::printf("== The table: %d generated records with memos, four tags ==\n", DEMO_RECORDS);
    run_info(path, "");

    std::printf("\n== The first 10 records in the order of tag NAME ==\n");
    DumpOptions dump;
    dump.table = path;
    dump.tag = "NAME";
    dump.limit = 10;
    run_dump(dump);

    std::printf("\n== A keyed search: tag CITYNAME for city \"Zürich\" and names beginning \"Weiß\" ==\n");
    FindOptions find;
    find.table = path;
    find.tag = "CITYNAME";
    find.mode = "prefix";
    // The keys follow the order of the tag's fields, city first and then name.
    find.keys = {"Zürich", "Weiß"};
    find.limit = 5;
    run_find(find);

    std::printf("\n== The files ==\n  %s\n  %s\n  %s\n", path.c_str(), (folder + "/people.dbt").c_str(),
                (folder + "/people.mdx").c_str());
    const char* self = program_name.c_str();
    std::printf("Try: %s dump %s --tag BORN --limit 5 --format json\n", self, path.c_str());
    std::printf("     %s find %s --tag SALARY --mode ge 99000\n", self, path.c_str());
    std::printf("     %s check %s\n", self, path.c_str());
    return 0;
}

}  // namespace xdbtool
