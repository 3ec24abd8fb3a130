// Code-page target: the input is taken as the bytes of a table's text in
// every code page that a language-driver byte names (and raw and UTF-8),
// and as UTF-8 text written back into each. The text read must always be
// valid UTF-8; where no byte was unconvertible, writing it back must give
// the bytes read (in code pages 932 and 950, where a character may have
// two byte forms: bytes that read as the same text); text written
// into a code page must read back without an unconvertible byte.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tool.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool
valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        uint32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < length; ++k) {
            unsigned char follow = static_cast<unsigned char>(text[i + k]);
            if ((follow & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (follow & 0x3F);
        }
        static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < LEAST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// One transcoder for each code page, made once.
const std::vector<std::unique_ptr<xdbtool::Transcoder>>&
transcoders()
{
    static std::vector<std::unique_ptr<xdbtool::Transcoder>> all;
    if (all.empty()) {
        std::set<int> pages = {0, 65001};
        for (int byte = 0; byte < 256; ++byte)
            if (int page = xdbtool::code_page_of_language_driver(static_cast<uint8_t>(byte)))
                pages.insert(page);
        for (int page : pages)
            all.push_back(std::make_unique<xdbtool::Transcoder>(page));
    }
    return all;
}

bool
several_forms(int code_page)
{
    return code_page == 932 || code_page == 950;
}

[[noreturn]] void
fail_in(const xdbtool::Transcoder& transcoder, const char* what)
{
    std::fprintf(stderr, "code page %s\n", transcoder.name().c_str());
    fuzz::fail("codepage", what);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = xdbtool::sanitize_utf8(bytes);
    if (!valid_utf8(text))
        fuzz::fail("codepage", "sanitized text is no valid UTF-8");
    for (const std::unique_ptr<xdbtool::Transcoder>& transcoder : transcoders()) {
        uint64_t before = transcoder->unconvertible();
        std::string read = transcoder->to_utf8(bytes);
        if (!valid_utf8(read))
            fail_in(*transcoder, "text read is no valid UTF-8");
        if (transcoder->unconvertible() == before) {
            std::optional<std::string> back = transcoder->from_utf8(read);
            if (!back)
                fail_in(*transcoder, "text read cannot be written back");
            // Code pages 932 and 950 give some characters two byte forms
            // (932: the NEC and IBM extensions), and only one comes back;
            // there the text must come back instead.
            if (*back != bytes && !(several_forms(transcoder->code_page()) && transcoder->to_utf8(*back) == read))
                fail_in(*transcoder, "text read writes back other bytes");
        }
        std::optional<std::string> stored = transcoder->from_utf8(text);
        if (stored) {
            before = transcoder->unconvertible();
            std::string again = transcoder->to_utf8(*stored);
            if (transcoder->unconvertible() != before)
                fail_in(*transcoder, "text written reads back with unconvertible bytes");
            if (!valid_utf8(again))
                fail_in(*transcoder, "text written reads back as no valid UTF-8");
        }
        if (transcoder->from_utf8(bytes) && !valid_utf8(bytes))
            fail_in(*transcoder, "bytes that are no UTF-8 were taken as UTF-8 text");
    }
    return 0;
}
