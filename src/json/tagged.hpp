// Reading a front-end request: an enum tagged by a "kind" member (or by the
// first element of the array form), read in two phases. Phase one checks the
// whole JSON text and finds the tag, building none of the other members;
// phase two walks the checked text again and reads only the kind's fields.
// Errors of phase one carry the reader's position suffix, errors of phase
// two none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "json/json.hpp"

namespace quarrow::json {

// Where the test for text after the request comes: as the last step of phase
// one, or after phase two (a text that misses a field and has trailing
// characters then reports the missing field).
enum class TrailingCheck : std::uint8_t { BeforeFields, AfterFields };

// The shape of one tagged request enum. The spans refer to static tables.
struct TaggedEnum {
    std::string_view name;                            // "ControlMessageToQuarrow": error expectations name it
    std::span<const std::string_view> tags;           // values of "kind", declaration order
    std::span<const std::string_view> variant_names;  // same order
    TrailingCheck trailing = TrailingCheck::AfterFields;
};

// What phase one leaves for phase two: the kind and its kept members or elements.
class TaggedBody {
public:
    TaggedBody(const TaggedEnum& shape, Reader::Tagged envelope)
        : shape_(shape), envelope_(std::move(envelope)) {}

    std::size_t variant() const noexcept { return envelope_.variant; }

    // Reads the kind's fields: members by key in the object form, elements by
    // position in the array form, where a wrong count names
    // "struct variant <Enum>::<Variant>". No fields at all: the object form
    // ignores every member, the array form refuses any element.
    Result<void> read_fields(std::span<Field> fields) const;

    // Reads the alternative of `Variant` at variant(): `fields_of(kind)`
    // gives the Field readers that fill a default-made kind, which then
    // becomes a Msg.
    template <typename Msg, typename Variant, typename FieldsOf>
    Result<Msg> read_variant(FieldsOf&& fields_of) const {
        return [&]<std::size_t... I>(std::index_sequence<I...>)->Result<Msg> {
            Result<Msg> out = fail("broken invariant: request kind out of range");
            (void)((I == variant() &&
                    (out = read_kind<Msg, std::variant_alternative_t<I, Variant>>(fields_of), true)) ||
                   ...);
            return out;
        }
        (std::make_index_sequence<std::variant_size_v<Variant>>{});
    }

private:
    template <typename Msg, typename Kind, typename FieldsOf>
    Result<Msg> read_kind(FieldsOf& fields_of) const {
        Kind kind{};
        auto fields = fields_of(kind);
        QUARROW_TRY(read_fields(fields));
        return Msg{std::move(kind)};
    }

    const TaggedEnum& shape_;
    Reader::Tagged envelope_;
};

// Phase one alone: the envelope of the request at the reader's position,
// without the test for trailing characters.
Result<Reader::Tagged> read_envelope(Reader& reader, const TaggedEnum& shape);

// Both phases over one text: `read_body(const TaggedBody&)` returns the
// request (phase two). The test for trailing characters comes where `shape`
// says; on any failure nothing of the request survives.
template <typename Msg, typename ReadBody>
Result<Msg> read_tagged_text(std::string_view text, const TaggedEnum& shape, ReadBody&& read_body) {
    Reader reader(text);
    auto envelope = read_envelope(reader, shape);
    if (!envelope.ok()) return fail(std::move(envelope).error());
    if (shape.trailing == TrailingCheck::BeforeFields) QUARROW_TRY(reader.finish());
    const TaggedBody body(shape, std::move(envelope).value());
    Result<Msg> msg = read_body(body);
    if (!msg.ok()) return msg;
    if (shape.trailing == TrailingCheck::AfterFields) QUARROW_TRY(reader.finish());
    return msg;
}

}  // namespace quarrow::json
