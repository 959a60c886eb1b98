// Reading a testbench configuration: the file's bytes, the TOML parse, the
// shape check of its keys and the joining of source files to the workspace root.
#include "tb_manager/config.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "tavrin/src/wire.hpp"
#include "tb_manager/errors.hpp"
#include "tb_manager/regular_file.hpp"

namespace quarrow::tb_manager {

namespace {

using namespace std::string_view_literals;

// The byte offset of a TOML reader position (line from 1, column from 1 in
// characters). A position past its line stops at the line's end; one past the
// text stops at the text's end. The reader skips a byte order mark without
// counting it.
std::optional<std::size_t> offset_of(std::string_view text, toml::source_position pos) {
    if (pos.line == 0 || pos.column == 0) return std::nullopt;
    std::size_t i = text.starts_with("\xEF\xBB\xBF"sv) ? 3 : 0;
    for (toml::source_index line = 1; line < pos.line; ++line) {
        const std::size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) return text.size();
        i = nl + 1;
    }
    for (toml::source_index col = 1; col < pos.column && i < text.size() && text[i] != '\n'; ++col) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

// The bytes of a reader region; a single point (or a region without a known
// end) becomes the one byte at its start.
std::optional<ByteSpan> span_of(std::string_view text, const toml::source_region& region) {
    const auto start = offset_of(text, region.begin);
    if (!start) return std::nullopt;
    const auto end = offset_of(text, region.end);
    if (!end || *end <= *start) return ByteSpan{*start, *start + 1};
    return ByteSpan{*start, *end};
}

std::string_view type_name(toml::node_type t) {
    switch (t) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

// A shape error of the parsed document, at the node it is about.
struct ShapeError {
    std::string message;
    const toml::node* at;
};

// Keeps the shape error that comes first in the file, so that the report does
// not depend on the order in which tables are walked.
class ShapeCheck {
public:
    void report(std::string message, const toml::node& at) {
        if (first_ && !before(at.source().begin, first_->at->source().begin)) return;
        first_ = ShapeError{std::move(message), &at};
    }
    void wrong_type(const toml::node& at, std::string_view expected) {
        report(fmt::format("invalid type: {}, expected {}", type_name(at.type()), expected), at);
    }
    const std::optional<ShapeError>& first() const noexcept { return first_; }

private:
    static bool before(const toml::source_position& a, const toml::source_position& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    }
    std::optional<ShapeError> first_;
};

std::vector<std::string> strings_of(const toml::node& node, std::string_view what, ShapeCheck& check) {
    std::vector<std::string> out;
    const toml::array* array = node.as_array();
    if (!array) {
        check.wrong_type(node, what);
        return out;
    }
    out.reserve(array->size());
    for (const toml::node& element : *array) {
        if (const auto* s = element.as_string()) {
            out.push_back(s->get());
        } else {
            check.wrong_type(element, "a string");
        }
    }
    return out;
}

TestbenchConfig shape(const toml::table& root, std::string_view workspace_root, ShapeCheck& check) {
    TestbenchConfig config;
    if (const toml::node* libraries = root.get("libraries")) {
        if (const toml::table* table = libraries->as_table()) {
            for (const auto& [name, value] : *table) {
                const toml::table* library = value.as_table();
                if (!library) {
                    check.wrong_type(value, "a library table");
                    continue;
                }
                const toml::node* files = library->get("files");
                if (!files) {
                    check.report("missing field `files`", value);
                    continue;
                }
                LibraryConfig lib;
                for (const std::string& entry : strings_of(*files, "an array of source files", check)) {
                    lib.files.push_back(join_workspace_path(workspace_root, entry));
                }
                config.libraries.emplace(std::string(name.str()), std::move(lib));
            }
        } else {
            check.wrong_type(*libraries, "a table of libraries");
        }
    }
    if (const toml::node* options = root.get("options")) {
        config.options = strings_of(*options, "an array of options", check);
    }
    return config;
}

Error load_error(ConfigLoadError e) {
    return TbManagerError{TbManagerError::ConfigLoad{std::move(e)}}.into_error();
}

// What the TOML reader must not be given, found by a scan of the text before it
// parses: a refusal names the offending byte and says why.
//
// Depth: the reader builds one table per dotted-key segment and walks and frees
// its tree recursively, with no bound on key segments (only on nested inline
// values), so a long dotted key overflows the stack. The scan follows the
// reader's tokens (keys, strings, bare values, brackets, comments) and counts
// every level a text can open: the segments of a table header (two each, as any
// may be an array of tables), and per key its segments plus one for each open
// inline table or array. It never undercounts, so a text it passes builds a
// tree at most twice as deep as kMaxDepth.
//
// Non-ASCII characters: the reader's test for Unicode blanks reaches an
// unreachable branch (undefined behaviour) for most non-ASCII characters. It
// makes that test outside strings and comments (bare values included), where
// TOML allows no non-ASCII character anyway, and in a multi-line basic string
// on the character after a backslash and the blanks and line ends after it.
constexpr std::size_t kMaxDepth = 128;

struct Refusal {
    std::size_t at;
    std::string message;
};

class PreScan {
public:
    explicit PreScan(std::string_view text) : text_(text) {}

    std::optional<Refusal> run() {
        // The reader skips a byte order mark.
        if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        bool line_start = true;
        while (i_ < text_.size() && !refusal_) {
            const char c = text_[i_];
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
                bare_ = false;
                if (c == '\n' && frames_.empty()) {
                    // The next line starts with a key or a table header.
                    dots_ = 0;
                    in_value_ = false;
                    line_start = true;
                }
                ++i_;
                continue;
            }
            if (c == '#') {
                bare_ = false;
                skip_to_line_end();
                continue;
            }
            if (line_start && frames_.empty() && c == '[') {
                header();
                line_start = false;
                continue;
            }
            line_start = false;
            if (bare_ && c != ',' && c != ']' && c != '}') {
                if (!ascii(c)) refuse_non_ascii();
                ++i_;
                continue;
            }
            bare_ = false;
            if (c == '{' || c == '[') {
                frames_.push_back(Frame{depth(), dots_, in_value_, c == '['});
                dots_ = 0;
                in_value_ = c == '[';
                value_start_ = true;
                if (depth() > kMaxDepth) refuse_depth();
            } else if (c == '}' || c == ']') {
                if (!frames_.empty()) {
                    dots_ = frames_.back().outer_dots;
                    in_value_ = frames_.back().outer_in_value;
                    frames_.pop_back();
                }
                value_start_ = false;
            } else if (c == ',') {
                dots_ = 0;
                in_value_ = !frames_.empty() && frames_.back().array;
                value_start_ = true;
            } else if ((c == '"' || c == '\'') && (!in_value_ || value_start_)) {
                skip_string(c);
                value_start_ = false;
                continue;
            } else if (!ascii(c)) {
                refuse_non_ascii();
            } else if (!in_value_) {
                if (c == '=') {
                    in_value_ = true;
                    value_start_ = true;
                } else if (c == '.') {
                    ++dots_;
                    if (depth() > kMaxDepth) refuse_depth();
                }
            } else {
                // A bare value (a number, a date, a boolean), or what follows a
                // value: the reader reads on over quotes and brackets to a blank,
                // a comma, a closing bracket or a comment, and a date-time may go
                // on after a blank.
                bare_ = true;
                value_start_ = false;
            }
            ++i_;
        }
        return std::move(refusal_);
    }

private:
    struct Frame {
        std::size_t base;        // the level of the inline table or array itself
        std::size_t outer_dots;  // the enclosing key's dots, back when the frame closes
        bool outer_in_value;
        bool array;  // an array holds values; an inline table keys, then values
    };

    static bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

    std::size_t base() const { return frames_.empty() ? table_depth_ : frames_.back().base; }
    // The level of the key segment or value at the scan's position.
    std::size_t depth() const { return base() + dots_ + 1; }

    void refuse(std::size_t at, std::string message) {
        if (!refusal_) refusal_ = Refusal{at, std::move(message)};
    }
    void refuse_depth() {
        refuse(i_, fmt::format("tables, arrays and dotted keys nest more than {} levels deep", kMaxDepth));
    }
    void refuse_non_ascii() { refuse(i_, "a non-ASCII character outside a string or comment"); }

    // A table header from its "[": its levels become the base of the keys below it.
    void header() {
        const bool array = i_ + 1 < text_.size() && text_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        std::size_t segments = 1;
        while (i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n' && !refusal_) {
            const char c = text_[i_];
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;
            }
            if (!ascii(c)) {
                refuse_non_ascii();
            } else if (c == '.' && 2 * ++segments > kMaxDepth) {
                refuse_depth();
            }
            ++i_;
        }
        table_depth_ = 2 * segments;
        dots_ = 0;
    }

