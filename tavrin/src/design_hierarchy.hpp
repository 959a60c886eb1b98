// The design hierarchy a simulator sends first: design units (entities with
// their architectures, and packages), the signals each declares, and the VHDL
// type of every signal. Plain values with deep-copy semantics: copying a
// Module copies every name, signal and type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/src/time.hpp"

namespace quarrow::json {
class Writer;
}

namespace tavrin {

// A heap-held value with value semantics (deep copy, compare by content);
// lets a type contain itself.
template <typename T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    ~Box() = default;

    T& operator*() noexcept { return *p_; }
    const T& operator*() const noexcept { return *p_; }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }
    T* get() noexcept { return p_.get(); }
    const T* get() const noexcept { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;  // never null, except after being moved from
};

// The direction of a VHDL range (wire tags 0 and 1).
enum class Direction : std::uint8_t { To = 0, Downto = 1 };

struct SignalType;
struct RecordField;

struct SignalType {
    struct Bit {
        friend bool operator==(const Bit&, const Bit&) = default;
    };
    struct Logic {
        friend bool operator==(const Logic&, const Logic&) = default;
    };
    struct Integer {
        std::int64_t min = 0;
        std::int64_t max = 0;
        Direction direction = Direction::To;
        friend bool operator==(const Integer&, const Integer&) = default;
    };
    struct Real {
        double min = 0.0;
        double max = 0.0;
        Direction direction = Direction::To;
        friend bool operator==(const Real&, const Real&) = default;
    };
    struct Array {
        std::int32_t left = 0;
        std::int32_t right = 0;
        Direction direction = Direction::To;
        std::uint32_t element_count = 0;  // scalar elements of the whole array
        Box<SignalType> element_type;
        friend bool operator==(const Array&, const Array&) = default;
    };
    struct Record {
        std::vector<RecordField> fields;
        std::uint32_t element_count = 0;  // scalar elements of the whole record
        friend bool operator==(const Record&, const Record&);
    };
    struct Unsupported {
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };

    // Alternative index = wire tag (0 Bit .. 6 Unsupported).
    using Variant = std::variant<Bit, Logic, Integer, Real, Array, Record, Unsupported>;
    Variant v;

    SignalType();
    SignalType(Bit x);
    SignalType(Logic x);
    SignalType(Integer x);
    SignalType(Real x);
    SignalType(Array x);
    SignalType(Record x);
    SignalType(Unsupported x);
    SignalType(const SignalType&);
    SignalType(SignalType&&) noexcept;
    SignalType& operator=(const SignalType&);
    SignalType& operator=(SignalType&&) noexcept;
    ~SignalType();

    std::size_t tag() const noexcept { return v.index(); }
    // Array and Record are composite; every other type has the single element 0.
    bool is_composite() const noexcept;
    // element_count of a composite type, 1 otherwise.
    std::uint32_t element_count() const noexcept;

    friend bool operator==(const SignalType& a, const SignalType& b);
};

struct RecordField {
    std::string name;
    SignalType typ;
    std::uint32_t element_offset = 0;
    friend bool operator==(const RecordField&, const RecordField&) = default;
};

struct ModuleKind {
    struct DesignEntity {
        std::string entity;
        std::string architecture;
        friend bool operator==(const DesignEntity&, const DesignEntity&) = default;
    };
    struct Package {
        friend bool operator==(const Package&, const Package&) = default;
    };
    // Alternative index = wire tag (0 DesignEntity, 1 Package).
    std::variant<DesignEntity, Package> v;

    std::size_t tag() const noexcept { return v.index(); }
    friend bool operator==(const ModuleKind&, const ModuleKind&) = default;
};

struct Signal {
    std::string name;
    SignalInstanceId id = 1;  // never 0
    SignalType typ;
    friend bool operator==(const Signal&, const Signal&) = default;
};

struct Module {
    std::optional<std::string> name;
    ModuleKind kind;
    std::vector<Module> submodules;
    std::vector<Signal> signals;

    // Deep copy of a list of modules (the copy shares no storage).
    static std::vector<Module> clone(const std::vector<Module>& modules);

    friend bool operator==(const Module&, const Module&);
};

struct DesignHierarchy {
    SimulationId simulation_id = 0;
    std::optional<std::string> name;
    double start_time = 0.0;
    std::vector<Module> root_modules;

    friend bool operator==(const DesignHierarchy&, const DesignHierarchy&);
};

// Names of the variants ("To", "Downto"; "Bit" .. "Unsupported").
const char* direction_name(Direction d) noexcept;
const char* signal_type_name(const SignalType& t) noexcept;

// JSON forms: snake_case keys in field order, externally tagged enums
// ("Package", {"DesignEntity":{...}}, "Bit", {"Integer":{...}}), a module
// without name as "name":null, non-finite Real bounds as null.
void write_json(quarrow::json::Writer& w, Direction d);
void write_json(quarrow::json::Writer& w, const SignalType& t);
void write_json(quarrow::json::Writer& w, const RecordField& f);
void write_json(quarrow::json::Writer& w, const ModuleKind& k);
void write_json(quarrow::json::Writer& w, const Signal& s);
void write_json(quarrow::json::Writer& w, const Module& m);
// A JSON array of modules (the "rootModules" member of gotDesignHierarchy).
void write_json(quarrow::json::Writer& w, const std::vector<Module>& modules);
std::string to_json(const Module& m);

// Diagnostic (debug) forms, e.g.
// Module { name: Some("top"), kind: DesignEntity { entity: "top", architecture: "rtl" },
//   submodules: [], signals: [Signal { name: "clk", id: SignalInstanceId(1), typ: Logic }] }
std::string debug(Direction d);
std::string debug(const SignalType& t);
std::string debug(const RecordField& f);
std::string debug(const ModuleKind& k);
std::string debug(const Signal& s);
std::string debug(const Module& m);
std::string debug(const DesignHierarchy& h);
void append_debug(std::string& out, const SignalType& t);
void append_debug(std::string& out, const Module& m);
void append_debug(std::string& out, const DesignHierarchy& h);

}  // namespace tavrin
