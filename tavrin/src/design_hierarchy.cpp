/*
 * Implements equality, names, JSON output and debug text for the design hierarchy types. The order
 * of SignalType's variant alternatives doubles as the index into its name table, so
 * signal_type_name, write_json and append_debug all take the printed name from v.index(). The JSON
 * and debug writers recurse in the same shape: a Module goes to its kind, submodules and signals,
 * a Signal to its SignalType, and Array and Record types to their element type or fields. Equality
 * is by content throughout, and the hierarchy's start time is compared bitwise.
 */
#include "tavrin/src/design_hierarchy.hpp"

#include <fmt/format.h>

#include <bit>

#include "json/json.hpp"

namespace tavrin {

// ---------------------------------------------------------------------------
// SignalType
// ---------------------------------------------------------------------------

SignalType::SignalType() : v(Unsupported{}) {}
SignalType::SignalType(Bit x) : v(x) {}
SignalType::SignalType(Logic x) : v(x) {}
SignalType::SignalType(Integer x) : v(x) {}
SignalType::SignalType(Real x) : v(x) {}
SignalType::SignalType(Array x) : v(std::move(x)) {}
SignalType::SignalType(Record x) : v(std::move(x)) {}
SignalType::SignalType(Unsupported x) : v(x) {}
SignalType::SignalType(const SignalType&) = default;
SignalType::SignalType(SignalType&&) noexcept = default;
SignalType& SignalType::operator=(const SignalType&) = default;
SignalType& SignalType::operator=(SignalType&&) noexcept = default;
SignalType::~SignalType() = default;

// Only the Array and Record alternatives count as composite, whatever their element counts.
bool SignalType::is_composite() const noexcept {
    return std::holds_alternative<Array>(v) || std::holds_alternative<Record>(v);
}

// Returns the stored count for composites, e.g. an Array of 8 Bits gives 8, and returns 1 for
// every scalar alternative such as Integer.
std::uint32_t SignalType::element_count() const noexcept {
    if (const auto* a = std::get_if<Array>(&v)) return a->element_count;
    if (const auto* r = std::get_if<Record>(&v)) return r->element_count;
    return 1;
}

// Compares element_count first, then the fields element-wise in order, so the same fields in a
// different order are unequal.
bool operator==(const SignalType::Record& a, const SignalType::Record& b) {
    return a.element_count == b.element_count && a.fields == b.fields;
}

// Variant equality: two types are equal only if they hold the same alternative with equal
// contents.
bool operator==(const SignalType& a, const SignalType& b) { return a.v == b.v; }

// ---------------------------------------------------------------------------
// Module, DesignHierarchy
// ---------------------------------------------------------------------------

std::vector<Module> Module::clone(const std::vector<Module>& modules) { return modules; }

// Compares recursively through submodules and signals, so two trees are equal only if every level
// matches in order.
bool operator==(const Module& a, const Module& b) {
    return a.name == b.name && a.kind == b.kind && a.submodules == b.submodules && a.signals == b.signals;
}

bool operator==(const DesignHierarchy& a, const DesignHierarchy& b) {
    // Bitwise for the start time, so that a NaN start time equals its copy.
    return a.simulation_id == b.simulation_id && a.name == b.name &&
           std::bit_cast<std::uint64_t>(a.start_time) == std::bit_cast<std::uint64_t>(b.start_time) &&
           a.root_modules == b.root_modules;
}

// Any value other than To prints as "Downto".
const char* direction_name(Direction d) noexcept { return d == Direction::To ? "To" : "Downto"; }

const char* signal_type_name(const SignalType& t) noexcept {
    // The entries must stay in the same order as the alternatives of SignalType::Variant, because
    // the lookup indexes this table with the variant index.
    static constexpr const char* kNames[] = {"Bit",   "Logic",  "Integer",    "Real",
                                             "Array", "Record", "Unsupported"};
    return kNames[t.v.index()];
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

void write_json(quarrow::json::Writer& w, Direction d) { w.string(direction_name(d)); }

void write_json(quarrow::json::Writer& w, const SignalType& t) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // Alternatives without data are written as a bare string, e.g. "Logic".
            if constexpr (std::is_same_v<X, SignalType::Bit> || std::is_same_v<X, SignalType::Logic> ||
                          std::is_same_v<X, SignalType::Unsupported>) {
                w.string(signal_type_name(t));
            } else {
                // Alternatives with data are written as an object with a single key, the type
                // name, wrapping an object of fields. For example, Integer{0, 7, To} gives
                // {"Integer":{"min":0,"max":7,"direction":"To"}}.
                w.begin_object().key(signal_type_name(t)).begin_object();
                if constexpr (std::is_same_v<X, SignalType::Integer>) {
                    w.key("min").i64(x.min);
                    w.key("max").i64(x.max);
                    w.key("direction");
                    write_json(w, x.direction);
                } else if constexpr (std::is_same_v<X, SignalType::Real>) {
                    w.key("min").f64(x.min);
                    w.key("max").f64(x.max);
                    w.key("direction");
                    write_json(w, x.direction);
                } else if constexpr (std::is_same_v<X, SignalType::Array>) {
                    w.key("left").i64(x.left);
                    w.key("right").i64(x.right);
                    w.key("direction");
                    write_json(w, x.direction);
                    w.key("element_count").u64(x.element_count);
                    w.key("element_type");
                    // Recurses into the element type, so an array of arrays nests one object per
                    // level.
                    write_json(w, *x.element_type);
                } else {
                    w.key("fields").begin_array();
                    // Each field recurses back into write_json for SignalType, so nested records
                    // become nested objects.
                    for (const RecordField& f : x.fields) write_json(w, f);
                    w.end_array();
                    w.key("element_count").u64(x.element_count);
                }
                // Closes both the inner field object and the outer tagged object that were opened
                // at the start of this branch.
                w.end_object().end_object();
            }
        },
        t.v);
}