    void skip_to_line_end() {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    }

    bool at_quotes(char quote) const { return text_.compare(i_, 3, std::string(3, quote)) == 0; }

    // A basic or literal string, one-line or multi-line, from its opening quote;
    // a one-line string ends at the line's end at the latest.
    void skip_string(char quote) {
        const bool basic = quote == '"';
        if (at_quotes(quote)) {
            i_ += 3;
            while (i_ < text_.size()) {
                if (basic && text_[i_] == '\\') {
                    std::size_t next = i_ + 1;
                    while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t' ||
                                                   text_[next] == '\r' || text_[next] == '\n')) {
                        ++next;
                    }
                    if (next < text_.size() && !ascii(text_[next])) {
                        refuse(next, "a non-ASCII character after a backslash in a multi-line string");
                        return;
                    }
                    i_ += 2;
                } else if (at_quotes(quote)) {
                    i_ += 3;
                    // Up to two quotes right before the closing ones belong to the text.
                    for (int extra = 0; extra < 2 && i_ < text_.size() && text_[i_] == quote; ++extra) ++i_;
                    return;
                } else {
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (i_ < text_.size() && text_[i_] != '\n') {
            if (basic && text_[i_] == '\\') {
                // An escaped line end is no escape: the string ends at the line's end.
                if (i_ + 1 < text_.size() && text_[i_ + 1] == '\n') break;
                i_ += 2;
                continue;
            }
            if (text_[i_++] == quote) return;
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::size_t table_depth_ = 0;  // levels of the last table header
    std::size_t dots_ = 0;         // dots since the last separator at this level
    bool in_value_ = false;        // after a key's "=" or inside an array: values, not keys
    bool value_start_ = false;     // the next byte starts a value
    bool bare_ = false;            // inside a bare value
    std::vector<Frame> frames_;    // the open inline tables and arrays
    std::optional<Refusal> refusal_;
};

}  // namespace

std::filesystem::path join_workspace_path(std::string_view root, std::string_view entry) {
    if (entry.starts_with('/')) return std::filesystem::path(entry);
    std::string joined(root);
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += entry;
    return std::filesystem::path(std::move(joined));
}

Result<TestbenchConfig> load_testbench_config(const std::filesystem::path& config_path,
                                              const std::filesystem::path& workspace_root) {
    const std::string path = config_path.string();
    auto read = read_whole_file(config_path);
    if (!read) return fail(load_error({ConfigLoadError::Read{path, std::move(read).error()}}));
    return parse_testbench_config(std::move(read).value(), path, workspace_root);
}

Result<TestbenchConfig> parse_testbench_config(std::string text, const std::string& path,
                                               const std::filesystem::path& workspace_root) {
    if (!tavrin::wire::is_valid_utf8(text)) {
        return fail(load_error({ConfigLoadError::Read{path, Error("stream did not contain valid UTF-8")}}));
    }

    auto parse_failure = [&](std::string message, std::optional<ByteSpan> span) {
        return fail(
            load_error({ConfigLoadError::Parse{path, TomlError{std::move(message), span}, std::move(text)}}));
    };
    if (auto refusal = PreScan(text).run()) {
        return parse_failure(std::move(refusal->message), ByteSpan{refusal->at, refusal->at + 1});
    }
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return parse_failure(std::string(e.description()), span_of(text, e.source()));
    }
    ShapeCheck check;
    TestbenchConfig config = shape(root, workspace_root.string(), check);
    if (const auto& shape_error = check.first()) {
        return parse_failure(shape_error->message, span_of(text, shape_error->at->source()));
    }
    return config;
}

}  // namespace quarrow::tb_manager
