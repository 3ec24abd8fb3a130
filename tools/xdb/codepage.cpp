// Code pages: the table's language-driver byte, and conversion between the
// table's bytes and UTF-8 through the C library's iconv.
#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "tool.h"

namespace xdbtool {

namespace {

struct LanguageDriver {
    uint8_t id;
    int code_page;
};

// Language-driver bytes (table header offset 29) and the code pages they
// name. The first entry for a code page is the one written when a table is
// created with that code page.
constexpr std::array<LanguageDriver, 29> LANGUAGE_DRIVERS{{
    {0x01, 437},  {0x02, 850},  {0x03, 1252}, {0x64, 852},  {0x65, 866},  {0x66, 865},
    {0x67, 861},  {0x6A, 737},  {0x6B, 857},  {0x6C, 863},  {0xC8, 1250}, {0xC9, 1251},
    {0xCA, 1254}, {0xCB, 1253}, {0xCC, 1257}, {0x7D, 1255}, {0x7E, 1256}, {0x7C, 874},
    {0x57, 1252}, {0x58, 1252}, {0x59, 1252}, {0x09, 437},  {0x0A, 850},  {0x0B, 437},
    {0x0D, 437},  {0x26, 866},  {0x1F, 852},  {0x08, 865},  {0x50, 874},
}};

}  // namespace

int
code_page_of_language_driver(uint8_t driver_byte)
{
    for (const LanguageDriver& entry : LANGUAGE_DRIVERS)
        if (entry.id == driver_byte)
            return entry.code_page;
    return 0;
}

uint8_t
language_driver_of_code_page(int code_page)
{
    for (const LanguageDriver& entry : LANGUAGE_DRIVERS)
        if (entry.code_page == code_page)
            return entry.id;
    return 0;
}

int
parse_code_page(std::string_view name)
{
    std::string lower;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ')
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "raw" || lower == "none" || lower == "binary")
        return 0;
    for (std::string_view prefix : {"cp", "ibm", "windows", "dos"})
        if (lower.rfind(prefix, 0) == 0) {
            lower.erase(0, prefix.size());
            break;
        }
    if (lower.empty() || lower.size() > 5)
        return -1;
    for (char c : lower)
        if (c < '0' || c > '9')
            return -1;
    int code_page = std::stoi(lower);
    return code_page > 0 ? code_page : -1;
}

// Opens a conversion between a code page and UTF-8. glibc knows every code
// page as CPnnn; other C libraries may know the DOS pages as IBMnnn only.
static iconv_t
open_conversion(int code_page, bool to_utf8)
{
    for (const char* prefix : {"CP", "IBM"}) {
        std::string name = prefix + std::to_string(code_page);
        iconv_t descriptor = to_utf8 ? iconv_open("UTF-8", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
        if (descriptor != reinterpret_cast<iconv_t>(-1))
            return descriptor;
    }
    return reinterpret_cast<iconv_t>(-1);
}

Transcoder::Transcoder(int code_page) : code_page_(code_page)
{
    if (code_page <= 0)
        return;
    iconv_t to = open_conversion(code_page, true);
    iconv_t from = open_conversion(code_page, false);
    if (to == reinterpret_cast<iconv_t>(-1) || from == reinterpret_cast<iconv_t>(-1)) {
        if (to != reinterpret_cast<iconv_t>(-1))
            iconv_close(to);
        if (from != reinterpret_cast<iconv_t>(-1))
            iconv_close(from);
        fail("xdb", "code page " + std::to_string(code_page) +
                        " has no conversion in this C library; --encoding raw shows the bytes unchanged");
    }
    to_utf8_ = to;
    from_utf8_ = from;
}

Transcoder::~Transcoder()
{
    if (to_utf8_)
        iconv_close(static_cast<iconv_t>(to_utf8_));
    if (from_utf8_)
        iconv_close(static_cast<iconv_t>(from_utf8_));
}

// Runs one conversion over the whole input. On a byte sequence that cannot be
// converted, `replacement` is appended in its place and one input byte is
// skipped; without a replacement the conversion fails.
static bool
convert(iconv_t descriptor, std::string_view input, std::string& output, const char* replacement)
{
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(input.data());
    size_t in_left = input.size();
    char buffer[1024];
    while (in_left > 0) {
        char* out = buffer;
        size_t out_left = sizeof buffer;
        size_t result = iconv(descriptor, &in, &in_left, &out, &out_left);
        output.append(buffer, static_cast<size_t>(out - buffer));
        if (result != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        if (!replacement)
            return false;
        output += replacement;
        ++in;
        --in_left;
        iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    }
    char* out = buffer;
    size_t out_left = sizeof buffer;
    iconv(descriptor, nullptr, nullptr, &out, &out_left);
    output.append(buffer, static_cast<size_t>(out - buffer));
    return true;
}

std::string
Transcoder::to_utf8(std::string_view bytes) const
{
    if (!to_utf8_)
        return std::string(bytes);
    std::string output;
    convert(static_cast<iconv_t>(to_utf8_), bytes, output, "\xEF\xBF\xBD");
    return output;
}

std::optional<std::string>
Transcoder::from_utf8(std::string_view text) const
{
    if (!from_utf8_)
        return std::string(text);
    std::string output;
    if (!convert(static_cast<iconv_t>(from_utf8_), text, output, nullptr))
        return std::nullopt;
    return output;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
static size_t
utf8_sequence(std::string_view text)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
        return 0;
    return length;
}

std::string
sanitize_utf8(std::string_view bytes)
{
    std::string output;
    output.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t length = utf8_sequence(bytes);
        if (length == 0) {
            output += "\xEF\xBF\xBD";
            length = 1;
        } else {
            output.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return output;
}

size_t
utf8_length(std::string_view text)
{
    size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string
utf8_prefix(std::string_view text, size_t count)
{
    size_t i = 0;
    for (; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == 0)
                break;
            --count;
        }
    return std::string(text.substr(0, i));
}

}  // namespace xdbtool
