// Reads a test script whose modules are all binary (what the reference interpreter writes with `-d X.wast -o
// X.bin.wast`) into the command list that wast2json writes, so that one runner serves both.
#include "script.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace spectest {

namespace {

// Works in two passes: Parser turns the script text into a tree of Node values, then Converter
// walks the top-level nodes in order, building one JSON command from each and writing module bytes
// to numbered files as it meets them. The tree is complete before conversion starts, so a syntax
// error leaves no module files behind. Errors travel as exceptions that carry a line number where
// one is known, and read_binary_script turns them into its error result. The order of nodes
// matters, since it fixes both the file numbers and which module later commands refer to.
struct Node {
    bool list = false;
    // Kept apart from `text` because a quoted "module" must not pass for the keyword, and because
    // an empty string is still a string.
    bool string = false;
    std::string text;  // an atom, or a string's bytes
    // A vector of the type being defined, which the standard allows since C++17. Empty for atoms
    // and strings.
    std::vector<Node> items;
    int line = 0;

    bool is_atom(const char* s) const { return !list && !string && text == s; }
    bool is_name() const { return !list && !string && !text.empty() && text[0] == '$'; }
    // Gives the leading keyword of a list, and an empty text for atoms, strings, empty lists and
    // lists that begin with something else. Callers can thus compare without checking the shape
    // first. The static keeps the returned reference valid in the empty case; otherwise it points
    // into this node.
    const std::string& head() const {
        static const std::string none;
        return list && !items.empty() && !items[0].list && !items[0].string ? items[0].text : none;
    }
};

// Being noreturn, it can end a function that must give a value, as in Converter::command.
[[noreturn]] void bad(int line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    std::vector<Node> all() {
        std::vector<Node> out;
        // Skipping comes before the bounds test, so trailing blanks or comments end the loop
        // instead of reaching node(), which reads a character without checking for the end.
        for (skip(); i_ < s_.size(); skip()) out.push_back(node());
        return out;
    }

private:
    // Held by reference: the text must outlive the parser.
    const std::string& s_;
    size_t i_ = 0;
    int line_ = 1;

    void skip() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                // The cast above is needed because isspace is undefined for negative char values,
                // which bytes from 0x80 up can be.
                ++i_;
            } else if (s_.compare(i_, 2, ";;") == 0) {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (s_.compare(i_, 2, "(;") == 0) {
                // Block comments nest, so the depth is counted: "(; a (; b ;) c ;)" goes 1, 2, 1,
                // 0 and ends at the last mark.
                int depth = 0;
                do {
                    if (i_ + 1 >= s_.size()) bad(line_, "unclosed comment");
                    if (s_.compare(i_, 2, "(;") == 0) {
                        ++depth;
                        // Both characters are consumed at once, so the semicolon of "(;)" is not
                        // used again as the start of a closing mark.
                        i_ += 2;
                    } else if (s_.compare(i_, 2, ";)") == 0) {
                        --depth;
                        i_ += 2;
                    } else {
                        if (s_[i_] == '\n') ++line_;
                        ++i_;
                    }
                } while (depth > 0);
            } else {
                return;
            }
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads one atom, string or list, calling itself for list items. The caller must have skipped
    // blanks and made sure that a character is left.
    Node node() {
        Node n;
        // Taken before the contents are read, so a list spanning several lines reports the line of
        // its opening parenthesis.
        n.line = line_;
        char c = s_[i_];
        if (c == '(') {
            n.list = true;
            ++i_;
            for (skip(); i_ < s_.size() && s_[i_] != ')'; skip()) n.items.push_back(node());
            if (i_ >= s_.size()) bad(n.line, "unclosed parenthesis");
            ++i_;
        } else if (c == ')') {
            bad(line_, "unexpected )");
        } else if (c == '"') {
            n.string = true;
            ++i_;
            while (i_ < s_.size() && s_[i_] != '"') {
                char ch = s_[i_++];
                if (ch == '\n') ++line_;
                if (ch != '\\') {
                    n.text += ch;
                    continue;
                }
                // A backslash as the very last character leaves the loop and is reported below as
                // an unclosed string.
                if (i_ >= s_.size()) break;
                char e = s_[i_++];
                switch (e) {
                    case 'n': n.text += '\n'; break;
                    case 't': n.text += '\t'; break;
                    case 'r': n.text += '\r'; break;
                    case '\\': n.text += '\\'; break;
                    case '\'': n.text += '\''; break;
                    case '"': n.text += '"'; break;
                    case 'u': {
                        // \u{hex}: the code point in UTF-8
                        if (i_ >= s_.size() || s_[i_] != '{') bad(line_, "bad \\u escape");
                        uint32_t cp = 0;
                        for (++i_; i_ < s_.size() && s_[i_] != '}'; ++i_) {
                            if (hex(s_[i_]) < 0) bad(line_, "bad \\u escape");
                            cp = cp * 16 + static_cast<uint32_t>(hex(s_[i_]));
                        }
                        // Steps over the closing brace. If the text ended without one, this goes
                        // one past the end, which the >= test after the loop still catches.
                        ++i_;
                        if (cp < 0x80) {
                            n.text += static_cast<char>(cp);
                        } else if (cp < 0x800) {
                            n.text += static_cast<char>(0xC0 | (cp >> 6));
                            n.text += static_cast<char>(0x80 | (cp & 0x3F));
                        } else if (cp < 0x10000) {
                            n.text += static_cast<char>(0xE0 | (cp >> 12));
                            n.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                            n.text += static_cast<char>(0x80 | (cp & 0x3F));
                        } else {
                            n.text += static_cast<char>(0xF0 | (cp >> 18));
                            n.text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                            n.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                            n.text += static_cast<char>(0x80 | (cp & 0x3F));
                        }
                        break;
                    }
                    default: {
                        // Two hex digits make one raw byte, which is how module bytes are spelled:
                        // \6d has hi 6 and lo 13, giving 0x6D. The letters n, t, r and u are not
                        // hex digits, so the cases above cannot hide such a byte.
                        int hi = hex(e), lo = i_ < s_.size() ? hex(s_[i_]) : -1;
                        if (hi < 0 || lo < 0) bad(line_, "bad string escape");
                        ++i_;
                        n.text += static_cast<char>(hi * 16 + lo);
                    }
                }
            }
            if (i_ >= s_.size()) bad(n.line, "unclosed string");
            ++i_;
        } else {
            // The first character is no blank, quote or parenthesis, so at least one is consumed
            // and the callers' loops advance.
            size_t start = i_;
            while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '(' &&
                   s_[i_] != ')' && s_[i_] != '"')
                ++i_;
            n.text = s_.substr(start, i_ - start);
        }
        return n;
    }
};

