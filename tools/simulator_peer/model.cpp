/*
 * Describes what the peer simulates and turns it into per-element value sources. builtin_hierarchy
 * builds a fixed design, and parse_hierarchy_json and load_hierarchy_json build one from JSON. The
 * JSON readers recurse, check each field and the nesting depth, and pass errors up through
 * PEER_TRY. For any signal type and flat element number, generator_for walks arrays and records
 * down to the scalar that holds the element and returns a Generator, whose value_at gives that
 * element's raw value at each step. Elements of bit or std_logic arrays become vector generators
 * that read one bit of a step counter.
 */
#include "model.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "json/json.hpp"

namespace simulator_peer {

using namespace tavrin;
namespace json = quarrow::json;

// The step is shifted by phase, so scalars with equal types but different element numbers do not
// move in lockstep. The vector kinds keep phase 0, and their U/X/Z pattern reads the unshifted
// step.
RawValue Generator::value_at(std::uint64_t step) const {
    const std::uint64_t s = step + phase;
    switch (kind) {
        case Kind::Clock:
            return s & 1;
        case Kind::Logic:
            // Nine states, repeating every nine steps.
            return s % 9;
        case Kind::Int32:
        case Kind::Int64: {
            // A counter that starts at 0 (or the bound nearest to it) and wraps within the range.
            const std::uint64_t span_minus_1 =
                static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
            // This is 0 when the range contains it, otherwise the bound nearest to 0: min for an
            // all-positive range, max for an all-negative one.
            const std::int64_t start = min > 0 ? min : (max < 0 ? max : 0);
            // The counter counts up from min, so start becomes a distance from min; for small
            // (-8..7) this is 8.
            const std::uint64_t offset = static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(min);
            const std::uint64_t stride = kind == Kind::Int32 ? 7 : 1000003;
            std::uint64_t k = offset + s * stride;  // wraps mod 2^64
            // An empty range (max below min) pins k to 0, so the value is min. The full 64-bit
            // range skips the modulo, because span_minus_1 + 1 would wrap to 0. Example, small
            // (-8..7, Int32, phase 0): the span is 16 and the offset 8; step 0 gives k 8 and value
            // 0, step 1 gives k 15 and value 7, and step 2 gives 22 % 16 = 6 and value -2.
            if (max < min)
                k = 0;
            else if (span_minus_1 != UINT64_MAX)
                k %= span_minus_1 + 1;
            const std::uint64_t v = static_cast<std::uint64_t>(min) + k;
            // Int32 values are cut to their low 32 bits, so -2 becomes 0xFFFFFFFE.
            return kind == Kind::Int32 ? static_cast<std::uint32_t>(v) : v;
        }
        case Kind::Real:
            // The wave has amplitude 100 and one period about every 63 steps (2π/0.1); the raw
            // value is the double's bit pattern.
            return std::bit_cast<std::uint64_t>(100.0 * std::sin(static_cast<double>(s) * 0.1));
        case Kind::VectorBit:
        case Kind::VectorLogic: {
            // Element 0 reads the highest bit: in an 8-element vector, element 0 shifts by 7 and
            // element 7 by 0. generator_for only builds these with index below width. Elements
            // above bit 63 of the counter, as in the 70-element wide, always read 0.
            const std::uint32_t shift = width - 1 - index;
            const std::uint64_t bit = shift < 64 ? (s >> shift) & 1 : 0;
            if (kind == Kind::VectorBit) return bit;
            // These codes follow the unshifted step. Step 0 is all U, every step that is 15 mod 16
            // is X, and a step that is 7 mod 16 puts Z on element 0 only.
            if (step == 0) return 0;                     // U
            if (step % 16 == 15) return 1;               // X
            if (step % 16 == 7 && index == 0) return 4;  // Z
            return bit ? 3 : 2;                          // 1 or 0
        }
    }
    // Reached only for a Kind outside the listed enumerators.
    return 0;
}

namespace {

// Maps one scalar type to a generator, with phase set to the caller's element number; arrays,
// records and Unsupported give nothing. Integers whose bounds both fit in 32 bits get Int32, so
// count (full 32-bit range) is Int32 and big is Int64.
std::optional<Generator> scalar_generator(const SignalType& t, std::uint64_t phase) {
    Generator g;
    g.phase = phase;
    if (std::holds_alternative<SignalType::Bit>(t.v)) {
        g.kind = Generator::Kind::Clock;
    } else if (std::holds_alternative<SignalType::Logic>(t.v)) {
        g.kind = Generator::Kind::Logic;
    } else if (const auto* i = std::get_if<SignalType::Integer>(&t.v)) {
        g.kind =
            (i->min >= INT32_MIN && i->max <= INT32_MAX) ? Generator::Kind::Int32 : Generator::Kind::Int64;
        g.min = i->min;
        g.max = i->max;
    } else if (std::holds_alternative<SignalType::Real>(t.v)) {
        g.kind = Generator::Kind::Real;
    } else {
        return std::nullopt;
    }
    return g;
}

}  // namespace

// The signal id is not used: the generator depends only on the type and the element.
std::optional<Generator> generator_for(const SignalType& type, std::uint32_t /*signal*/,
                                       std::uint32_t element) {
    // A bit or std_logic array is read as one counter with the element as its bit position; an
    // index past the end gives nothing.
    if (const auto* a = std::get_if<SignalType::Array>(&type.v)) {
        if (element >= a->element_count) return std::nullopt;
        const SignalType& et = *a->element_type;
        if (std::holds_alternative<SignalType::Bit>(et.v) ||
            std::holds_alternative<SignalType::Logic>(et.v)) {
            Generator g;
            g.kind = std::holds_alternative<SignalType::Bit>(et.v) ? Generator::Kind::VectorBit
                                                                   : Generator::Kind::VectorLogic;
            g.width = a->element_count;
            g.index = element;
            return g;
        }
    }
    // Descend to the scalar that holds the element, as the server does.
    const SignalType* t = &type;
    std::uint32_t k = element;
    // Each pass goes one level down. The guard caps the walk at 1000 levels and gives nothing
    // beyond that.
    for (int guard = 0; guard < 1000; ++guard) {
        if (const auto* a = std::get_if<SignalType::Array>(&t->v)) {
            if (k >= a->element_count) return std::nullopt;
            // An array's elements lie back to back, c per array element, so k modulo c is the
            // position inside the element that holds it. Arrays reached here, such as a record's
            // bit-vector field, end in scalar generators, never the vector kind.
            std::uint32_t c = a->element_type->element_count();
            // An element type with no elements would make the modulo below divide by zero.
            if (c == 0) return std::nullopt;
            t = a->element_type.get();
            k %= c;
        } else if (const auto* r = std::get_if<SignalType::Record>(&t->v)) {
            if (k >= r->element_count) return std::nullopt;
            const RecordField* found = nullptr;
            // This finds the field whose offset range holds k; in rec, element 0 is a and elements
            // 1 to 4 are b. The end is summed in 64 bits so that a large offset cannot wrap.
            for (const RecordField& f : r->fields) {
                std::uint64_t end = std::uint64_t{f.element_offset} + f.typ.element_count();
                if (f.element_offset <= k && k < end) {
                    found = &f;
                    break;
                }
            }
            if (!found) return std::nullopt;
            // Example, rec element 3: b matches (1 <= 3 < 5) and k becomes 2.
            k -= found->element_offset;
            t = &found->typ;
        } else {
            // At a scalar only position 0 exists. The phase is the original element number, not k,
            // so the five elements of rec get phases 0 to 4.
            if (k != 0) return std::nullopt;
            return scalar_generator(*t, element);
        }
    }
    return std::nullopt;
}

namespace {

// The element count is the inclusive distance between the bounds in either direction: both 7
// downto 0 and 0 to 7 give 8.
SignalType bit_vector(std::int32_t left, std::int32_t right, Direction d, SignalType element) {
    SignalType::Array a;
    a.left = left;
    a.right = right;
    a.direction = d;
    a.element_count = static_cast<std::uint32_t>(std::abs(left - right) + 1);
    *a.element_type = std::move(element);
    return SignalType(std::move(a));
}

Module entity(std::string name, std::string ent, std::string arch) {
    Module m;
    m.name = std::move(name);
    m.kind.v = ModuleKind::DesignEntity{std::move(ent), std::move(arch)};
    return m;
}

}  // namespace

// Ids are fixed so that tests can name signals. Extra bit signals count up from 1001 and extra
// integers from 3001, all in one root module load after tb and pkg; load exists only when either
// count is above 0.
DesignHierarchy builtin_hierarchy(SimulationId id, std::uint32_t extra, std::uint32_t extra_integers) {
    DesignHierarchy h;
    h.simulation_id = id;
    h.name = "tb";
    h.start_time = 0.0;

    Module tb = entity("tb", "tb", "sim");
    tb.signals.push_back({"clk", 1, SignalType::Bit{}});
    tb.signals.push_back({"sl", 2, SignalType::Logic{}});
    tb.signals.push_back({"count", 3, SignalType::Integer{INT32_MIN, INT32_MAX, Direction::To}});
    tb.signals.push_back({"big", 4, SignalType::Integer{INT64_MIN, INT64_MAX, Direction::To}});
    tb.signals.push_back({"level", 5, SignalType::Real{-1.0e308, 1.0e308, Direction::To}});
    tb.signals.push_back({"bits", 6, bit_vector(7, 0, Direction::Downto, SignalType::Bit{})});
    tb.signals.push_back({"bus", 7, bit_vector(0, 7, Direction::To, SignalType::Logic{})});
    SignalType::Record rec;
    rec.fields.push_back({"a", SignalType::Bit{}, 0});
    rec.fields.push_back({"b", bit_vector(3, 0, Direction::Downto, SignalType::Bit{}), 1});
    // Set by hand to match the fields: a at offset 0, and b's four elements at offsets 1 to 4.
    rec.element_count = 5;
    tb.signals.push_back({"rec", 8, SignalType(std::move(rec))});
    tb.signals.push_back({"opaque", 9, SignalType::Unsupported{}});
    tb.signals.push_back({"small", 10, SignalType::Integer{-8, 7, Direction::To}});

    Module dut = entity("dut", "counter", "rtl");
    dut.signals.push_back({"q", 11, bit_vector(3, 0, Direction::Downto, SignalType::Bit{})});
    dut.signals.push_back({"en", 12, SignalType::Logic{}});
    Module core = entity("core", "core", "rtl");
    core.signals.push_back({"acc", 13, SignalType::Integer{0, 255, Direction::To}});
    core.signals.push_back({"wide", 14, bit_vector(69, 0, Direction::Downto, SignalType::Logic{})});
    dut.submodules.push_back(std::move(core));
    tb.submodules.push_back(std::move(dut));
    h.root_modules.push_back(std::move(tb));

    Module pkg;
    pkg.name = "pkg";
    pkg.kind.v = ModuleKind::Package{};
    pkg.signals.push_back({"global_flag", 15, SignalType::Bit{}});
    h.root_modules.push_back(std::move(pkg));

    if (extra > 0 || extra_integers > 0) {
        Module load = entity("load", "load", "gen");
        load.signals.reserve(extra + extra_integers);
        for (std::uint32_t i = 0; i < extra; ++i) {
            // Appended rather than "b" + std::to_string(i): g++ 12 at -O3 reports a false
            // -Wrestrict inside that operator+ (a known false positive of this version).
            std::string name = "b";
            name += std::to_string(i);
            load.signals.push_back({std::move(name), 1001 + i, SignalType::Bit{}});
        }
        for (std::uint32_t i = 0; i < extra_integers; ++i) {
            std::string name = "n";
            name += std::to_string(i);
            load.signals.push_back(
                {std::move(name), 3001 + i, SignalType::Integer{INT32_MIN, INT32_MAX, Direction::To}});
        }
        h.root_modules.push_back(std::move(load));
    }
    return h;
}

// --- JSON ------------------------------------------------------------------------

namespace {

using quarrow::fail;
using quarrow::Result;

// Searches the object's members in order and returns the first one with the key; anything that is
// not an object has no members.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    for (const json::Member& m : v.as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Works like member, but a non-object or a missing key becomes an error that names the problem.
Result<const json::Value*> need(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
    const json::Value* m = member(v, key);
    if (!m) return fail(json::missing_field(key));
    return m;
}

// The JSON value keeps negative and non-negative integers apart. An unsigned value above
// INT64_MAX, a float or any other kind fails.
Result<std::int64_t> read_i64(const json::Value& v) {
    if (v.is_negative()) return v.as_negative();
    if (v.is_unsigned() && v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.as_unsigned());
    return fail(json::invalid_type(v, "i64"));
}

// A value outside 32 bits is reported as an invalid value, and so is one that was not an integer
// at all.
Result<std::int32_t> read_i32(const json::Value& v) {
    auto r = read_i64(v);
    if (!r.ok() || *r < INT32_MIN || *r > INT32_MAX) return fail(json::invalid_value(v, "i32"));
    return static_cast<std::int32_t>(*r);
}

// A null bound reads as NaN; any other value goes through read_f64.
Result<double> read_bound(const json::Value& v) {
    if (v.is_null()) return std::nan("");
    return json::read_f64(v);
}

// Only the exact strings To and Downto are accepted.
Result<Direction> read_direction(const json::Value& v) {
    if (v.is_string() && v.as_string() == "To") return Direction::To;
    if (v.is_string() && v.as_string() == "Downto") return Direction::Downto;
    return fail(std::string("expected \"To\" or \"Downto\""));
}

// Evaluates expr into var_r. On failure it returns that error from the enclosing function;
// otherwise it moves the value into var. It declares two names, so each use in one scope needs its
// own var.
#define PEER_TRY(var, expr)                                     \
    auto var##_r = (expr);                                      \
    if (!var##_r.ok()) return fail(std::move(var##_r).error()); \
    auto var = std::move(var##_r).value()

// Unit types are bare strings. The others are objects with exactly one key, the variant name,
// which holds the fields. depth grows by one per nested element type, and past 100 the read fails,
// which bounds the recursion on malformed input.
Result<SignalType> read_type(const json::Value& v, unsigned depth) {
    if (depth > 100) return fail(std::string("types nested too deeply"));
    if (v.is_string()) {
        const std::string& s = v.as_string();
        if (s == "Bit") return SignalType(SignalType::Bit{});
        if (s == "Logic") return SignalType(SignalType::Logic{});
        if (s == "Unsupported") return SignalType(SignalType::Unsupported{});
        return fail("unknown signal type " + s);
    }
    if (!v.is_object() || v.as_object().size() != 1) return fail(std::string("expected a signal type"));
    const json::Member& m = v.as_object().front();
    const json::Value& f = m.value;
    if (m.key == "Integer") {
        // Every field is looked up before any is converted, so a missing field is reported ahead
        // of a malformed one.
        PEER_TRY(mn, need(f, "min"));
        PEER_TRY(mx, need(f, "max"));
        PEER_TRY(dir, need(f, "direction"));
        PEER_TRY(a, read_i64(*mn));
        PEER_TRY(b, read_i64(*mx));
        PEER_TRY(d, read_direction(*dir));
        return SignalType(SignalType::Integer{a, b, d});
    }
    if (m.key == "Real") {
        PEER_TRY(mn, need(f, "min"));
        PEER_TRY(mx, need(f, "max"));
        PEER_TRY(dir, need(f, "direction"));
        PEER_TRY(a, read_bound(*mn));
        PEER_TRY(b, read_bound(*mx));
        PEER_TRY(d, read_direction(*dir));
        return SignalType(SignalType::Real{a, b, d});
    }
    if (m.key == "Array") {
        SignalType::Array a;
        PEER_TRY(l, need(f, "left"));
        PEER_TRY(r, need(f, "right"));
        PEER_TRY(dir, need(f, "direction"));
        PEER_TRY(c, need(f, "element_count"));
        PEER_TRY(et, need(f, "element_type"));
        PEER_TRY(lv, read_i32(*l));
        PEER_TRY(rv, read_i32(*r));
        PEER_TRY(d, read_direction(*dir));
        PEER_TRY(cv, json::read_u32(*c));
        PEER_TRY(etv, read_type(*et, depth + 1));
        a.left = lv;
        a.right = rv;
        a.direction = d;
        // element_count is stored as read; generator_for relies on it for bounds.
        a.element_count = cv;
        *a.element_type = std::move(etv);
        return SignalType(std::move(a));
    }
    // fields must be an array. Each field's name, type and offset are read in turn, and the first
    // bad field ends the read.
    if (m.key == "Record") {
        SignalType::Record rec;
        PEER_TRY(fields, need(f, "fields"));
        PEER_TRY(c, need(f, "element_count"));
        if (!fields->is_array()) return fail(std::string("fields: expected an array"));
        for (const json::Value& fv : fields->as_array()) {
            PEER_TRY(n, need(fv, "name"));
            PEER_TRY(t, need(fv, "typ"));
            PEER_TRY(o, need(fv, "element_offset"));
            PEER_TRY(nv, json::read_string(*n));
            PEER_TRY(tv, read_type(*t, depth + 1));
            PEER_TRY(ov, json::read_u32(*o));
            rec.fields.push_back({std::move(nv), std::move(tv), ov});
        }
        // The record's element_count is read after the fields and taken as written.
        PEER_TRY(cv, json::read_u32(*c));
        rec.element_count = cv;
        return SignalType(std::move(rec));
    }
    return fail("unknown signal type " + m.key);
}

// Module nesting has its own depth counter; each signal type starts its count at 0.
Result<Module> read_module(const json::Value& v, unsigned depth) {
    if (depth > 100) return fail(std::string("modules nested too deeply"));
    Module mod;
    PEER_TRY(name, need(v, "name"));
    // A null name leaves the module's name at its default.
    if (!name->is_null()) {
        PEER_TRY(n, json::read_string(*name));
        mod.name = std::move(n);
    }
    PEER_TRY(kind, need(v, "kind"));
    // The kind is either the string Package or an object holding DesignEntity with entity and
    // architecture.
    if (kind->is_string() && kind->as_string() == "Package") {
        mod.kind.v = ModuleKind::Package{};
    } else {
        PEER_TRY(de, need(*kind, "DesignEntity"));
        PEER_TRY(e, need(*de, "entity"));
        PEER_TRY(a, need(*de, "architecture"));
        PEER_TRY(ev, json::read_string(*e));
        PEER_TRY(av, json::read_string(*a));
        mod.kind.v = ModuleKind::DesignEntity{std::move(ev), std::move(av)};
    }
    // submodules and signals may be absent, but when present each must be an array.
    if (const json::Value* subs = member(v, "submodules")) {
        if (!subs->is_array()) return fail(std::string("submodules: expected an array"));
        for (const json::Value& s : subs->as_array()) {
            PEER_TRY(m, read_module(s, depth + 1));
            mod.submodules.push_back(std::move(m));
        }
    }
    if (const json::Value* sigs = member(v, "signals")) {
        if (!sigs->is_array()) return fail(std::string("signals: expected an array"));
        for (const json::Value& s : sigs->as_array()) {
            PEER_TRY(n, need(s, "name"));
            PEER_TRY(id, need(s, "id"));
            PEER_TRY(t, need(s, "typ"));
            PEER_TRY(nv, json::read_string(*n));
            // Signal ids must be nonzero.
            PEER_TRY(idv, json::read_nonzero_u32(*id));
            PEER_TRY(tv, read_type(*t, 0));
            mod.signals.push_back({std::move(nv), idv, std::move(tv)});
        }
    }
    return mod;
}

Result<std::vector<Module>> read_modules(const json::Value& v) {
    if (!v.is_array()) return fail(std::string("root_modules: expected an array"));
    std::vector<Module> out;
    for (const json::Value& m : v.as_array()) {
        PEER_TRY(mod, read_module(m, 0));
        out.push_back(std::move(mod));
    }
    return out;
}

}  // namespace

// A bare array yields only modules, leaving simulation_id, name and start_time at their defaults.
// An object may give any of those and must have root_modules.
Result<DesignHierarchy> parse_hierarchy_json(std::string_view text) {
    PEER_TRY(doc, json::parse(text));
    DesignHierarchy h;
    if (doc.is_array()) {
        PEER_TRY(mods, read_modules(doc));
        h.root_modules = std::move(mods);
        return h;
    }
    if (const json::Value* id = member(doc, "simulation_id")) {
        PEER_TRY(idv, json::read_u64(*id));
        h.simulation_id = idv;
    }
    // A null name, like an absent one, keeps the default.
    if (const json::Value* name = member(doc, "name"); name && !name->is_null()) {
        PEER_TRY(n, json::read_string(*name));
        h.name = std::move(n);
    }
    if (const json::Value* st = member(doc, "start_time")) {
        PEER_TRY(stv, json::read_f64(*st));
        h.start_time = stv;
    }
    PEER_TRY(roots, need(doc, "root_modules"));
    PEER_TRY(mods, read_modules(*roots));
    h.root_modules = std::move(mods);
    return h;
}

// Reads the whole file in binary mode so the bytes reach the parser unchanged, and prefixes any
// parse error with the path.
Result<DesignHierarchy> load_hierarchy_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return quarrow::failf("cannot open {}", path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_hierarchy_json(ss.str()).context("reading hierarchy " + path.string());
}

}  // namespace simulator_peer