void write_json(quarrow::json::Writer& w, const RecordField& f) {
    w.begin_object();
    w.key("name").string(f.name);
    w.key("typ");
    write_json(w, f.typ);
    w.key("element_offset").u64(f.element_offset);
    w.end_object();
}

void write_json(quarrow::json::Writer& w, const ModuleKind& k) {
    // A DesignEntity is written as a tagged object; the other alternative is written as the bare
    // string "Package".
    if (const auto* e = std::get_if<ModuleKind::DesignEntity>(&k.v)) {
        w.begin_object().key("DesignEntity").begin_object();
        w.key("entity").string(e->entity);
        w.key("architecture").string(e->architecture);
        w.end_object().end_object();
    } else {
        w.string("Package");
    }
}

void write_json(quarrow::json::Writer& w, const Signal& s) {
    w.begin_object();
    w.key("name").string(s.name);
    w.key("id").u64(s.id);
    w.key("typ");
    write_json(w, s.typ);
    w.end_object();
}

void write_json(quarrow::json::Writer& w, const Module& m) {
    w.begin_object();
    w.key("name");
    // A module without a name still gets the key, with a JSON null value.
    if (m.name) {
        w.string(*m.name);
    } else {
        w.null();
    }
    w.key("kind");
    write_json(w, m.kind);
    w.key("submodules");
    // Goes through the vector overload, so the nesting depth of the output follows the depth of
    // the hierarchy.
    write_json(w, m.submodules);
    w.key("signals").begin_array();
    for (const Signal& s : m.signals) write_json(w, s);
    w.end_array();
    w.end_object();
}

void write_json(quarrow::json::Writer& w, const std::vector<Module>& modules) {
    w.begin_array();
    for (const Module& m : modules) write_json(w, m);
    w.end_array();
}

// The Writer appends into out, which starts empty, so the result holds just this one module.
std::string to_json(const Module& m) {
    std::string out;
    quarrow::json::Writer w(out);
    write_json(w, m);
    return out;
}

// ---------------------------------------------------------------------------
// Debug forms
// ---------------------------------------------------------------------------