std::string digits_of(std::string t) {
    std::string out;
    for (char c : t)
        if (c != '_') out += c;
    return out;
}

// An integer literal of `bits` width (sign, decimal or 0x hex, underscores) as its unsigned bits.
uint64_t integer(const Node& n, int bits) {
    std::string t = digits_of(n.text);
    bool neg = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t = t.substr(1);
    uint64_t v = 0;
    try {
        // stoull throws when there are no digits or the value exceeds 64 bits; the catch adds the
        // line number.
        v = t.rfind("0x", 0) == 0 ? std::stoull(t.substr(2), nullptr, 16) : std::stoull(t);
    } catch (const std::exception&) {
        bad(n.line, "bad integer " + n.text);
    }
    // Two's complement negation in 64 bits, cut to width afterwards: -1 becomes
    // 0xFFFFFFFFFFFFFFFF, and for 32 bits 4294967295.
    if (neg) v = ~v + 1;
    return bits == 32 ? (v & 0xFFFFFFFFull) : v;
}

// A float literal of `bits` width as its bits, or a NaN pattern ("nan:canonical", "nan:arithmetic").
std::string float_value(const Node& n, int bits) {
    std::string t = digits_of(n.text);
    // Passed through as text, since these stand for a set of bit patterns that the runner tests
    // with masks.
    if (t == "nan:canonical" || t == "nan:arithmetic") return t;
    bool neg = !t.empty() && t[0] == '-';
    std::string body = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    uint64_t sign = neg ? (bits == 32 ? 0x80000000ull : 0x8000000000000000ull) : 0;
    if (body.rfind("nan", 0) == 0) {
        // NaNs are assembled from bits because a payload has to survive exactly. A plain nan sets
        // just the top fraction bit: for 32 bits 0x7F800000 | 0x400000 is 0x7FC00000, written as
        // 2143289344. An explicit nan:0x200000 replaces that payload and gives 0x7FA00000.
        uint64_t payload = bits == 32 ? 0x400000ull : 0x8000000000000ull;
        if (body.rfind("nan:0x", 0) == 0) payload = std::stoull(body.substr(6), nullptr, 16);
        uint64_t exp = bits == 32 ? 0x7F800000ull : 0x7FF0000000000000ull;
        return std::to_string(sign | exp | payload);
    }
    if (body == "inf") return std::to_string(sign | (bits == 32 ? 0x7F800000ull : 0x7FF0000000000000ull));
    const char* start = body.c_str();
    char* end = nullptr;
    uint64_t b;
    if (bits == 32) {
        // Parsed straight to float, because going through double could round twice and end one bit
        // off.
        float f = std::strtof(start, &end);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        b = u;
    } else {
        double d = std::strtod(start, &end);
        std::memcpy(&b, &d, 8);
    }
    // The whole literal must have been consumed; an empty one leaves `end` at `start`.
    if (end == start || *end != '\0') bad(n.line, "bad float " + n.text);
    // The sign was stripped before parsing and is put back as a bit, so -0.0 in 32 bits gives
    // 2147483648 and not 0.
    return std::to_string(sign | b);
}

