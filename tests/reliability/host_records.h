// Records that check themselves, for the tests that kill a writing host or
// read beside one: every value of a record follows from its ID and its
// generation GEN (how many times it was rewritten), so that a reader can
// tell a whole record from a torn one without knowing what was written.
//
//   Field  Type     Value
//   NAME   C(24)    a letter, "-", ID, "-", GEN: the letter spreads the keys
//   ID     N(8,0)   the record's own number in the writer's count, from 1
//   GEN    N(6,0)   0 when appended, one more at each rewrite
//   BORN   D        a day that follows from ID and GEN
//   NOTES  M        a text of 20 to 1,519 bytes that follows from ID and GEN
//   SUM    C(8)     the hexadecimal checksum of NAME, BORN and NOTES
//
// The record is 65 bytes long (with its deletion flag).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace hostrecords {

constexpr int32_t NAME_LENGTH = 24;
constexpr int32_t RECORD_LENGTH = 1 + 24 + 8 + 6 + 8 + 10 + 8;

struct Expected {
    std::string name;
    std::string born;  // yyyymmdd
    std::string notes;
    std::string sum;
};

inline uint32_t
mix(uint32_t id, uint32_t gen)
{
    uint32_t h = id * 2654435761u ^ (gen + 0x9E3779B9u) * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h;
}

inline uint32_t
fnv(const std::string& text, uint32_t h = 2166136261u)
{
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

inline Expected
expected(uint32_t id, uint32_t gen)
{
    uint32_t h = mix(id, gen);
    Expected e;
    e.name = std::string(1, static_cast<char>('A' + h % 26)) + "-" + std::to_string(id) + "-" + std::to_string(gen);
    char born[9];
    std::snprintf(born, sizeof born, "%04u%02u%02u", 1950 + (h >> 5) % 60, 1 + (h >> 11) % 12, 1 + (h >> 17) % 28);
    e.born = born;
    std::string unit = "notes of " + std::to_string(id) + "/" + std::to_string(gen) + "; ";
    size_t length = 20 + (h >> 3) % 1500;
    while (e.notes.size() < length)
        e.notes += unit;
    e.notes.resize(length);
    char sum[9];
    std::snprintf(sum, sizeof sum, "%08x", fnv(e.notes, fnv(e.born, fnv(e.name))));
    e.sum = sum;
    return e;
}

}  // namespace hostrecords
