// The --where language's tokens and its parser.
#include "where_syntax.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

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

// Splits the text into tokens. A character that starts no token, or a text
// without its closing quote, ends the list with a Bad token there.
std::vector<Token>
tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (true) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        Token token;
        token.at = i;
        if (i == text.size()) {
            tokens.push_back(token);
            return tokens;
        }
        char c = text[i];
        size_t start = i;
        if (name_start(c)) {
            while (i < text.size() && name_char(text[i]))
                ++i;
            token.text = std::string(text.substr(start, i - start));
            std::string word = upper_ascii(token.text);
            token.kind = word == "AND" ? Tok::And : word == "OR" ? Tok::Or : word == "NOT" ? Tok::Not : Tok::Name;
            if (word == "TRUE" || word == "FALSE") {
                token.kind = Tok::Logical;
                token.value = word == "TRUE" ? "T" : "F";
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
                tokens.push_back(token);
                return tokens;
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
            std::string word = upper_ascii(token.text);
            if (word == ".AND.")
                token.kind = Tok::And;
            else if (word == ".OR.")
                token.kind = Tok::Or;
            else if (word == ".NOT.")
                token.kind = Tok::Not;
            else if (word == ".T." || word == ".Y." || word == ".F." || word == ".N.") {
                token.kind = Tok::Logical;
                token.value = word == ".T." || word == ".Y." ? "T" : "F";
            } else {
                token.kind = Tok::Bad;
                tokens.push_back(token);
                return tokens;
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
                tokens.push_back(token);
                return tokens;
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
                tokens.push_back(token);
                return tokens;
            }
        } else {
            // One character, whole when it is a UTF-8 sequence.
            ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 &&
                   (static_cast<unsigned char>(c) & 0x80))
                ++i;
            token.kind = Tok::Bad;
            token.text = std::string(text.substr(start, i - start));
            tokens.push_back(token);
            return tokens;
        }
        tokens.push_back(token);
    }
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
    Parser(std::string_view text, const std::vector<Token>& tokens, std::vector<Node>& nodes)
        : text_(text), tokens_(tokens), nodes_(nodes)
    {
    }

    size_t parse()
    {
        size_t root = condition(0);
        if (peek().kind != Tok::End)
            expected("AND, OR or the end of the condition");
        return root;
    }

private:
    const Token& peek() const { return tokens_[at_]; }
    const Token& take()
    {
        const Token& token = tokens_[at_];
        if (token.kind != Tok::End && token.kind != Tok::Bad)
            ++at_;
        return token;
    }
    bool next_is_open() const
    {
        return at_ + 1 < tokens_.size() && tokens_[at_ + 1].kind == Tok::Open;
    }

    [[noreturn]] void expected(const std::string& what) const
    {
        const Token& token = peek();
        std::string found = token.kind == Tok::End ? "the end" : token.kind == Tok::Bad && token.text.rfind("a text", 0) == 0 ? token.text : "\"" + token.text + "\"";
        throw ParseError{token.at, "expected " + what + ", found " + found};
    }

    // `at`: the token that opens the level.
    static void deeper(int depth, size_t at)
    {
        if (depth > WHERE_MAX_NESTING)
            throw ParseError{at, "nesting deeper than " + std::to_string(WHERE_MAX_NESTING) + " levels"};
    }

    size_t add(Node node)
    {
        nodes_.push_back(std::move(node));
        return nodes_.size() - 1;
    }

    size_t condition(int depth)
    {
        size_t left = conjunction(depth);
        if (peek().kind != Tok::Or)
            return left;
        Node node;
        node.kind = NodeKind::Or;
        node.children.push_back(left);
        while (peek().kind == Tok::Or) {
            take();
            node.children.push_back(conjunction(depth));
        }
        return add(std::move(node));
    }

    size_t conjunction(int depth)
    {
        size_t left = negation(depth);
        if (peek().kind != Tok::And)
            return left;
        Node node;
        node.kind = NodeKind::And;
        node.children.push_back(left);
        while (peek().kind == Tok::And) {
            take();
            node.children.push_back(negation(depth));
        }
        return add(std::move(node));
    }

    size_t negation(int depth)
    {
        if (peek().kind != Tok::Not)
            return primary(depth);
        deeper(depth + 1, take().at);
        Node node;
        node.kind = NodeKind::Not;
        node.children.push_back(negation(depth + 1));
        return add(std::move(node));
    }

    void close(const Token& open)
    {
        if (peek().kind != Tok::Close)
            expected(") to close the ( at " + std::to_string(position(text_, open.at)));
        take();
    }

    size_t primary(int depth)
    {
        const Token& token = peek();
        if (token.kind == Tok::Open) {
            take();
            deeper(depth + 1, token.at);
            size_t inner = condition(depth + 1);
            close(token);
            return inner;
        }
        if (token.kind != Tok::Name)
            expected("a field, NOT, DELETED(), EMPTY( or (");
        std::string word = upper_ascii(token.text);
        if (word == "DELETED" && next_is_open()) {
            take();
            const Token& open = take();
            close(open);
            Node node;
            node.kind = NodeKind::Deleted;
            return add(std::move(node));
        }
        if (word == "EMPTY" && next_is_open()) {
            take();
            const Token& open = take();
            deeper(depth + 1, token.at);
            Node node;
            node.kind = NodeKind::Empty;
            node.term = term(depth + 1);
            close(open);
            return add(std::move(node));
        }
        Node node;
        node.kind = NodeKind::Compare;
        node.term = term(depth);
        const Token& op = peek();
        if (op.kind != Tok::Op)
            expected("+ or a comparison (= <> < <= > >=)");
        take();
        node.op = op.value == "=" ? Op::Eq : op.value == "<>" ? Op::Ne : op.value == "<" ? Op::Lt
                 : op.value == "<=" ? Op::Le : op.value == ">" ? Op::Gt : Op::Ge;
        const Token& value = peek();
        if (value.kind != Tok::Number && value.kind != Tok::Date && value.kind != Tok::Text &&
            value.kind != Tok::Logical)
            expected("a value: a number, a date (YYYY-MM-DD), a text in quotes, .T. or .F.");
        node.literal = take();
        return add(std::move(node));
    }

    Term term(int depth)
    {
        Term result;
        result.at = peek().at;
        while (true) {
            item(depth, result);
            if (peek().kind != Tok::Plus)
                return result;
            take();
            result.key += "+";
        }
    }

    void item(int depth, Term& into)
    {
        const Token& token = peek();
        if (token.kind != Tok::Name)
            expected("a field name");
        take();
        if (upper_ascii(token.text) == "UPPER" && peek().kind == Tok::Open) {
            const Token& open = take();
            deeper(depth + 1, token.at);
            Term inner = term(depth + 1);
            close(open);
            for (Item& part : inner.items) {
                part.upper = true;
                into.items.push_back(part);
            }
            into.key += "UPPER(" + inner.key + ")";
            return;
        }
        into.items.push_back(Item{token.text, token.at, false, -1});
        into.key += upper_ascii(token.text);
    }

    std::string_view text_;
    const std::vector<Token>& tokens_;
    std::vector<Node>& nodes_;
    size_t at_ = 0;
};

}  // namespace

size_t
parse_where(std::string_view text, std::vector<Node>& nodes)
{
    std::vector<Token> tokens = tokenize(text);
    Parser parser(text, tokens, nodes);
    return parser.parse();
}

}  // namespace xdbtool::where_syntax