using nlohmann::json;

class Converter {
public:
    Converter(std::filesystem::path dir, std::string stem) : dir_(std::move(dir)), stem_(std::move(stem)) {}

    json script(const std::vector<Node>& nodes) {
        json commands = json::array();
        for (const Node& n : nodes) {
            json c = command(n);
            // Set here for top-level commands; a module nested in an assertion gets no line of its
            // own.
            c["line"] = n.line;
            commands.push_back(std::move(c));
        }
        return json{{"source_filename", stem_ + ".bin.wast"}, {"commands", commands}};
    }

private:
    std::filesystem::path dir_;
    std::string stem_;
    // Number of the next module file, so one Converter must serve the whole script or names would
    // repeat: stem "a" gives a.0.wasm, then a.1.wasm.
    int modules_ = 0;

    // Writes the module's bytes to a file of the work dir; gives its name. A text module (quote) gives "".
    std::string module_file(const Node& m, size_t from) {
        std::string bytes;
        for (size_t i = from; i < m.items.size(); ++i) {
            const Node& it = m.items[i];
            if (it.is_atom("quote")) return "";
            // A binary may be split over several strings, which are joined in order; other atoms,
            // such as the word binary, are passed over.
            if (it.string) bytes += it.text;
        }
        std::string name = stem_ + "." + std::to_string(modules_++) + ".wasm";
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open leaves the stream in a failed state, so this one test covers opening as
        // well as writing.
        if (!out) bad(m.line, "cannot write " + name);
        return name;
    }

    // (module [definition] [$name] binary "..."*) or (module instance [$instance [$definition]])
    json module(const Node& m) {
        size_t i = 1;
        std::string kind = "module";
        if (i < m.items.size() && m.items[i].is_atom("definition")) {
            kind = "module_definition";
            ++i;
        } else if (i < m.items.size() && m.items[i].is_atom("instance")) {
            json c{{"type", "module_instance"}};
            ++i;
            // The first name is the new instance's and the second the definition's. A lone name is
            // therefore the instance's, and without "definition" the runner takes the last
            // definition.
            if (i < m.items.size() && m.items[i].is_name()) c["name"] = m.items[i++].text;
            if (i < m.items.size() && m.items[i].is_name()) c["definition"] = m.items[i++].text;
            return c;
        }
        json c{{"type", kind}};
        if (i < m.items.size() && m.items[i].is_name()) c["name"] = m.items[i++].text;
        std::string file = module_file(m, i);
        if (file.empty()) {
            c["module_type"] = "text";
        } else {
            c["module_type"] = "binary";
            c["filename"] = file;
        }
        return c;
    }

    static json value(const Node& v) {
        const std::string& h = v.head();
        const Node* arg = v.items.size() > 1 ? &v.items[1] : nullptr;
        // Numbers are written as decimal strings of their unsigned bits, the form the runner's
        // parse_value reads back: i32.const -1 becomes "4294967295".
        if (h == "i32.const" && arg) return {{"type", "i32"}, {"value", std::to_string(integer(*arg, 32))}};
        if (h == "i64.const" && arg) return {{"type", "i64"}, {"value", std::to_string(integer(*arg, 64))}};
        if (h == "f32.const" && arg) return {{"type", "f32"}, {"value", float_value(*arg, 32)}};
        if (h == "f64.const" && arg) return {{"type", "f64"}, {"value", float_value(*arg, 64)}};
        if (h == "ref.null") {
            // A null of the named heap type, or of any reference type when none is named.
            std::string ht = arg ? arg->text : "";
            if (ht == "func" || ht == "nofunc") return {{"type", "funcref"}, {"value", "null"}};
            if (ht == "extern" || ht == "noextern") return {{"type", "externref"}, {"value", "null"}};
            if (ht.empty()) return {{"type", "refnull"}};
            return {{"type", "ref." + ht}};
        }
        if (h == "ref.extern" || h == "ref.host") {
            json j{{"type", "externref"}};
            // Without a number "value" stays absent, and the runner then accepts any non-null
            // external reference.
            if (arg) j["value"] = std::to_string(integer(*arg, 64));
            return j;
        }
        if (h == "ref.func") return {{"type", "funcref"}};
        if (h == "either") {
            json all = json::array();
            // Each alternative is converted by this same method, so alternatives may be of
            // different types.
            for (size_t i = 1; i < v.items.size(); ++i) all.push_back(value(v.items[i]));
            return {{"type", "either"}, {"values", all}};
        }
        // Values of features this engine does not build (v128, GC references): kept by name for the message.
        return {{"type", h.empty() ? std::string("?") : h}};
    }

