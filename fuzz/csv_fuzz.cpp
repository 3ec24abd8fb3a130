// CSV target: the input is a CSV file as `import` reads it. Every record
// the reader returns is written again with the writer's quoting (as needed,
// and with every field quoted) and read back: the fields must come back
// byte for byte. Line numbers must only grow and stay within the file.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tool.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads every record of `bytes`, as a file in memory; false when the reader
// reported an error.
bool
read_all(const std::string& bytes, Records& records, int64_t lines)
{
    records.clear();
    if (bytes.empty())
        return true;  // no record: fmemopen may refuse an empty buffer
    std::FILE* in = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    if (!in)
        fuzz::fail("csv", "the input cannot be opened as a file");
    xdbtool::CsvReader reader(in);
    std::vector<std::string> fields;
    int64_t last_line = 0;
    while (reader.next(fields)) {
        if (fields.empty())
            fuzz::fail("csv", "a record without fields");
        if (reader.record_line() < last_line || reader.record_line() < 1 || reader.record_line() > lines)
            fuzz::fail("csv", "a record line out of order or past the file");
        last_line = reader.record_line();
        records.push_back(fields);
    }
    bool clean = reader.error().empty();
    std::fclose(in);
    return clean;
}

std::string
written(const Records& records, bool quote_all)
{
    std::string text;
    for (const std::vector<std::string>& fields : records) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                text += ',';
            text += xdbtool::csv_field(fields[i], ',', quote_all);
        }
        text += "\r\n";
    }
    return text;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    int64_t lines = 1 + std::count(data, data + size, static_cast<uint8_t>('\n'));
    Records records;
    if (!read_all(input, records, lines))
        return 0;
    for (bool quote_all : {false, true}) {
        std::string text = written(records, quote_all);
        Records again;
        int64_t written_lines = 1 + static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
        if (!read_all(text, again, written_lines))
            fuzz::fail("csv", "the records as written are refused");
        if (again != records)
            fuzz::fail("csv", "the records as written read back otherwise");
    }
    return 0;
}
