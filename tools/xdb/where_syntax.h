// The --where language's syntax: its tokens and the parsed condition, a
// tree of nodes in one vector (children by index), as the parser makes it
// and the record source binds and evaluates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xdbtool::where_syntax {

enum class Tok { Name, Number, Date, Text, Logical, Op, Open, Close, Plus, And, Or, Not, End, Bad };

struct Token {
    Tok kind = Tok::End;
    size_t at = 0;      // 0-based offset of its first character
    std::string text;   // as written
    std::string value;  // Text: the characters between the quotes; Logical: "T" or "F"; Op: canonical
};

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

// A field of a term; `upper` when it stands inside UPPER( ).
struct Item {
    std::string name;
    size_t at = 0;
    bool upper = false;
    int field = -1;  // position in the table, once bound
};

struct Term {
    std::vector<Item> items;
    std::string key;  // as a tag keeps its expression: upper case, no blanks
    size_t at = 0;
    char type = 'C';  // once bound: C for texts and joins, else the field's type
};

enum class NodeKind { Or, And, Not, Deleted, Empty, Compare };

struct Node {
    NodeKind kind = NodeKind::Compare;
    std::vector<size_t> children;
    Term term;
    Op op = Op::Eq;
    Token literal;
    // The literal, once bound to the term's type.
    std::string bytes;    // texts, in the table's code page
    double number = 0;
    int32_t date = 0;     // year * 10000 + month * 100 + day
    bool logical = false;
};

struct ParseError {
    size_t at;  // byte offset
    std::string message;
};

// Upper case of the ASCII letters; other bytes as they are.
std::string upper_ascii(std::string_view text);

// The 1-based position of the character at byte offset `at` of a UTF-8
// text, as a terminal shows it.
size_t position(std::string_view text, size_t at);

// Parses the text into `nodes` and sets `root`; false, with `error` at the
// first fault, when the text does not parse.
[[nodiscard]] bool parse_where(std::string_view text, std::vector<Node>& nodes, size_t& root, ParseError& error);

}  // namespace xdbtool::where_syntax
