// Code pages: the table's language-driver byte, a .cpg file beside the
// table, and conversion between the table's bytes and UTF-8 through the C
// library's iconv (on Windows, through the system's code pages behind the
// same calls).
#ifdef _WIN32
#include "windows_codepages.h"
#else
#include <iconv.h>
#endif

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tool.h"

namespace xdbtool {

namespace {

struct LanguageDriver {
    uint8_t id;
    int code_page;
};

// Language-driver bytes (table header offset 29) and the code pages they
// name, as the DOS and Windows xBase products, their Macintosh versions and
// the desktop database engines write them. The first entry for a code page
// is the one written when a table is created with that code page.
//
// Where the published tables disagree, the code page that the writers use
// is taken: 0x57 is "the current ANSI code page" in one table and 1252 in
// others (every writer that sets it writes Western text: 1252); 0x6A is
// "Greek 437G" in one table, code page 737 in the others (737 is what the
// writers convert with). 0x68 (Kamenicky, 895) and 0x69 (Mazovia, 620) name
// DOS code pages that iconv does not carry.
constexpr std::array<LanguageDriver, 67> LANGUAGE_DRIVERS{{
    // Written on create: one per code page.
    {0x01, 437},    // U.S. MS-DOS
    {0x02, 850},    // International MS-DOS
    {0x03, 1252},   // Windows ANSI
    {0x64, 852},    // Eastern European MS-DOS
    {0x65, 866},    // Russian MS-DOS
    {0x66, 865},    // Nordic MS-DOS
    {0x67, 861},    // Icelandic MS-DOS
    {0x6A, 737},    // Greek MS-DOS
    {0x6B, 857},    // Turkish MS-DOS
    {0x6C, 863},    // French-Canadian MS-DOS
    {0xC8, 1250},   // Eastern European Windows
    {0xC9, 1251},   // Russian Windows
    {0xCA, 1254},   // Turkish Windows
    {0xCB, 1253},   // Greek Windows
    {0xCC, 1257},   // Baltic Windows
    {0x7D, 1255},   // Hebrew Windows
    {0x7E, 1256},   // Arabic Windows
    {0x7C, 874},    // Thai Windows
    {0x7B, 932},    // Japanese Windows (Shift-JIS)
    {0x7A, 936},    // Chinese (PRC, Singapore) Windows (GBK)
    {0x79, 949},    // Korean Windows (Wansung)
    {0x78, 950},    // Chinese (Hong Kong, Taiwan) Windows (Big5)
    {0x24, 860},    // Portuguese OEM
    {0x04, 10000},  // Standard Macintosh
    {0x96, 10007},  // Russian Macintosh
    {0x97, 10029},  // Eastern European Macintosh
    {0x98, 10006},  // Greek Macintosh
    {0x68, 895},    // Kamenicky (Czech) MS-DOS
    {0x69, 620},    // Mazovia (Polish) MS-DOS
    // Read only: the national OEM and ANSI drivers of the same code pages.
    {0x08, 865},    // Danish OEM
    {0x09, 437},    // Dutch OEM
    {0x0A, 850},    // Dutch OEM (secondary)
    {0x0B, 437},    // Finnish OEM
    {0x0D, 437},    // French OEM
    {0x0E, 850},    // French OEM (secondary)
    {0x0F, 437},    // German OEM
    {0x10, 850},    // German OEM (secondary)
    {0x11, 437},    // Italian OEM
    {0x12, 850},    // Italian OEM (secondary)
    {0x13, 932},    // Japanese Shift-JIS
    {0x14, 850},    // Spanish OEM (secondary)
    {0x15, 437},    // Swedish/Finnish OEM
    {0x16, 850},    // Swedish/Finnish OEM (secondary)
    {0x17, 865},    // Norwegian OEM
    {0x18, 437},    // Spanish OEM
    {0x19, 437},    // English OEM (Britain)
    {0x1A, 850},    // English OEM (Britain) (secondary)
    {0x1B, 437},    // English OEM (U.S.)
    {0x1C, 863},    // French OEM (Canada)
    {0x1D, 850},    // French OEM (secondary)
    {0x1F, 852},    // Czech OEM
    {0x22, 852},    // Hungarian OEM
    {0x23, 852},    // Polish OEM
    {0x25, 850},    // Portuguese OEM (secondary)
    {0x26, 866},    // Russian OEM
    {0x37, 850},    // English OEM (U.S.) (secondary)
    {0x40, 852},    // Romanian OEM
    {0x4D, 936},    // Chinese GBK (PRC)
    {0x4E, 949},    // Korean (ANSI/OEM)
    {0x4F, 950},    // Chinese Big5 (Taiwan)
    {0x50, 874},    // Thai (ANSI/OEM)
    {0x57, 1252},   // ANSI
    {0x58, 1252},   // Western European ANSI
    {0x59, 1252},   // Spanish ANSI
    {0x86, 737},    // Greek OEM
    {0x87, 852},    // Slovenian OEM
    {0x88, 857},    // Turkish OEM
}};

// Code pages known by number that iconv knows by another name.
struct NamedCodePage {
    int number;
    const char* name;  // iconv's name, and the name shown and written to .cpg
};

constexpr NamedCodePage NAMED_CODE_PAGES[] = {
    {10000, "MACINTOSH"},         {10006, "MAC-GREEK"},        {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"}, {20127, "ASCII"},            {20866, "KOI8-R"},
    {21866, "KOI8-U"},            {28591, "ISO-8859-1"},       {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},        {28594, "ISO-8859-4"},       {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},        {28597, "ISO-8859-7"},       {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},        {28603, "ISO-8859-13"},      {28605, "ISO-8859-15"},
};

constexpr int UTF8_CODE_PAGE = 65001;
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
// A .cpg file is one short line; anything longer names no code page.
constexpr size_t CPG_FILE_MAX = 256;

const iconv_t NO_CONVERSION = reinterpret_cast<iconv_t>(-1);

std::string
lower_letters_and_digits(std::string_view name)
{
    std::string lower;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ')
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The digits after `prefix` in `text` as a number, or -1.
int
number_after(const std::string& text, std::string_view prefix)
{
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size() || text.size() > prefix.size() + 2)
        return -1;
    for (size_t i = prefix.size(); i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return -1;
    return std::stoi(text.substr(prefix.size()));
}

std::string
display_name(int number)
{
    if (number == UTF8_CODE_PAGE)
        return "UTF-8";
    for (const NamedCodePage& page : NAMED_CODE_PAGES)
        if (page.number == number)
            return page.name;
    return std::to_string(number);
}

// The iconv names to try for a code-page number. glibc knows every DOS and
// Windows code page as CPnnn; other C libraries may know the DOS pages as
// IBMnnn only.
std::vector<std::string>
iconv_names(int number)
{
    for (const NamedCodePage& page : NAMED_CODE_PAGES)
        if (page.number == number)
            return {page.name};
    return {"CP" + std::to_string(number), "IBM" + std::to_string(number)};
}

bool
iconv_knows(const std::string& name)
{
    iconv_t to = iconv_open("UTF-8", name.c_str());
    if (to == NO_CONVERSION)
        return false;
    iconv_close(to);
    iconv_t from = iconv_open(name.c_str(), "UTF-8");
    if (from == NO_CONVERSION)
        return false;
    iconv_close(from);
    return true;
}

// What each byte 0x80..0xFF alone converts to under `name`; empty when a
// byte starts a longer sequence (a multibyte code page) or iconv fails.
std::vector<std::string>
high_half(const std::string& name)
{
    iconv_t descriptor = iconv_open("UTF-8", name.c_str());
    if (descriptor == NO_CONVERSION)
        return {};
    std::vector<std::string> result;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char in_byte = static_cast<char>(byte);
        char* in = &in_byte;
        size_t in_left = 1;
        char out_bytes[16];
        char* out = out_bytes;
        size_t out_left = sizeof out_bytes;
        iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
        size_t done = iconv(descriptor, &in, &in_left, &out, &out_left);
        if (done == static_cast<size_t>(-1) && errno == EINVAL) {
            iconv_close(descriptor);
            return {};
        }
        if (done != static_cast<size_t>(-1))
            iconv(descriptor, nullptr, nullptr, &out, &out_left);
        result.emplace_back(done == static_cast<size_t>(-1) ? std::string("?") : std::string(out_bytes, out));
    }
    iconv_close(descriptor);
    return result;
}

// The code page of the language-driver table that converts every byte as
// the single-byte code page `iconv_name` does, or 0: so that any of iconv's
// names for such a page finds its language-driver byte.
int
driver_code_page_like(const std::string& iconv_name)
{
    std::vector<std::string> wanted = high_half(iconv_name);
    if (wanted.empty())
        return 0;
    for (const LanguageDriver& entry : LANGUAGE_DRIVERS) {
        if (language_driver_of_code_page(entry.code_page) != entry.id)
            continue;  // each code page once
        for (const std::string& name : iconv_names(entry.code_page))
            if (iconv_knows(name)) {
                if (high_half(name) == wanted)
                    return entry.code_page;
                break;
            }
    }
    return 0;
}

}  // namespace

int
code_page_of_language_driver(uint8_t driver_byte)
{
    if (driver_byte == 0)
        return 0;
    for (const LanguageDriver& entry : LANGUAGE_DRIVERS)
        if (entry.id == driver_byte)
            return entry.code_page;
    return 0;
}

uint8_t
language_driver_of_code_page(int code_page)
{
    if (code_page <= 0)
        return 0;
    for (const LanguageDriver& entry : LANGUAGE_DRIVERS)
        if (entry.code_page == code_page)
            return entry.id;
    return 0;
}

int
parse_code_page(std::string_view name)
{
    std::string lower = lower_letters_and_digits(name);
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

std::optional<CodePage>
resolve_code_page(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // iconv reads suffixes such as "//TRANSLIT" in a name, which would change
    // text silently: only plain names are taken.
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':' &&
            c != ' ')
            return std::nullopt;
    std::string name(text);
    std::string lower = lower_letters_and_digits(name);
    if (lower == "raw" || lower == "none" || lower == "binary")
        return CodePage{"raw", 0, ""};
    if (lower == "utf8")
        return CodePage{"UTF-8", UTF8_CODE_PAGE, ""};

    // Numbers, and the .cpg form 8859N of ISO-8859-N.
    int number = parse_code_page(name);
    if (int part = number_after(lower, "8859"); part > 0)
        number = 28590 + part;
    if (number == UTF8_CODE_PAGE)
        return CodePage{"UTF-8", UTF8_CODE_PAGE, ""};
    if (number > 0) {
        for (const std::string& candidate : iconv_names(number))
            if (iconv_knows(candidate))
                return CodePage{display_name(number), number, candidate};
        return std::nullopt;
    }

    // Any other name iconv knows.
    if (!iconv_knows(name))
        return std::nullopt;
    if (int like = driver_code_page_like(name))
        return CodePage{display_name(like), like, name};
    int iso = number_after(lower, "iso8859");
    constexpr int LATIN_PARTS[] = {1, 2, 3, 4, 9, 10, 13, 14, 15, 16};  // latin1 .. latin10
    if (int latin = number_after(lower, "latin"); latin >= 1 && latin <= 10)
        iso = LATIN_PARTS[latin - 1];
    std::string shown;
    for (char c : name)
        shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (iso > 0)
        shown = "ISO-8859-" + std::to_string(iso);
    for (const NamedCodePage& page : NAMED_CODE_PAGES)
        if (lower_letters_and_digits(page.name) == lower_letters_and_digits(shown))
            return CodePage{page.name, page.number, name};
    return CodePage{shown, 0, name};
}

std::string
encoding_problem(std::string_view name)
{
    if (resolve_code_page(name))
        return {};
    return "\"" + std::string(name) + "\" names no code page that iconv knows";
}

std::optional<CodePage>
encoding_code_page(const std::string& encoding, bool new_table)
{
    if (encoding.empty())
        return std::nullopt;
    std::optional<CodePage> code_page = resolve_code_page(encoding);
    if (!code_page)
        fail("xdb", "--encoding " + encoding + ": names no code page that iconv knows", 2);
    if (new_table && code_page->name == "raw")
        fail("xdb", "--encoding " + encoding + ": a new table needs a code page to record (utf-8 stores UTF-8)",
             2);
    return code_page;
}

CodePage
assumed_code_page()
{
    std::vector<std::string> names = iconv_names(ASSUMED_CODE_PAGE);
    for (const std::string& name : names)
        if (iconv_knows(name))
            return CodePage{display_name(ASSUMED_CODE_PAGE), ASSUMED_CODE_PAGE, name};
    return CodePage{display_name(ASSUMED_CODE_PAGE), ASSUMED_CODE_PAGE, names.front()};
}

static bool convert(iconv_t descriptor, std::string_view input, std::string& output, const char* replacement,
                    uint64_t* skipped);

// True when the conversion leaves every byte 0..127 as it is, each alone and
// all of them in a row: a text of such bytes alone then needs no conversion.
// Not so in every code page (some put other signs at 0x5C and 0x7E).
static bool
ascii_unchanged(iconv_t descriptor)
{
    std::string all;
    for (int c = 0; c < 0x80; ++c)
        all += static_cast<char>(c);
    std::string output;
    if (!convert(descriptor, all, output, nullptr, nullptr) || output != all)
        return false;
    for (char c : all) {
        output.clear();
        if (!convert(descriptor, std::string_view(&c, 1), output, nullptr, nullptr) || output != std::string(1, c))
            return false;
    }
    return true;
}

static bool
all_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

Transcoder::Transcoder(int code_page) : code_page_(code_page > 0 ? code_page : 0)
{
    if (code_page <= 0 || code_page == UTF8_CODE_PAGE) {
        name_ = code_page_ == UTF8_CODE_PAGE ? "UTF-8" : "raw";
        utf8_ = true;
        return;
    }
    name_ = display_name(code_page);
    for (const std::string& name : iconv_names(code_page)) {
        open(name);
        if (convertible_)
            return;
    }
}

Transcoder::Transcoder(const CodePage& code_page) : code_page_(code_page.number), name_(code_page.name)
{
    if (code_page.iconv.empty())
        utf8_ = true;
    else
        open(code_page.iconv);
}

// Opens both conversions, or neither: then the code page cannot be
// converted and only its ASCII half is shown.
void
Transcoder::open(const std::string& iconv_name)
{
    iconv_t to = iconv_open("UTF-8", iconv_name.c_str());
    iconv_t from = iconv_open(iconv_name.c_str(), "UTF-8");
    convertible_ = to != NO_CONVERSION && from != NO_CONVERSION;
    if (convertible_) {
        to_utf8_ = to;
        from_utf8_ = from;
        ascii_same_ = ascii_unchanged(to) && ascii_unchanged(from);
        // Code pages with characters of two byte forms (932: the NEC and IBM
        // extensions; 950: a few duplicated ideographs): what they read is
        // written back to see whether the bytes come back.
        check_round_trip_ = code_page_ == 932 || code_page_ == 950;
        return;
    }
    if (to != NO_CONVERSION)
        iconv_close(to);
    if (from != NO_CONVERSION)
        iconv_close(from);
}

Transcoder::~Transcoder()
{
    if (!table_path_.empty() && two_forms_ > 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "xdb: %s: warning: %llu text%s of code page %s hold%s characters that the code page also writes "
                     "in other bytes; written back (by import), they would be stored in those\n",
                     table_path_.c_str(), static_cast<unsigned long long>(two_forms_), two_forms_ == 1 ? "" : "s",
                     name_.c_str(), two_forms_ == 1 ? "s" : "");
    }
    if (!table_path_.empty() && unconvertible_ > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "xdb: %s: warning: %llu byte%s of text could not be converted from code page %s%s and %s"
                     " shown as U+FFFD\n",
                     table_path_.c_str(), static_cast<unsigned long long>(unconvertible_),
                     unconvertible_ == 1 ? "" : "s", name_.c_str(),
                     convertible_ ? "" : " (this C library has no conversion for it)",
                     unconvertible_ == 1 ? "is" : "are");
    }
    if (to_utf8_)
        iconv_close(static_cast<iconv_t>(to_utf8_));
    if (from_utf8_)
        iconv_close(static_cast<iconv_t>(from_utf8_));
}

