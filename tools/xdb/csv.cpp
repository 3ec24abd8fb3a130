// CSV as RFC 4180 describes it: records end with CRLF (LF alone is taken
// too), fields are separated by commas, and a field in double quotes may hold
// commas, line breaks and doubled quotes.
#include "tool.h"

namespace xdbtool {

int
CsvReader::refill()
{
    if (at_end_)
        return EOF;
    if (buffer_.empty())
        buffer_.resize(BUFFER_SIZE);
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), in_);
    position_ = 0;
    if (end_ == 0) {
        at_end_ = true;
        return EOF;
    }
    return static_cast<unsigned char>(buffer_[position_++]);
}

inline int
CsvReader::get()
{
    int c;
    if (pending_ != -2) {
        c = pending_;
        pending_ = -2;
    } else if (position_ < end_) {
        c = static_cast<unsigned char>(buffer_[position_++]);
    } else {
        c = refill();
    }
    if (c == '\n')
        ++line_;
    return c;
}

// The bytes that end or break a run of plain characters in an unquoted field.
static inline bool
special(char c)
{
    return c == ',' || c == '\n' || c == '\r' || c == '"';
}

bool
CsvReader::next(std::vector<std::string>& fields)
{
    // The strings of the previous record are reused: their room stays.
    size_t count = 0;
    auto next_field = [&]() -> std::string& {
        if (count == fields.size())
            fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        return field;
    };
    error_.clear();
    int c = get();
    if (c == EOF) {
        fields.clear();
        return false;
    }
    record_line_ = line_ - (c == '\n' ? 1 : 0);
    for (;;) {
        std::string& field = next_field();
        if (c == '"') {
            // A quoted field runs to the quote that is not doubled.
            for (;;) {
                c = get();
                if (c == EOF) {
                    error_ = "a quoted field is not closed";
                    fields.clear();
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
                    fields.clear();
                    return false;
                }
                c = '\n';
            }
            if (c != ',' && c != '\n' && c != EOF) {
                error_ = "characters follow the closing quote of a field";
                fields.clear();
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
                    fields.clear();
                    return false;
                }
                field += static_cast<char>(c);
                // The plain characters that follow in the buffer, at once.
                if (pending_ == -2) {
                    size_t start = position_;
                    while (position_ < end_ && !special(buffer_[position_]))
                        ++position_;
                    field.append(buffer_.data() + start, position_ - start);
                }
                c = get();
            }
        }
        if (c != ',') {
            fields.resize(count);
            return true;
        }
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
