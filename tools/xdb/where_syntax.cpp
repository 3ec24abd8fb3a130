// The --where language's tokens and its parser.
#include "where_syntax.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "where.h"

namespace xdbtool::where_syntax {

std::string
upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// ---- Tokens -------------------------------------------------------------------




bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool
name_start(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool
name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether `text` is `word` (written in upper case) in any case: the test of
// upper_ascii(text) == word without making the upper-case copy.
bool
same_word(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i]))
            return false;
    return true;
}

// Appends upper_ascii(text) to `out`.
void
append_upper(std::string& out, std::string_view text)
{
    for (char c : text)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Reads the next token of the text, from byte `i` on, into `token` (a fresh
// one) and moves `i` past it. False when the token ends the list: the End
// at the end of the text, or a Bad token at a character that starts no
// token or a text without its closing quote. Every token but the End takes
// at least one byte, so a text of n bytes has at most n + 1 tokens.
bool
read_token(std::string_view text, size_t& i, Token& token)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    token.at = i;
    if (i == text.size())
        return false;
    char c = text[i];
    size_t start = i;
    if (name_start(c)) {
        while (i < text.size() && name_char(text[i]))
            ++i;
        token.text = std::string(text.substr(start, i - start));
        const std::string& word = token.text;
        token.kind = same_word(word, "AND") ? Tok::And
                     : same_word(word, "OR") ? Tok::Or
                     : same_word(word, "NOT") ? Tok::Not
                                              : Tok::Name;
        if (same_word(word, "TRUE") || same_word(word, "FALSE")) {
            token.kind = Tok::Logical;
            token.value = same_word(word, "TRUE") ? "T" : "F";
        }
    } else if (is_digit(c) || ((c == '-' || c == '+' || c == '.') && i + 1 < text.size() &&
                               (is_digit(text[i + 1]) || (text[i + 1] == '.' && c != '.' && i + 2 < text.size() &&
                                                           is_digit(text[i + 2]))))) {
        // A number: [sign] digits [. digits], or a date: dddd-dd-dd.
        if (c == '-' || c == '+')
            ++i;
        size_t digits_start = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        if (c != '-' && c != '+' && i - digits_start == 4 && i + 5 < text.size() && text[i] == '-' &&
            is_digit(text[i + 1]) && is_digit(text[i + 2]) && text[i + 3] == '-' && is_digit(text[i + 4]) &&
            is_digit(text[i + 5]) && (i + 6 == text.size() || !name_char(text[i + 6]))) {
            i += 6;
            token.kind = Tok::Date;
        } else {
            // A point before a letter begins .AND. and its kind.
            if (i < text.size() && text[i] == '.' &&
                !(i + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 1])))) {
                ++i;
                while (i < text.size() && is_digit(text[i]))
                    ++i;
            }
            token.kind = Tok::Number;
        }
        token.text = std::string(text.substr(start, i - start));
        if (i < text.size() && (name_char(text[i]) || (text[i] == '.' && !(i + 1 < text.size() &&
                                                                          std::isalpha(static_cast<unsigned char>(text[i + 1])))))) {
            // 12ab, 1.2.3: no number
            while (i < text.size() && (name_char(text[i]) || text[i] == '.'))
                ++i;
            token.kind = Tok::Bad;
            token.text = std::string(text.substr(start, i - start));
            return false;
        }
    } else if (c == '.') {
        // .AND. .OR. .NOT. .T. .F. .Y. .N.
        ++i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
        bool closed = i < text.size() && text[i] == '.';
        if (closed)
            ++i;
        token.text = std::string(text.substr(start, i - start));
        const std::string& word = token.text;
        if (same_word(word, ".AND."))
            token.kind = Tok::And;
        else if (same_word(word, ".OR."))
            token.kind = Tok::Or;
        else if (same_word(word, ".NOT."))
            token.kind = Tok::Not;
        else if (same_word(word, ".T.") || same_word(word, ".Y.") || same_word(word, ".F.") ||
                 same_word(word, ".N.")) {
            token.kind = Tok::Logical;
            token.value = same_word(word, ".T.") || same_word(word, ".Y.") ? "T" : "F";
        } else {
            token.kind = Tok::Bad;
            return false;
        }
    } else if (c == '\'' || c == '"') {
        // A text; the quote doubled stands for itself.
        ++i;
        bool closed = false;
        while (i < text.size()) {
            if (text[i] == c) {
                if (i + 1 < text.size() && text[i + 1] == c) {
                    token.value += c;
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            token.value += text[i++];
        }
        token.text = std::string(text.substr(start, i - start));
        token.kind = closed ? Tok::Text : Tok::Bad;
        if (!closed) {
            token.text = "a text without its closing " + std::string(1, c);
            return false;
        }
    } else if (c == '(' || c == ')' || c == '+') {
        ++i;
        token.kind = c == '(' ? Tok::Open : c == ')' ? Tok::Close : Tok::Plus;
        token.text = std::string(1, c);
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        ++i;
        char next = i < text.size() ? text[i] : '\0';
        if ((c == '<' && (next == '=' || next == '>')) || (c == '>' && next == '=') || (c == '=' && next == '=') ||
            (c == '!' && next == '='))
            ++i;
        token.text = std::string(text.substr(start, i - start));
        token.kind = token.text == "!" ? Tok::Bad : Tok::Op;
        token.value = token.text == "==" ? "=" : token.text == "!=" ? "<>" : token.text;
        if (token.kind == Tok::Bad) {
            return false;
        }
    } else {
        // One character, whole when it is a UTF-8 sequence.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(c) & 0x80))
            ++i;
        token.kind = Tok::Bad;
        token.text = std::string(text.substr(start, i - start));
        return false;
    }
    return true;
}

}  // namespace