void
Transcoder::attach(const std::string& table_path, const std::string& origin)
{
    table_path_ = table_path;
    origin_ = origin;
}

// Runs one conversion over the whole input. On a byte sequence that cannot be
// converted, `replacement` is appended in its place, one input byte is
// skipped and counted in `skipped`; without a replacement the conversion
// fails.
static bool
convert(iconv_t descriptor, std::string_view input, std::string& output, const char* replacement,
        uint64_t* skipped)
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
        // A character that the conversion holds back (a base letter that a
        // combining mark could still join) comes out before the replacement.
        out = buffer;
        out_left = sizeof buffer;
        iconv(descriptor, nullptr, nullptr, &out, &out_left);
        output.append(buffer, static_cast<size_t>(out - buffer));
        output += replacement;
        ++*skipped;
        // Some conversions refuse what they held back only once every byte
        // is taken: no byte is left to skip then.
        if (in_left == 0)
            break;
        ++in;
        --in_left;
    }
    char* out = buffer;
    size_t out_left = sizeof buffer;
    iconv(descriptor, nullptr, nullptr, &out, &out_left);
    output.append(buffer, static_cast<size_t>(out - buffer));
    return true;
}

static size_t utf8_sequence(std::string_view text);

// `bytes` with every byte that is not part of a valid UTF-8 sequence (or,
// with `ascii_only`, every byte above 127) replaced by U+FFFD and counted.
static std::string
replace_invalid(std::string_view bytes, bool ascii_only, uint64_t* replaced)
{
    std::string output;
    output.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t length = ascii_only ? (static_cast<unsigned char>(bytes[0]) < 0x80 ? 1 : 0) : utf8_sequence(bytes);
        if (length == 0) {
            output += REPLACEMENT;
            if (replaced)
                ++*replaced;
            length = 1;
        } else {
            output.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return output;
}

std::string
Transcoder::to_utf8(std::string_view bytes) const
{
    if (utf8_ || !convertible_)
        return replace_invalid(bytes, !utf8_, &unconvertible_);
    if (ascii_same_ && all_ascii(bytes))
        return std::string(bytes);
    std::string output;
    uint64_t before = unconvertible_;
    convert(static_cast<iconv_t>(to_utf8_), bytes, output, REPLACEMENT, &unconvertible_);
    if (check_round_trip_ && unconvertible_ == before) {
        std::optional<std::string> back = from_utf8(output);
        if (!back || *back != bytes)
            ++two_forms_;
    }
    return output;
}

std::optional<std::string>
Transcoder::from_utf8(std::string_view text) const
{
    if (utf8_ || !convertible_) {
        uint64_t invalid = 0;
        (void)replace_invalid(text, !utf8_, &invalid);
        if (invalid > 0)
            return std::nullopt;
        return std::string(text);
    }
    if (ascii_same_ && all_ascii(text))
        return std::string(text);
    std::string output;
    if (!convert(static_cast<iconv_t>(from_utf8_), text, output, nullptr, nullptr))
        return std::nullopt;
    return output;
}

// The first line of a .cpg file, or nothing when the file cannot be read or
// is longer than such a file can be.
static std::optional<std::string>
read_cpg_line(const std::string& path)
{
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(CPG_FILE_MAX + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > CPG_FILE_MAX)
        return std::nullopt;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

std::unique_ptr<Transcoder>
table_transcoder(const std::string& table_path, uint8_t language_driver, const std::string& encoding,
                 int code_page)
{
    char driver_text[32];
    std::snprintf(driver_text, sizeof driver_text, "language driver 0x%02X", language_driver);
    std::string driver = driver_text;
    int driver_code_page = code_page_of_language_driver(language_driver);
    std::unique_ptr<Transcoder> transcoder;
    std::string origin;
    if (!encoding.empty()) {
        transcoder = std::make_unique<Transcoder>(*encoding_code_page(encoding));
        origin = "from --encoding; the " + driver +
                 (driver_code_page > 0 ? " names " + display_name(driver_code_page) : " names none");
    } else if (code_page >= 0) {
        transcoder = std::make_unique<Transcoder>(code_page);
        origin = "as this command reads text";
    } else if (driver_code_page > 0) {
        transcoder = std::make_unique<Transcoder>(driver_code_page);
        origin = driver;
        if (!transcoder->convertible())
            origin += "; this C library has no conversion for it: bytes above 127 are shown as U+FFFD";
    } else {
        // No byte that names a code page: a .cpg file beside the table may.
        std::string why = driver + (language_driver != 0 ? " names no code page that xdb knows" : "");
        std::optional<std::string> cpg = find_companion(table_path, ".cpg");
        if (cpg) {
            std::string file = path_utf8(utf8_path(*cpg).filename());
            std::optional<std::string> line = read_cpg_line(*cpg);
            std::optional<CodePage> named = line ? resolve_code_page(*line) : std::nullopt;
            if (named && named->name != "raw") {
                transcoder = std::make_unique<Transcoder>(*named);
                origin = "from " + file + "; " + why;
            } else {
                std::string named_text = line ? "\"" + sanitize_utf8(line->substr(0, 64)) + "\"" : "its text";
                std::fprintf(stderr, "xdb: %s: warning: %s names no code page that iconv knows; the file is not used\n",
                             cpg->c_str(), named_text.c_str());
                why += ", and " + file + " names none that iconv knows";
            }
        } else {
            why += " and no .cpg file";
        }
        if (!transcoder) {
            transcoder = std::make_unique<Transcoder>(assumed_code_page());
            origin = "assumed: " + why;
        }
    }
    transcoder->attach(table_path, origin);
    return transcoder;
}

void
record_code_page_file(const std::string& table_path, const std::optional<CodePage>& code_page)
{
    std::optional<std::string> old = find_companion(table_path, ".cpg");
    std::string cpg = base_name(table_path) + ".cpg";
    std::error_code error;
    if (old && !std::filesystem::remove(utf8_path(*old), error))
        fail(*old, "a .cpg file of the table that was replaced cannot be removed: " + error.message());
    if (!code_page || code_page->name == "raw" || language_driver_of_code_page(code_page->number) != 0)
        return;
    std::fprintf(stderr,
                 "xdb: %s: warning: no language-driver byte names code page %s; the byte stays 0 and %s names "
                 "the code page\n",
                 table_path.c_str(), code_page->name.c_str(), cpg.c_str());
    std::ofstream out(utf8_path(cpg), std::ios::binary | std::ios::trunc);
    out << code_page->name;
    out.close();
    if (!out)
        fail(cpg, "could not write the code page's name");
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
    return replace_invalid(bytes, false, nullptr);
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
