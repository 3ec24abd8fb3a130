// Code-page conversion on Windows: iconv's three calls over the system's
// code-page tables, one character at a time.
//
// The system's tables and the C library's differ in one way that would
// change what a table shows: for the bytes that a Windows code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90 and 0x9D of 1252, for instance) the
// system gives the C1 control of the same number, where iconv refuses the
// byte. Such a byte (and such a control written back) is refused here too,
// except in the ISO-8859 pages, which define 0x80..0x9F as the C1 controls.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "windows_codepages.h"

namespace xdbtool {

namespace {

constexpr unsigned UTF8_CODE_PAGE = 65001;

struct Conversion {
    unsigned code_page;
    bool to_utf8;        // else from UTF-8
    bool double_byte;    // lead bytes start two-byte characters
    bool c1_undefined;   // 0x80..0x9F as C1 controls are no characters of it
};

struct NamedPage {
    const char* name;  // lower case, without '-', '_' and spaces
    unsigned number;
};

// iconv's names for the code pages that are not known by their number.
constexpr NamedPage NAMED_PAGES[] = {
    {"utf8", UTF8_CODE_PAGE},  {"macintosh", 10000}, {"macgreek", 10006},      {"maccyrillic", 10007},
    {"maccentraleurope", 10029}, {"ascii", 20127},   {"usascii", 20127},       {"koi8r", 20866},
    {"koi8u", 21866},          {"latin1", 28591},    {"latin2", 28592},        {"latin3", 28593},
    {"latin4", 28594},         {"latin5", 28599},    {"latin7", 28603},        {"latin9", 28605},
    {"shiftjis", 932},         {"sjis", 932},        {"gbk", 936},             {"big5", 950},
};

std::string
plain_name(const char* name)
{
    std::string plain;
    for (const char* c = name; *c; ++c) {
        if (*c == '-' || *c == '_' || *c == ' ')
            continue;
        plain += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    return plain;
}

// The number after `prefix`, or 0.
unsigned
number_after(const std::string& name, const char* prefix)
{
    size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() == length || name.size() > length + 5)
        return 0;
    unsigned number = 0;
    for (size_t i = length; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return number;
}

// The Windows code page of iconv's name, or 0.
unsigned
code_page_named(const char* name)
{
    std::string plain = plain_name(name);
    for (const NamedPage& page : NAMED_PAGES)
        if (plain == page.name)
            return page.number;
    if (unsigned part = number_after(plain, "iso8859"))
        return part <= 16 ? 28590 + part : 0;
    for (const char* prefix : {"cp", "ibm", "windows"})
        if (unsigned number = number_after(plain, prefix))
            return number;
    return 0;
}

// Code point `code` in UTF-8 at `out` (room for 4 bytes); its length.
size_t
utf8_bytes(uint32_t code, char* out)
{
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

// The code point of the UTF-8 sequence at `in`: its length, 0 when the
// sequence is invalid, or -1 when it is cut off by the end of the input.
int
utf8_code(const unsigned char* in, size_t left, uint32_t* code)
{
    unsigned char lead = in[0];
    size_t length;
    uint32_t value;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= left)
            return -1;
        if ((in[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (in[i] & 0x3F);
    }
    if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
        return 0;
    *code = value;
    return static_cast<int>(length);
}

size_t
fail_with(int error)
{
    errno = error;
    return static_cast<size_t>(-1);
}

// One character of the code page to UTF-8.
size_t
to_utf8(const Conversion& conversion, char** in, size_t* in_left, char** out, size_t* out_left)
{
    while (*in_left > 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(*in);
        int length = 1;
        if (conversion.double_byte && ::IsDBCSLeadByteEx(conversion.code_page, bytes[0])) {
            if (*in_left < 2)
                return fail_with(EINVAL);
            length = 2;
        }
        wchar_t wide[4];
        int units = ::MultiByteToWideChar(conversion.code_page, MB_ERR_INVALID_CHARS, *in, length, wide, 4);
        if (units <= 0)
            return fail_with(EILSEQ);
        uint32_t code = static_cast<uint16_t>(wide[0]);
        if (units == 2 && code >= 0xD800 && code <= 0xDBFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(wide[1]) - 0xDC00);
        else if (units != 1)
            return fail_with(EILSEQ);
        if (conversion.c1_undefined && bytes[0] >= 0x80 && code >= 0x80 && code <= 0x9F)
            return fail_with(EILSEQ);
        char encoded[4];
        size_t size = utf8_bytes(code, encoded);
        if (size > *out_left)
            return fail_with(E2BIG);
        std::memcpy(*out, encoded, size);
        *out += size;
        *out_left -= size;
        *in += length;
        *in_left -= static_cast<size_t>(length);
    }
    return 0;
}

size_t
from_utf8(const Conversion& conversion, char** in, size_t* in_left, char** out, size_t* out_left)
{
    while (*in_left > 0) {
        uint32_t code = 0;
        int length = utf8_code(reinterpret_cast<const unsigned char*>(*in), *in_left, &code);
        if (length < 0)
            return fail_with(EINVAL);
        if (length == 0)
            return fail_with(EILSEQ);
        if (conversion.c1_undefined && code >= 0x80 && code <= 0x9F)
            return fail_with(EILSEQ);
        wchar_t wide[2];
        int units = 1;
        if (code >= 0x10000) {
            wide[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
            units = 2;
        } else {
            wide[0] = static_cast<wchar_t>(code);
        }
        // No best fit: a character the code page lacks is refused, not
        // written as a look-alike.
        char bytes[8];
        BOOL defaulted = FALSE;
        int size = ::WideCharToMultiByte(conversion.code_page, WC_NO_BEST_FIT_CHARS, wide, units, bytes,
                                         sizeof bytes, nullptr, &defaulted);
        if (size <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS)
            size = ::WideCharToMultiByte(conversion.code_page, 0, wide, units, bytes, sizeof bytes, nullptr,
                                         &defaulted);
        if (size <= 0 || defaulted)
            return fail_with(EILSEQ);
        // What the bytes read back as must be the character itself.
        wchar_t back[4];
        int back_units = ::MultiByteToWideChar(conversion.code_page, MB_ERR_INVALID_CHARS, bytes, size, back, 4);
        if (back_units != units || std::memcmp(back, wide, sizeof(wchar_t) * static_cast<size_t>(units)) != 0)
            return fail_with(EILSEQ);
        if (static_cast<size_t>(size) > *out_left)
            return fail_with(E2BIG);
        std::memcpy(*out, bytes, static_cast<size_t>(size));
        *out += size;
        *out_left -= static_cast<size_t>(size);
        *in += length;
        *in_left -= static_cast<size_t>(length);
    }
    return 0;
}

}  // namespace

iconv_t
iconv_open(const char* to, const char* from)
{
    unsigned to_page = code_page_named(to);
    unsigned from_page = code_page_named(from);
    // One side is UTF-8, the other a code page of the system.
    bool to_utf8 = to_page == UTF8_CODE_PAGE;
    unsigned code_page = to_utf8 ? from_page : to_page;
    if ((to_utf8 ? from_page : to_page) == 0 || (!to_utf8 && from_page != UTF8_CODE_PAGE) ||
        code_page == UTF8_CODE_PAGE || !::IsValidCodePage(code_page)) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    CPINFO facts{};
    if (!::GetCPInfo(code_page, &facts)) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    auto* conversion = new (std::nothrow) Conversion{};
    if (!conversion) {
        errno = ENOMEM;
        return reinterpret_cast<iconv_t>(-1);
    }
    conversion->code_page = code_page;
    conversion->to_utf8 = to_utf8;
    conversion->double_byte = facts.MaxCharSize > 1;
    conversion->c1_undefined = facts.MaxCharSize == 1 && !(code_page >= 28591 && code_page <= 28606);
    return conversion;
}

size_t
iconv(iconv_t handle, char** in, size_t* in_left, char** out, size_t* out_left)
{
    // No state is kept between characters: a reset or a flush does nothing.
    if (!in || !*in || !in_left)
        return 0;
    const auto& conversion = *static_cast<const Conversion*>(handle);
    return conversion.to_utf8 ? to_utf8(conversion, in, in_left, out, out_left)
                              : from_utf8(conversion, in, in_left, out, out_left);
}

int
iconv_close(iconv_t handle)
{
    delete static_cast<Conversion*>(handle);
    return 0;
}

}  // namespace xdbtool