size_t
position(std::string_view text, size_t at)
{
    size_t characters = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++characters;
    return characters;
}

// ---- The parser ---------------------------------------------------------------------

namespace {

class Parser {
public:
    // `tokens` is empty, with room for every token the text can hold: the
    // tokens are read as the parser reaches them, and never move, so that
    // a reference to one stays good while the parse goes on.
    Parser(std::string_view text, std::vector<Token>& tokens, std::vector<Node>& nodes)
        : text_(text), tokens_(tokens), nodes_(nodes)
    {
    }

    // The root, or false with error() set at the first fault. Each step
    // returns as soon as a step below it has failed, so nothing past the
    // first fault is parsed.
    bool parse(size_t& root)
    {
        root = condition(0);
        if (!failed_ && peek().kind != Tok::End)
            expected("AND, OR or the end of the condition");
        return !failed_;
    }

    ParseError& error() { return error_; }

private:
    // Reads tokens until token `n` is there or the list has ended.
    void reach(size_t n)
    {
        while (tokens_.size() <= n && !ended_) {
            tokens_.emplace_back();
            ended_ = !read_token(text_, read_at_, tokens_.back());
        }
    }
    // The parser never steps past the End or a Bad token, so the token at
    // `at_` is always there once reached.
    const Token& peek()
    {
        reach(at_);
        return tokens_[at_];
    }
    const Token& take()
    {
        const Token& token = peek();
        if (token.kind != Tok::End && token.kind != Tok::Bad)
            ++at_;
        return token;
    }
    bool next_is_open()
    {
        reach(at_ + 1);
        return at_ + 1 < tokens_.size() && tokens_[at_ + 1].kind == Tok::Open;
    }

    void fault(size_t at, std::string message)
    {
        if (failed_)
            return;
        failed_ = true;
        error_.at = at;
        error_.message = std::move(message);
    }

    void expected(std::string_view what)
    {
        if (failed_)
            return;
        const Token& token = peek();
        std::string message;
        message.reserve(what.size() + token.text.size() + 24);
        message += "expected ";
        message += what;
        message += ", found ";
        if (token.kind == Tok::End) {
            message += "the end";
        } else if (token.kind == Tok::Bad && token.text.rfind("a text", 0) == 0) {
            message += token.text;
        } else {
            message += '"';
            message += token.text;
            message += '"';
        }
        fault(token.at, std::move(message));
    }

    // `at`: the token that opens the level. False when it is too deep.
    bool deeper(int depth, size_t at)
    {
        if (depth > WHERE_MAX_NESTING) {
            fault(at, "nesting deeper than " + std::to_string(WHERE_MAX_NESTING) + " levels");
            return false;
        }
        return true;
    }

    size_t add(Node node)
    {
        nodes_.push_back(std::move(node));
        return nodes_.size() - 1;
    }

    size_t condition(int depth)
    {
        size_t left = conjunction(depth);
        if (failed_ || peek().kind != Tok::Or)
            return left;
        Node node;
        node.kind = NodeKind::Or;
        node.children.reserve(2);
        node.children.push_back(left);
        while (peek().kind == Tok::Or) {
            take();
            node.children.push_back(conjunction(depth));
            if (failed_)
                return 0;
        }
        return add(std::move(node));
    }

    size_t conjunction(int depth)
    {
        size_t left = negation(depth);
        if (failed_ || peek().kind != Tok::And)
            return left;
        Node node;
        node.kind = NodeKind::And;
        node.children.reserve(2);
        node.children.push_back(left);
        while (peek().kind == Tok::And) {
            take();
            node.children.push_back(negation(depth));
            if (failed_)
                return 0;
        }
        return add(std::move(node));
    }

