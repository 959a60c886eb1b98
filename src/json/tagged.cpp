// The two-phase reading of tagged front-end requests: the envelope (phase
// one, on the JSON text) and the kind's fields (phase two, on kept values).
#include "json/tagged.hpp"

#include <fmt/format.h>

namespace quarrow::json {

namespace {
constexpr std::string_view kTagKey = "kind";
}  // namespace

Result<Reader::Tagged> read_envelope(Reader& reader, const TaggedEnum& shape) {
    return reader.read_tagged(kTagKey, shape.tags, fmt::format("internally tagged enum {}", shape.name));
}

Result<void> TaggedBody::read_fields(std::span<Field> fields) const {
    // The body is walked again; the tag (member "kind" or first element) is passed over.
    if (!envelope_.array_form) return read_record_members(envelope_.body, fields, kTagKey);
    const std::string name =
        fmt::format("struct variant {}::{}", shape_.name, shape_.variant_names[envelope_.variant]);
    return read_record_elements(envelope_.body, name, fields, 1);
}

}  // namespace quarrow::json