    static json action(const Node& a) {
        const std::string& h = a.head();
        if (h != "invoke" && h != "get") bad(a.line, "expected an action, got " + (h.empty() ? "a value" : h));
        json j{{"type", h}};
        size_t i = 1;
        // When no name is given the key is left out, and the runner acts on the current instance.
        if (i < a.items.size() && a.items[i].is_name()) j["module"] = a.items[i++].text;
        // Tests the string flag and not the text, since an export may have an empty name.
        if (i >= a.items.size() || !a.items[i].string) bad(a.line, "an action without a name");
        j["field"] = a.items[i++].text;
        json args = json::array();
        for (; i < a.items.size(); ++i) args.push_back(value(a.items[i]));
        // Present for "get" too, as an empty array.
        j["args"] = args;
        return j;
    }

    // Gives an empty text when the item is missing or is no string, so an assertion without a
    // message still converts.
    static std::string text_of(const Node& n, size_t i) {
        return i < n.items.size() && n.items[i].string ? n.items[i].text : "";
    }

    json command(const Node& n) {
        const std::string& h = n.head();
        if (h == "module") return module(n);
        if (h == "register") {
            json c{{"type", "register"}, {"as", text_of(n, 1)}};
            if (n.items.size() > 2 && n.items[2].is_name()) c["name"] = n.items[2].text;
            return c;
        }
        if (h == "invoke" || h == "get") return {{"type", "action"}, {"action", action(n)}};
        // Guards the access to items[1] below. The commands above come first because they do their
        // own checks of length.
        if (n.items.size() < 2) bad(n.line, "empty command " + h);
        const Node& first = n.items[1];
        if (h == "assert_return") {
            json expected = json::array();
            for (size_t i = 2; i < n.items.size(); ++i) expected.push_back(value(n.items[i]));
            return {{"type", h}, {"action", action(first)}, {"expected", expected}};
        }
        if (h == "assert_trap" || h == "assert_unlinkable") {
            if (first.head() != "module")
                return {{"type", h}, {"action", action(first)}, {"text", text_of(n, 2)}};
            // A module that links but traps while it starts, or does not link.
            json c{{"type", h == "assert_trap" ? "assert_uninstantiable" : h}, {"text", text_of(n, 2)}};
            // Nested whole, because the runner must instantiate this module and may need its name
            // or definition.
            c["module"] = module(first);
            return c;
        }
        if (h == "assert_exhaustion" || h == "assert_exception")
            return {{"type", h}, {"action", action(first)}, {"text", text_of(n, 2)}};
        if (h == "assert_invalid" || h == "assert_malformed" || h == "assert_invalid_custom" ||
            h == "assert_malformed_custom") {
            // Converted for its file, then flattened: module type and file name move into the
            // command itself, where the runner looks for them.
            json m = module(first);
            // Custom-section variants become the plain check: "assert_invalid_custom" is cut to
            // "assert_invalid". Where the suffix is absent, find gives npos and substr keeps the
            // whole word.
            json c{{"type", h.substr(0, h.find("_custom"))}, {"text", text_of(n, 2)}};
            c["module_type"] = m.value("module_type", std::string("binary"));
            if (m.contains("filename")) c["filename"] = m["filename"];
            return c;
        }
        bad(n.line, "unknown command " + (h.empty() ? std::string("?") : h));
    }
};

}  // namespace

std::expected<nlohmann::json, std::string> read_binary_script(const std::filesystem::path& script,
                                                               const std::filesystem::path& dir) {
    std::ifstream in(script, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + script.string());
    std::stringstream text;
    // An empty file inserts nothing and sets the fail bit of `text`, but str() still gives an
    // empty string, hence an empty command list.
    text << in.rdbuf();
    std::string stem = script.filename().string();
    // Cut at the first dot, so "a.bin.wast" gives "a".
    stem = stem.substr(0, stem.find('.'));
    try {
        std::string all = text.str();
        return Converter(dir, stem).script(Parser(all).all());
    } catch (const std::exception& e) {
        return std::unexpected(script.filename().string() + ", " + e.what());
    }
}

}  // namespace spectest