    size_t negation(int depth)
    {
        if (peek().kind != Tok::Not)
            return primary(depth);
        if (!deeper(depth + 1, take().at))
            return 0;
        Node node;
        node.kind = NodeKind::Not;
        node.children.push_back(negation(depth + 1));
        if (failed_)
            return 0;
        return add(std::move(node));
    }

    // False when the next token is not the ) of `open`.
    bool close(const Token& open)
    {
        if (peek().kind != Tok::Close) {
            expected(") to close the ( at " + std::to_string(position(text_, open.at)));
            return false;
        }
        take();
        return true;
    }

    size_t primary(int depth)
    {
        const Token& token = peek();
        if (token.kind == Tok::Open) {
            take();
            if (!deeper(depth + 1, token.at))
                return 0;
            size_t inner = condition(depth + 1);
            if (failed_ || !close(token))
                return 0;
            return inner;
        }
        if (token.kind != Tok::Name) {
            expected("a field, NOT, DELETED(), EMPTY( or (");
            return 0;
        }
        if (next_is_open() && same_word(token.text, "DELETED")) {
            take();
            const Token& open = take();
            if (!close(open))
                return 0;
            Node node;
            node.kind = NodeKind::Deleted;
            return add(std::move(node));
        }
        if (next_is_open() && same_word(token.text, "EMPTY")) {
            take();
            const Token& open = take();
            if (!deeper(depth + 1, token.at))
                return 0;
            Node node;
            node.kind = NodeKind::Empty;
            term(depth + 1, node.term);
            if (failed_ || !close(open))
                return 0;
            return add(std::move(node));
        }
        Node node;
        node.kind = NodeKind::Compare;
        term(depth, node.term);
        if (failed_)
            return 0;
        const Token& op = peek();
        if (op.kind != Tok::Op) {
            expected("+ or a comparison (= <> < <= > >=)");
            return 0;
        }
        take();
        node.op = op.value == "=" ? Op::Eq : op.value == "<>" ? Op::Ne : op.value == "<" ? Op::Lt
                 : op.value == "<=" ? Op::Le : op.value == ">" ? Op::Gt : Op::Ge;
        const Token& value = peek();
        if (value.kind != Tok::Number && value.kind != Tok::Date && value.kind != Tok::Text &&
            value.kind != Tok::Logical) {
            expected("a value: a number, a date (YYYY-MM-DD), a text in quotes, .T. or .F.");
            return 0;
        }
        node.literal = take();
        return add(std::move(node));
    }

    void term(int depth, Term& result)
    {
        result.at = peek().at;
        while (true) {
            item(depth, result);
            if (failed_ || peek().kind != Tok::Plus)
                return;
            take();
            result.key += "+";
        }
    }

    void item(int depth, Term& into)
    {
        const Token& token = peek();
        if (token.kind != Tok::Name) {
            expected("a field name");
            return;
        }
        take();
        if (peek().kind == Tok::Open && same_word(token.text, "UPPER")) {
            const Token& open = take();
            if (!deeper(depth + 1, token.at))
                return;
            Term inner;
            term(depth + 1, inner);
            if (failed_ || !close(open))
                return;
            for (Item& part : inner.items) {
                part.upper = true;
                into.items.push_back(std::move(part));
            }
            into.key += "UPPER(";
            into.key += inner.key;
            into.key += ")";
            return;
        }
        into.items.push_back(Item{token.text, token.at, false, -1});
        append_upper(into.key, token.text);
    }

    std::string_view text_;
    std::vector<Token>& tokens_;
    std::vector<Node>& nodes_;
    size_t at_ = 0;       // the token the parser stands at
    size_t read_at_ = 0;  // the byte where the next token to read begins
    bool ended_ = false;  // the End or a Bad token has been read
    bool failed_ = false;
    ParseError error_{};
};

}  // namespace

bool
parse_where(std::string_view text, std::vector<Node>& nodes, size_t& root, ParseError& error)
{
    // The room for the tokens of the texts parsed on this thread, kept for
    // the next text so that it is not taken again each time; a text of n
    // bytes has at most n + 1 tokens (see read_token). The tokens themselves
    // go when the parse ends: the nodes keep copies of what they need.
    thread_local std::vector<Token> tokens;
    if (tokens.capacity() < text.size() + 1)
        tokens.reserve(text.size() + 1);
    Parser parser(text, tokens, nodes);
    bool parsed = parser.parse(root);
    if (!parsed)
        error = std::move(parser.error());
    tokens.clear();
    return parsed;
}

}  // namespace xdbtool::where_syntax
