// The function-like method object shared by every method of a class built in
// C++: a descriptor that binds like a Python function, is called through
// vectorcall, and binds and checks its arguments from a static table.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

namespace rt {
namespace nb = nanobind;

// Entry test of one parameter.
enum class Check : std::uint8_t {
    any,          // no test
    str,          // exactly str
    str_or_none,  // exactly str, or None
    list,         // exactly list
    list_or_none, // exactly list, or None
    dict,         // exactly dict
    dict_or_none, // exactly dict, or None
    int_,         // exactly int (bool rejected)
    to_float,     // converted to a float on entry
};

// Default value of one parameter.
enum class Default : std::uint8_t { required, none, int_7, float_0, comma };

// Declared result type that the result check enforces (None always passes).
enum class Result : std::uint8_t { any, str, list, dict, tuple, float_ };

struct Param {
    const char* name;
    Default default_ = Default::required;
    Check check = Check::any;
    const char* annotation = nullptr; // declared type as text
};

class Call;
using Body = nb::object (*)(Call&);

struct MethodSpec {
    const char* name;
    std::span<const Param> params; // after the instance
    Result result;
    const char* result_annotation;
    const char* doc;
    Body body;
};

// Parameters of one call, bound and checked. Index 0 is the instance, the
// method's parameters follow from 1 in table order.
class Call {
  public:
    static constexpr std::size_t capacity = 24;
    static constexpr std::size_t max_converted = 4;

    nb::handle self() const { return slots_[0]; }
    nb::handle operator[](std::size_t index) const { return slots_[index]; }
    // A parameter converted to a float on entry.
    double real(std::size_t index) const { return PyFloat_AS_DOUBLE(slots_[index]); }

    nb::handle module() const { return module_; }
    // A module-level name, looked up in the module's namespace at each use
    // (then in builtins), as Python code reads a global.
    nb::object global(const char* name) const;

    // One preformatted message through the module's `logger`.
    void info(nb::handle message) const;
    void warning(nb::handle message) const;

  private:
    friend struct Binder;
    PyObject* slots_[capacity + 1];       // borrowed from the caller, the defaults or converted_
    nb::object converted_[max_converted]; // floats made by the entry conversions
    PyObject* module_ = nullptr;
};

// The method type; one per module, made at module initialisation.
nb::object make_method_type(nb::handle module);

// One method object for `spec`, with `__qualname__` "<owner>.<name>".
nb::object make_method(nb::handle method_type, const MethodSpec& spec, nb::handle module,
                       const char* owner);

// The body that `bound` runs when it is one of this runtime's method objects,
// made for `module` and bound to `self`; nullptr for anything else (an
// override, a patched attribute, another module's method).
Body bound_body(nb::handle bound, nb::handle self, nb::handle module) noexcept;

// `self.<name>` and, when fetching it ran no Python code (the generic
// attribute lookup, which found this runtime's method object of `module` in
// the type, no property or __getattribute__ in the way) and gave that method
// bound to `self`, the body it runs; otherwise `body` is nullptr.
struct MethodLookup {
    nb::object bound;
    Body body;
};
MethodLookup look_up_method(nb::handle self, nb::handle name, nb::handle module);

// The body `self.<name>` would run, found without running Python code; nullptr
// where that cannot be told so (it then fetches nothing).
Body peek_method(nb::handle self, nb::handle name, nb::handle module);

} // namespace rt
