// Expression target: the input is a key expression, evaluated over both
// records (one filled, one blank) of a small table with a field of every
// common type.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/index.h"
#include "table/table.h"

static constexpr size_t EXPRESSION_AT_MOST = 512;

namespace {

struct Field {
    const char* name;
    char type;
    uint8_t length;
    uint8_t decimals;
};

// The texts in RECORDS follow this order and these widths, 12 + 9 + 8 + 1 + 10 + 4 + 10 = 54
// bytes. The sizes in the header are worked out from this array, but the texts are copied without
// a check, so a changed width needs changed texts too.
constexpr Field FIELDS[] = {
    {"NAME", 'C', 12, 0}, {"AMOUNT", 'N', 9, 2}, {"BORN", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0},
    {"NOTES", 'M', 10, 0}, {"COUNT", 'N', 4, 0}, {"RATE", 'F', 10, 3},
};
// Record texts behind the deletion flag; the second record is blank.
const char* const RECORDS[] = {
    "Alice Smith "
    "  1234.50"
    "19990228"
    "T"
    "         1"
    "  17"
    "   -12.125",
    "",
};

// The table as dBASE IV writes it: header, descriptors, 0x0D, records, 0x1A.
std::vector<uint8_t>
table_image()
{
    // The count starts at 1 for the deletion flag that opens each record, so the seven fields give
    // 1 + 54 = 55 bytes.
    size_t record_length = 1;
    for (const Field& f : FIELDS)
        record_length += f.length;
    size_t fields = sizeof FIELDS / sizeof FIELDS[0];
    // Seven fields give 32 + 32 * 7 + 1 = 257 bytes; the last one, at offset 256, takes the 0x0D.
    size_t header_length = 32 + 32 * fields + 1;
    std::vector<uint8_t> image(header_length, 0);
    image[0] = 0x8B;
    image[1] = 124;
    image[2] = 6;
    image[3] = 15;
    // The record count must agree with the number of texts in RECORDS and with the loop over
    // records 1 and 2 below.
    put_u32le(&image[4], 2);
    put_u16le(&image[8], static_cast<uint16_t>(header_length));
    put_u16le(&image[10], static_cast<uint16_t>(record_length));
    for (size_t i = 0; i < fields; ++i) {
        uint8_t* d = &image[32 + 32 * i];
        // The name is copied without its terminator: the zeroed image supplies the zeros behind
        // it. A name longer than 11 bytes would run into the type byte at offset 11.
        std::memcpy(d, FIELDS[i].name, std::strlen(FIELDS[i].name));
        d[11] = static_cast<uint8_t>(FIELDS[i].type);
        d[16] = FIELDS[i].length;
        d[17] = FIELDS[i].decimals;
    }
    image[header_length - 1] = 0x0D;
    for (const char* text : RECORDS) {
        std::string record = std::string(" ") + text;
        // Padding to the full 55 bytes turns the empty second text into a blank record; a text
        // that is too long would be cut here.
        record.resize(record_length, ' ');
        image.insert(image.end(), record.begin(), record.end());
    }
    image.push_back(0x1A);
    return image;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("e.dbf");
    static bool written = false;
    if (!written) {
        std::vector<uint8_t> image = table_image();
        if (!fuzz::write_bytes(path, image.data(), image.size()))
            fuzz::fail("expression", "cannot write the table");
        written = true;
    }
    char text[EXPRESSION_AT_MOST + 1];
    // Longer input is cut: of 600 bytes the first 512 are used, and the array's extra byte holds
    // the terminator. No length goes to the evaluator, so a zero byte within the input ends the
    // expression early.
    size_t length = size > EXPRESSION_AT_MOST ? EXPRESSION_AT_MOST : size;
    if (length > 0)
        std::memcpy(text, data, length);
    text[length] = '\0';

    int32_t table = -1;
    if (dbf_open(&table, path.c_str(), DBF_SCHEME_HIGH_BYTES, nullptr) < 0)
        fuzz::fail("expression", "the table does not open");
    for (int32_t record = 1; record <= 2; ++record) {
        if (dbf_read_record(table, nullptr, record) < 0)
            fuzz::fail("expression", "the record does not read");
        // A refused expression is an ordinary outcome for arbitrary input; only a success that
        // claims a length without a buffer stops the run.
        if (expr_evaluate(table, text) >= 0 && ExprResult.length > 0 && !ExprResult.buffer)
            fuzz::fail("expression", "a result without its buffer");
        // Released after failures as well, so that nothing is carried into the next record or the
        // leak check.
        expr_release();
    }
    if (dbf_close(table) < 0)
        fuzz::fail("expression", "the table does not close");
    fuzz::expect_no_leaks("expression");
    return 0;
}