namespace {
using quarrow::json::append_debug_string;

// Declared ahead so that the record-field form is visible when append_list lists the fields of a
// Record type.
void append_debug(std::string& out, const RecordField& f);

void append_debug(std::string& out, const ModuleKind& k) {
    if (const auto* e = std::get_if<ModuleKind::DesignEntity>(&k.v)) {
        out += "DesignEntity { entity: ";
        append_debug_string(out, e->entity);
        out += ", architecture: ";
        append_debug_string(out, e->architecture);
        out += " }";
    } else {
        out += "Package";
    }
}

void append_debug(std::string& out, const Signal& s) {
    out += "Signal { name: ";
    append_debug_string(out, s.name);
    // The id appears wrapped as SignalInstanceId(n), and the type text follows directly after
    // "typ: ".
    fmt::format_to(std::back_inserter(out), ", id: SignalInstanceId({}), typ: ", s.id);
    append_debug(out, s.typ);
    out += " }";
}

// Prints a present name as Some("top") and a missing one as None.
void append_optional_name(std::string& out, const std::optional<std::string>& name) {
    if (name) {
        out += "Some(";
        append_debug_string(out, *name);
        out += ')';
    } else {
        out += "None";
    }
}

template <typename T>
void append_list(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Puts a separator before every item except the first, so an empty list prints as [] and
        // one item as [x].
        if (i > 0) out += ", ";
        append_debug(out, items[i]);
    }
    out += ']';
}

void append_debug(std::string& out, const RecordField& f) {
    out += "RecordField { name: ";
    append_debug_string(out, f.name);
    out += ", typ: ";
    append_debug(out, f.typ);
    // The doubled brace is fmt's escape and produces a single closing brace.
    fmt::format_to(std::back_inserter(out), ", element_offset: {} }}", f.element_offset);
}
}  // namespace

void append_debug(std::string& out, const SignalType& t) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // The name is always written first, so the data-less alternatives end up as just their
            // name, e.g. "Bit".
            out += signal_type_name(t);
            if constexpr (std::is_same_v<X, SignalType::Integer>) {
                fmt::format_to(std::back_inserter(out), " {{ min: {}, max: {}, direction: {} }}", x.min,
                               x.max, direction_name(x.direction));
            } else if constexpr (std::is_same_v<X, SignalType::Real>) {
                // Real bounds go through format_f64_debug rather than fmt's default float
                // formatting, so they use the same form as the start time.
                fmt::format_to(std::back_inserter(out), " {{ min: {}, max: {}, direction: {} }}",
                               quarrow::json::format_f64_debug(x.min), quarrow::json::format_f64_debug(x.max),
                               direction_name(x.direction));
            } else if constexpr (std::is_same_v<X, SignalType::Array>) {
                // For example, left 7, right 0, Downto, 8 elements of Bit gives "Array { left: 7,
                // right: 0, direction: Downto, element_count: 8, element_type: Bit }".
                fmt::format_to(std::back_inserter(out),
                               " {{ left: {}, right: {}, direction: {}, element_count: {}, element_type: ",
                               x.left, x.right, direction_name(x.direction), x.element_count);
                append_debug(out, *x.element_type);
                out += " }";
            } else if constexpr (std::is_same_v<X, SignalType::Record>) {
                out += " { fields: ";
                append_list(out, x.fields);
                fmt::format_to(std::back_inserter(out), ", element_count: {} }}", x.element_count);
            }
        },
        t.v);
}

void append_debug(std::string& out, const Module& m) {
    out += "Module { name: ";
    append_optional_name(out, m.name);
    out += ", kind: ";
    append_debug(out, m.kind);
    out += ", submodules: ";
    append_list(out, m.submodules);
    out += ", signals: ";
    append_list(out, m.signals);
    out += " }";
}

void append_debug(std::string& out, const DesignHierarchy& h) {
    // The doubled brace in the format string emits a literal opening brace after the type name.
    fmt::format_to(std::back_inserter(out),
                   "DesignHierarchy {{ simulation_id: SimulationId({}), name: ", h.simulation_id);
    append_optional_name(out, h.name);
    out += ", start_time: ";
    out += quarrow::json::format_f64_debug(h.start_time);
    out += ", root_modules: ";
    append_list(out, h.root_modules);
    out += " }";
}

template <typename T>
static std::string debug_of(const T& x) {
    std::string out;
    append_debug(out, x);
    return out;
}

// A direction has no structure, so its debug form is simply its name.
std::string debug(Direction d) { return direction_name(d); }
std::string debug(const SignalType& t) { return debug_of(t); }
std::string debug(const RecordField& f) { return debug_of(f); }
std::string debug(const ModuleKind& k) { return debug_of(k); }
std::string debug(const Signal& s) { return debug_of(s); }
std::string debug(const Module& m) { return debug_of(m); }
std::string debug(const DesignHierarchy& h) { return debug_of(h); }

}  // namespace tavrin
