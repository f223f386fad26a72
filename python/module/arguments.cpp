// The module's argument checks and their messages.
#include "arguments.h"

#include "system/threads.h"
#include "timing/option_checks.h"

#include <pybind11/numpy.h>

#include <limits>

namespace iqconv_module {

PyObject *numpy_bool_type = nullptr;

std::string type_name(py::handle value)
{
    return Py_TYPE(value.ptr())->tp_name;
}

py::int_ integer_argument(py::handle value, const char *name)
{
    // True and False are ints to Python, but a flag passed where a number
    // belongs is more likely a slip than a choice, so they are refused.
    const bool is_bool = PyBool_Check(value.ptr()) ||
                         (numpy_bool_type != nullptr &&
                          PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(numpy_bool_type)));
    if (is_bool || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(value));
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index);
}

long long bounded_argument(py::handle value, const char *name, long long low, long long high,
                           const char *range)
{
    const py::int_ number = integer_argument(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow != 0 || v < low || v > high)
        throw py::value_error(std::string(name) + " must be " + range + ", not " +
                              py::repr(number).cast<std::string>());
    return v;
}

uint64_t page_argument(py::handle value, const char *name)
{
    const py::int_ number = integer_argument(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0))
        throw py::value_error(std::string(name) + " must be 0 or more, not " +
                              py::repr(number).cast<std::string>());
    // More pages than any file holds mean the same as the most there are.
    if (overflow > 0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

uint64_t pages_argument(py::handle pages)
{
    return pages.is_none() ? std::numeric_limits<uint64_t>::max() : page_argument(pages, "pages");
}

namespace {

// Returns whether dtype asks for complex64 samples; anything but int16 or complex64 raises ValueError.
bool complex_dtype(py::handle dtype)
{
    const char *refusal = "dtype must be 'int16' or 'complex64', not ";
    if (PyUnicode_Check(dtype.ptr())) {
        const std::string name = dtype.cast<std::string>();
        if (name == "int16")
            return false;
        if (name == "complex64")
            return true;
        throw py::value_error(refusal + py::repr(dtype).cast<std::string>());
    }
    // NumPy's own dtype objects and scalar types, such as numpy.int16, are
    // taken for what they are; byte orders other than the host's are not.
    py::module_ numpy = py::module_::import("numpy");
    const py::object dtype_type = numpy.attr("dtype");
    const bool numpy_type = PyType_Check(dtype.ptr()) &&
                            PyObject_IsSubclass(dtype.ptr(), numpy.attr("generic").ptr()) == 1;
    if (py::isinstance(dtype, dtype_type) || numpy_type) {
        const py::object d = dtype_type(dtype);
        if (d.equal(dtype_type("int16")))
            return false;
        if (d.equal(dtype_type("complex64")))
            return true;
    }
    throw py::value_error(refusal + py::repr(dtype).cast<std::string>());
}

// Reads an integer key into the options' field, or past 64 bits keeps its
// repr in huge and puts a value the check refuses in the field.
void key_argument(py::handle value, const char *name, int64_t &field, std::string &huge)
{
    const py::int_ number = integer_argument(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    field = overflow < 0 ? std::numeric_limits<int64_t>::min()
            : overflow > 0 ? std::numeric_limits<int64_t>::max() : v;
    if (overflow != 0)
        huge = py::repr(number).cast<std::string>();
}

// Raises ValueError with the words the block uses too when the options are
// refused, a key past 64 bits shown as Python writes it.
void check_options(const core_options_t &options, const std::string *huge = nullptr)
{
    option_refusal_t refusal;
    if (check_core_options(options, refusal))
        return;
    if (huge != nullptr && refusal.option <= core_flag_mask && !huge[refusal.option].empty())
        write_refusal(refusal.option, refusal.reason, huge[refusal.option].c_str(), refusal.text);
    throw py::value_error(refusal.text);
}

} // namespace

call_keys_t call_keys(py::handle dtype, py::handle iq_polarity, py::handle pps_polarity,
                      py::handle flag_value, py::handle flag_mask, py::handle threads,
                      py::handle flags)
{
    call_keys_t keys;
    // A flag, and only a flag: a number here is more likely a slip.
    if (!PyBool_Check(flags.ptr()))
        throw py::type_error("flags must be True or False, not " + type_name(flags));
    keys.flags = flags.ptr() == Py_True;
    core_options_t options = default_core_options();
    std::string huge[core_flag_mask + 1];
    key_argument(iq_polarity, "iq_polarity", options.iq_polarity, huge[core_iq_polarity]);
    key_argument(pps_polarity, "pps_polarity", options.pps_polarity, huge[core_pps_polarity]);
    key_argument(flag_value, "flag_value", options.flag_value, huge[core_flag_value]);
    key_argument(flag_mask, "flag_mask", options.flag_mask, huge[core_flag_mask]);
    check_options(options, huge);
    keys.complex_output = complex_dtype(dtype);
    keys.threads = static_cast<size_t>(processor_count());
    if (!threads.is_none())
        keys.threads = static_cast<size_t>(bounded_argument(
            threads, "threads", 1, std::numeric_limits<int>::max(), "1 or more"));
    keys.keys = make_decode_keys(static_cast<uint16_t>(options.pps_polarity),
                                 static_cast<uint16_t>(options.iq_polarity),
                                 static_cast<uint16_t>(options.flag_mask),
                                 static_cast<uint16_t>(options.flag_value));
    return keys;
}

double rate_argument(py::handle value)
{
    if (value.is_none())
        return 0;
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                       py::hasattr(value, "__float__")))
        throw py::type_error("sample_rate must be a number of hertz, not " + type_name(value));
    const double rate = PyFloat_AsDouble(value.ptr());
    if (rate == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    core_options_t options = default_core_options();
    options.sample_rate_given = true;
    options.sample_rate = rate;
    check_options(options);
    return rate;
}

std::string pps_argument(py::handle value)
{
    if (value.is_none())
        return std::string();
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error("pps_time must be an RFC 3339 UTC time as str, not " + type_name(value));
    const std::string text = value.cast<std::string>();
    core_options_t options = default_core_options();
    options.pps_time = text.c_str();
    check_options(options);
    return text;
}

} // namespace iqconv_module
