// CSV as RFC 4180 describes it: records end with CRLF (LF alone is taken
// too), fields are separated by commas, and a field in double quotes may hold
// commas, line breaks and doubled quotes.
#include "tool.h"

namespace xdbtool {

int
CsvReader::get()
{
    int c;
    if (pending_ != -2) {
        c = pending_;
        pending_ = -2;
    } else {
        c = std::fgetc(in_);
    }
    if (c == '\n')
        ++line_;
    return c;
}

bool
CsvReader::next(std::vector<std::string>& fields)
{
    fields.clear();
    error_.clear();
    int c = get();
    if (c == EOF)
        return false;
    record_line_ = line_ - (c == '\n' ? 1 : 0);
    std::string field;
    for (;;) {
        if (c == '"' && field.empty()) {
            // A quoted field runs to the quote that is not doubled.
            for (;;) {
                c = get();
                if (c == EOF) {
                    error_ = "a quoted field is not closed";
                    return false;
                }
                if (c == '"') {
                    c = get();
                    if (c != '"')
                        break;
                }
                field += static_cast<char>(c);
            }
            if (c == '\r') {
                int following = get();
                if (following != '\n') {
                    error_ = "a carriage return without a line feed follows a quoted field";
                    return false;
                }
                c = '\n';
            }
            if (c != ',' && c != '\n' && c != EOF) {
                error_ = "characters follow the closing quote of a field";
                return false;
            }
        } else {
            while (c != ',' && c != '\n' && c != EOF) {
                if (c == '\r') {
                    int following = get();
                    if (following == '\n') {
                        c = '\n';
                        break;
                    }
                    pending_ = following;
                } else if (c == '"') {
                    error_ = "a quote inside an unquoted field";
                    return false;
                }
                field += static_cast<char>(c);
                c = get();
            }
        }
        fields.push_back(std::move(field));
        field.clear();
        if (c != ',')
            return true;
        c = get();
    }
}

std::string
csv_field(std::string_view text)
{
    return csv_field(text, ',', false);
}

std::string
csv_field(std::string_view text, char delimiter, bool quote_all)
{
    const char special[] = {delimiter, '"', '\r', '\n', '\0'};
    if (!quote_all && text.find_first_of(special) == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace xdbtool
