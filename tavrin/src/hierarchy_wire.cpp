/*
 * Reads and writes a DesignHierarchy in the simulator wire form on top of the primitive Reader and
 * Writer. Reading descends recursively: read_design_hierarchy reads the header and root modules,
 * read_module recurses into submodules and then reads signals, and read_signal_type recurses
 * through array element types and record fields. Every reader stops at the first failing primitive
 * and returns false, leaving that first error recorded in the Reader. Module depth and type depth
 * are bounded separately by wire::max_nesting_depth. The writers emit fields in the same order the
 * readers consume them.
 */
#include "tavrin/src/hierarchy_wire.hpp"

namespace tavrin::detail {

namespace {

using wire::DecodeErrorKind;
using wire::Reader;
using wire::Writer;

// Option byte 0 clears `out`, 1 means a string follows; any other byte fails as BadOption inside
// Reader::option.
bool read_optional_string(Reader& r, std::optional<std::string>& out, const char* what) {
    bool present = false;
    if (!r.option(present, what)) return false;
    if (!present) {
        out.reset();
        return true;
    }
    // Engaged before the read so the string has a target; Reader::string assigns only on success,
    // so on failure `out` holds an empty string.
    out.emplace();
    return r.string(*out, what);
}

bool read_direction(Reader& r, Direction& out) {
    std::uint32_t tag = 0;
    // Only tags 0 and 1 pass; 2 or more fail as InvalidValue before the cast is reached.
    if (!r.tag(tag, 2, "direction")) return false;
    out = static_cast<Direction>(tag);
    return true;
}

// Declared ahead because record fields and signal types read each other recursively.
bool read_signal_type(Reader& r, SignalType& out, unsigned depth);

bool read_record_field(Reader& r, RecordField& out, unsigned depth) {
    return r.string(out.name, "record field name") && read_signal_type(r, out.typ, depth) &&
           r.varint32(out.element_offset, "record field offset");
}

bool read_signal_type(Reader& r, SignalType& out, unsigned depth) {
    std::size_t at = r.offset();
    // Depth 0 is a signal's top type and each array element or record field adds one, so levels
    // 0..100 are read and the 102nd fails, reported at the offset where that type starts.
    if (depth > wire::max_nesting_depth) return r.fail(DecodeErrorKind::TooDeep, at, "signal type");
    std::uint32_t tag = 0;
    // Tags 0..6 are accepted; 6 falls to the default case as Unsupported with no payload, and 7 or
    // more fail as InvalidValue.
    if (!r.tag(tag, 7, "signal type")) return false;
    switch (tag) {
        case 0:
            out = SignalType::Bit{};
            return true;
        case 1:
            out = SignalType::Logic{};
            return true;
        case 2: {
            SignalType::Integer t;
            if (!r.zigzag64(t.min, "integer bound") || !r.zigzag64(t.max, "integer bound") ||
                !read_direction(r, t.direction))
                return false;
            // `out` is assigned only after every field has read, so a failed Integer, Real, Array
            // or Record leaves `out` as it was.
            out = t;
            return true;
        }
        case 3: {
            SignalType::Real t;
            if (!r.f64(t.min, "real bound") || !r.f64(t.max, "real bound") || !read_direction(r, t.direction))
                return false;
            out = t;
            return true;
        }
        case 4: {
            SignalType::Array t;
            if (!r.zigzag32(t.left, "array bound") || !r.zigzag32(t.right, "array bound") ||
                !read_direction(r, t.direction) || !r.varint32(t.element_count, "array element count") ||
                !read_signal_type(r, *t.element_type, depth + 1))
                return false;
            out = std::move(t);
            return true;
        }
        case 5: {
            SignalType::Record t;
            std::size_t n = 0;
            if (!r.count(n, "record fields")) return false;
            // A field takes at least 3 bytes: name length, type tag, offset.
            t.fields.reserve(r.capacity_for(n, 3));
            for (std::size_t i = 0; i < n; ++i)
                if (!read_record_field(r, t.fields.emplace_back(), depth + 1)) return false;
            if (!r.varint32(t.element_count, "record element count")) return false;
            out = std::move(t);
            return true;
        }
        default:
            out = SignalType::Unsupported{};
            return true;
    }
}

bool read_signal(Reader& r, Signal& out) {
    if (!r.string(out.name, "signal name")) return false;
    std::size_t at = r.offset();
    if (!r.varint32(out.id, "signal id")) return false;
    // `at` is taken before the id so the error points at the id, not at the bytes after it.
    if (out.id == 0) return r.fail(DecodeErrorKind::InvalidValue, at, "signal id 0");
    // Type depth restarts at 0 for each signal, independent of how deep its module sits.
    return read_signal_type(r, out.typ, 0);
}

bool read_module(Reader& r, Module& out, unsigned depth) {
    std::size_t at = r.offset();
    if (depth > wire::max_nesting_depth) return r.fail(DecodeErrorKind::TooDeep, at, "module");
    if (!read_optional_string(r, out.name, "module name")) return false;
    std::uint32_t kind = 0;
    // Kind 0 carries entity and architecture names; kind 1 is a package with no payload.
    if (!r.tag(kind, 2, "module kind")) return false;
    if (kind == 0) {
        ModuleKind::DesignEntity e;
        if (!r.string(e.entity, "entity name") || !r.string(e.architecture, "architecture name"))
            return false;
        out.kind.v = std::move(e);
    } else {
        out.kind.v = ModuleKind::Package{};
    }
    std::size_t n = 0;
    if (!r.count(n, "submodules")) return false;
    // A module takes at least 4 bytes: option, kind, two list counts.
    out.submodules.clear();
    out.submodules.reserve(r.capacity_for(n, 4));
    for (std::size_t i = 0; i < n; ++i)
        if (!read_module(r, out.submodules.emplace_back(), depth + 1)) return false;
    // `n` is reused for the second list count.
    if (!r.count(n, "signals")) return false;
    // A signal takes at least 3 bytes: name length, id, type tag.
    out.signals.clear();
    out.signals.reserve(r.capacity_for(n, 3));
    for (std::size_t i = 0; i < n; ++i)
        if (!read_signal(r, out.signals.emplace_back())) return false;
    return true;
}

void write_optional_string(Writer& w, const std::optional<std::string>& s) {
    if (!s) {
        w.byte(0);
        return;
    }
    w.byte(1);
    w.string(*s);
}

void write_signal_type(Writer& w, const SignalType& t) {
    // The tag must match the reader's case numbers; Bit, Logic and Unsupported write nothing after
    // it, since the visitor has no branch for them.
    w.varint(t.tag());
    std::visit(
        [&w](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SignalType::Integer>) {
                w.zigzag64(x.min);
                w.zigzag64(x.max);
                // Written as a varint of the enum's byte value, which the reader accepts only as 0
                // or 1.
                w.varint(static_cast<std::uint8_t>(x.direction));
            } else if constexpr (std::is_same_v<T, SignalType::Real>) {
                w.f64(x.min);
                w.f64(x.max);
                w.varint(static_cast<std::uint8_t>(x.direction));
            } else if constexpr (std::is_same_v<T, SignalType::Array>) {
                w.zigzag32(x.left);
                w.zigzag32(x.right);
                w.varint(static_cast<std::uint8_t>(x.direction));
                w.varint(x.element_count);
                write_signal_type(w, *x.element_type);
            } else if constexpr (std::is_same_v<T, SignalType::Record>) {
                // Field count, then each field's name, type and offset, then the element count:
                // the order case 5 reads.
                w.varint(x.fields.size());
                for (const RecordField& f : x.fields) {
                    w.string(f.name);
                    write_signal_type(w, f.typ);
                    w.varint(f.element_offset);
                }
                w.varint(x.element_count);
            }
        },
        t.v);
}

void write_module(Writer& w, const Module& m) {
    write_optional_string(w, m.name);
    w.varint(m.kind.tag());
    // Only a design entity has names after the kind; a package writes none.
    if (const auto* e = std::get_if<ModuleKind::DesignEntity>(&m.kind.v)) {
        w.string(e->entity);
        w.string(e->architecture);
    }
    w.varint(m.submodules.size());
    for (const Module& sub : m.submodules) write_module(w, sub);
    w.varint(m.signals.size());
    // Written inline in read_signal's order: name, id, type.
    for (const Signal& s : m.signals) {
        w.string(s.name);
        w.varint(s.id);
        write_signal_type(w, s.typ);
    }
}

}  // namespace

// Reads simulation id, optional name, start time, then root modules at depth 0; on failure `out`
// may be partly filled, so callers go by the result and the Reader's error.
bool read_design_hierarchy(Reader& r, DesignHierarchy& out) {
    if (!r.varint64(out.simulation_id, "simulation id") ||
        !read_optional_string(r, out.name, "hierarchy name") || !r.f64(out.start_time, "start time"))
        return false;
    std::size_t n = 0;
    if (!r.count(n, "root modules")) return false;
    out.root_modules.clear();
    // Same 4-byte minimum per module as for submodules.
    out.root_modules.reserve(r.capacity_for(n, 4));
    for (std::size_t i = 0; i < n; ++i)
        if (!read_module(r, out.root_modules.emplace_back(), 0)) return false;
    return true;
}

void write_design_hierarchy(Writer& w, const DesignHierarchy& h) {
    w.varint(h.simulation_id);
    write_optional_string(w, h.name);
    w.f64(h.start_time);
    w.varint(h.root_modules.size());
    for (const Module& m : h.root_modules) write_module(w, m);
}

}  // namespace tavrin::detail
