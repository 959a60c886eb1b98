// The two-phase reading of tagged front-end requests: the envelope (phase
// one, on the JSON text) and the kind's fields (phase two, on kept values).
#include "json/tagged.hpp"

#include <fmt/format.h>

namespace quarrow::json {

Result<std::size_t> Reader::read_tag(std::span<const std::string_view> tags) {
    auto c = skip_ws();
    if (!c || *c != '"') return invalid_type_here("variant identifier");
    ++pos_;
    auto s = parse_string_body();
    if (!s.ok()) return fail(std::move(s).error());
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (*s == tags[i]) return i;
    return err(unknown_variant(*s, tags));
}

Result<Reader::Tagged> Reader::read_tagged(std::string_view tag_key, std::span<const std::string_view> tags,
                                           std::string_view enum_expectation) {
    auto c = skip_ws();
    if (!c) return peek_err("EOF while parsing a value");
    Tagged out;
    std::size_t depth = 0;
    if (*c == '{') {
        QUARROW_TRY(enter(depth));
        ++pos_;
        bool have_tag = false;
        bool first = true;
        for (;;) {
            auto n = skip_ws();
            if (!n) return peek_err("EOF while parsing an object");
            if (*n == '}') {
                ++pos_;
                if (!have_tag) return err(missing_field(tag_key));
                return out;
            }
            if (!first) {
                if (*n != ',') return peek_err("expected `,` or `}`");
                ++pos_;
                n = skip_ws();
                if (!n) return peek_err("EOF while parsing a value");
                if (*n == '}') return peek_err("trailing comma");
            }
            first = false;
            if (*n != '"') return peek_err("key must be a string");
            ++pos_;
            auto key = parse_string_body();
            if (!key.ok()) return fail(std::move(key).error());
            const bool is_tag = *key == tag_key;
            if (is_tag && have_tag) return err(duplicate_field(tag_key));
            auto colon = skip_ws();
            if (!colon) return peek_err("EOF while parsing an object");
            if (*colon != ':') return peek_err("expected `:`");
            ++pos_;
            if (is_tag) {
                auto t = read_tag(tags);
                if (!t.ok()) return fail(std::move(t).error());
                out.variant = *t;
                have_tag = true;
            } else {
                auto v = parse_at(depth);
                if (!v.ok()) return fail(std::move(v).error());
                out.members.push_back(Member{std::move(key).value(), std::move(v).value()});
            }
        }
    }
    if (*c == '[') {
        QUARROW_TRY(enter(depth));
        ++pos_;
        out.array_form = true;
        auto n = skip_ws();
        if (!n) return peek_err("EOF while parsing a list");
        if (*n == ']') {
            ++pos_;
            return err(missing_field(tag_key));
        }
        auto t = read_tag(tags);
        if (!t.ok()) return fail(std::move(t).error());
        out.variant = *t;
        for (;;) {
            n = skip_ws();
            if (!n) return peek_err("EOF while parsing a list");
            if (*n == ']') {
                ++pos_;
                return out;
            }
            if (*n != ',') return peek_err("expected `,` or `]`");
            ++pos_;
            n = skip_ws();
            if (!n) return peek_err("EOF while parsing a value");
            if (*n == ']') return peek_err("trailing comma");
            auto v = parse_at(depth);
            if (!v.ok()) return fail(std::move(v).error());
            out.elements.push_back(std::move(v).value());
        }
    }
    auto v = parse_at(depth);
    if (!v.ok()) return fail(std::move(v).error());
    return err(invalid_type(*v, enum_expectation));
}

Result<Reader::Tagged> read_envelope(Reader& reader, const TaggedEnum& shape) {
    return reader.read_tagged("kind", shape.tags, fmt::format("internally tagged enum {}", shape.name));
}

Result<void> TaggedBody::read_fields(std::span<Field> fields) const {
    if (!envelope_.array_form) return read_record_members(envelope_.members, fields);
    const std::string name =
        fmt::format("struct variant {}::{}", shape_.name, shape_.variant_names[envelope_.variant]);
    return read_record_elements(envelope_.elements, name, fields);
}

}  // namespace quarrow::json
