// The benchmark's data: record i (from 1) of every table, the same for xdb
// and SQLite, computed from i alone so that no workload holds the table in
// memory. Names are unique and no name is a prefix of another, so a search
// by name finds exactly one record and both engines agree on name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// A bijection of 32-bit integers that scatters neighbouring inputs.
inline uint32_t
scatter(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

constexpr const char* FIRST_NAMES[32] = {
    "Ada",    "Bruno",  "Carla",  "Dmitri", "Elena",  "Farid",  "Greta",   "Hugo",
    "Ines",   "Jonas",  "Kira",   "Lars",   "Mira",   "Nils",   "Olga",    "Pavel",
    "Quinn",  "Rosa",   "Sven",   "Tara",   "Ulla",   "Viktor", "Wanda",   "Xaver",
    "Yara",   "Zoltan", "Amelie", "Boris",  "Celine", "Darius", "Edith",   "Fabian",
};

constexpr size_t NAME_CAPACITY = 24;  // the longest name is 16 characters
constexpr size_t NOTE_CAPACITY = 160;

// A first name and seven letters that spell `code` in base 26: the letters
// alone tell the codes apart.
inline size_t
name_of_code(uint32_t code, char* out)
{
    const char* first = FIRST_NAMES[code & 31];
    size_t n = std::strlen(first);
    std::memcpy(out, first, n);
    out[n++] = ' ';
    uint32_t rest = code;
    char letters[7];
    for (int k = 6; k >= 0; --k) {
        letters[k] = static_cast<char>('a' + rest % 26);
        rest /= 26;
    }
    letters[0] = static_cast<char>(letters[0] - 'a' + 'A');
    std::memcpy(out + n, letters, 7);
    n += 7;
    out[n] = '\0';
    return n;
}

// The name that record i is loaded with.
inline size_t
name_of(uint32_t i, char* out)
{
    return name_of_code(scatter(i), out);
}

// The name that the update workload gives record i; no record is loaded
// with it, since the loaded names come from inputs below 2^31.
inline size_t
new_name_of(uint32_t i, char* out)
{
    return name_of_code(scatter(i | 0x80000000U), out);
}

struct Date {
    int32_t year, month, day;
};

struct Row {
    char name[NAME_CAPACITY];
    size_t name_length;
    int64_t cents;      // AMOUNT in hundredths, 0 to 999,999,999
    Date born;
    int32_t active;     // 0 or 1
    char note[NOTE_CAPACITY];
    size_t note_length;
};

// The day count in which 1 January 2000 is 2,451,544 (the host's form).
inline int32_t
day_number(const Date& d)
{
    int32_t a = (14 - d.month) / 12;
    int32_t y = d.year + 4800 - a;
    int32_t m = d.month + 12 * a - 3;
    return d.day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045 - 1;
}

constexpr const char* WORDS[16] = {
    "ledger", "invoice", "shipment", "north", "delivered", "pending", "customer", "credit",
    "branch", "order", "returned", "south", "account", "review", "settled", "quarter",
};

// Record i in full. The note is about 100 bytes of words.
inline void
make_row(uint32_t i, Row* row)
{
    row->name_length = name_of(i, row->name);
    uint32_t h = scatter(i ^ 0x9e3779b9U);
    row->cents = static_cast<int64_t>(h % 1000000000U);
    uint32_t g = scatter(h);
    row->born = {1940 + static_cast<int32_t>(g % 60), 1 + static_cast<int32_t>((g >> 8) % 12),
                 1 + static_cast<int32_t>((g >> 12) % 28)};
    row->active = static_cast<int32_t>((g >> 20) & 1);

    char* p = row->note;
    static constexpr char lead[] = "Record ";
    std::memcpy(p, lead, sizeof lead - 1);
    p += sizeof lead - 1;
    char digits[12];
    int count = 0;
    for (uint32_t v = i; v > 0 || count == 0; v /= 10)
        digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0)
        *p++ = digits[--count];
    *p++ = ':';
    uint32_t pick = g;
    while (p - row->note < 96) {
        const char* w = WORDS[pick & 15];
        pick = pick >> 4 | pick << 28;
        pick += 0x9e3779b9U;
        *p++ = ' ';
        size_t n = std::strlen(w);
        std::memcpy(p, w, n);
        p += n;
    }
    *p++ = '.';
    *p = '\0';
    row->note_length = static_cast<size_t>(p - row->note);
}

// The yyyymmdd text of a date.
inline void
date_text(const Date& d, char out[9])
{
    int32_t v = d.year * 10000 + d.month * 100 + d.day;
    for (int k = 7; k >= 0; --k) {
        out[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out[8] = '\0';
}

// ---- Which records each workload touches ----------------------------------

constexpr uint32_t SEARCHES = 20000;

// The record that search k looks for.
inline uint32_t
search_target(uint32_t k, uint32_t total)
{
    return 1 + scatter(k + 0x51ed27U) % total;
}

inline uint32_t
gcd(uint32_t a, uint32_t b)
{
    while (b) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// A stride prime to the record count: k * stride mod total visits distinct
// records for k below total.
inline uint32_t
stride_for(uint32_t total)
{
    uint32_t stride = 102947;
    while (gcd(stride, total) != 1)
        ++stride;
    return stride;
}

// The tenth of the records that the update workload renames (k < total / 10).
inline uint32_t
update_target(uint32_t k, uint32_t total)
{
    return 1 + static_cast<uint32_t>((static_cast<uint64_t>(k) * stride_for(total)) % total);
}

// The tenth of the records that the delete workload removes.
inline uint32_t
delete_target(uint32_t k, uint32_t total)
{
    return 1 + static_cast<uint32_t>((static_cast<uint64_t>(k) * stride_for(total) + total / 2) % total);
}

// ---- Checksums of what the engines deliver -------------------------------
// Cheap on purpose: they show that both engines delivered the same values
// without adding much to either one's time.

inline uint64_t
record_sum(uint32_t record, const char* name, size_t name_length, int64_t cents, int32_t day, int32_t active)
{
    uint64_t first = name_length ? static_cast<uint8_t>(name[0]) : 0;
    uint64_t last = name_length ? static_cast<uint8_t>(name[name_length - 1]) : 0;
    return record * 7ULL + name_length * 31ULL + first * 131ULL + last + static_cast<uint64_t>(cents) +
           static_cast<uint64_t>(day) * 3ULL + static_cast<uint64_t>(active) * 17ULL;
}

inline uint64_t
note_sum(const char* note, size_t length)
{
    return length * 1009ULL + (length ? static_cast<uint8_t>(note[length - 1]) : 0) +
           (length > 7 ? static_cast<uint8_t>(note[7]) * 7ULL : 0);
}

// Folds a record number into an order-sensitive hash of a walk.
inline uint64_t
order_step(uint64_t hash, uint32_t record)
{
    return (hash ^ record) * 0x100000001b3ULL;
}

}  // namespace bench
