// core.cpp: argument matching, conversions, exception translation, classes and arrays.
#define OMBREL_NUMPY_IMPORT
#include "numpy.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "../env.hpp"

namespace bind {

namespace {
// Returns the qualified name of o's type, or "object" when it cannot be read or encoded; the
// pending error is cleared so the caller can still raise its own message.
std::string type_qualname(PyObject* o) {
    Ref q(PyType_GetQualName(Py_TYPE(o)));
    if (!q) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n);
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

// Returns the `__module__` of o's type, or an empty string when it is missing, not a str, or
// cannot be encoded; the error is cleared so a failed lookup just means "not a match".
std::string type_module(PyObject* o) {
    Ref m(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    if (!m || !PyUnicode_Check(m.get())) {
        PyErr_Clear();
        return "";
    }
    const char* s = PyUnicode_AsUTF8AndSize(m.get(), nullptr);
    if (!s) {
        PyErr_Clear();
        return "";
    }
    return s;
}
}  // namespace

// None gets its own wording because its type's qualified name would read as a class rather than
// the value the user passed.
[[noreturn]] void not_instance(PyObject* o, const char* expected) {
    if (o == Py_None)
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    else
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                     type_qualname(o).c_str(), expected);
    throw PyFail{};
}

// The class is created on the first call and kept in a function-local static, so every later call
// returns the same object; init_runtime makes that first call so the class exists before any call
// needs it.
PyObject* fatal_error_type() {
    // Derived from BaseException so that `except Exception` does not swallow our own bugs.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "ombrel._core.FatalError",
        "An internal fault of the native core (a broken invariant, an index out of range or an "
        "exhausted allocation). It derives from BaseException, not Exception.",
        PyExc_BaseException, nullptr);
    return type;
}

// PyNumber_Index accepts int and objects with `__index__`; a float fails here with the
// interpreter's TypeError, so 2.0 is not taken as an integer.
PyObject* as_index(PyObject* o) { return check(PyNumber_Index(o)); }

[[noreturn]] void wrong_tuple_length(std::size_t expected, Py_ssize_t got) {
    PyErr_Format(PyExc_TypeError, "expected a tuple of %zu floats, got a tuple of %zd items",
                 expected, got);
    throw PyFail{};
}

[[noreturn]] void out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyFail{};
}

// Only the True and False singletons and NumPy's boolean scalars are accepted; 0, 1 and other
// truthy objects fall through to the TypeError.
bool Convert<bool>::from(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // NumPy's boolean scalars (numpy.bool, formerly numpy.bool_).
    if (o != Py_None && type_module(o) == "numpy") {
        const std::string q = type_qualname(o);
        // Both qualified names are accepted because NumPy has named its boolean scalar type either
        // way; the value then comes from the scalar's own truth test.
        if (q == "bool" || q == "bool_") {
            int v = PyObject_IsTrue(o);
            if (v < 0) throw PyFail{};
            return v != 0;
        }
    }
    not_instance(o, "bool");
}

// The length comes from the encoder, so a str with embedded NUL characters keeps them; a str that
// UTF-8 cannot encode, such as one with a lone surrogate, raises from the encoder.
std::string Convert<std::string>::from(PyObject* o) {
    if (!PyUnicode_Check(o)) not_instance(o, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyFail{};
    return std::string(s, static_cast<std::size_t>(n));
}

// Only exact bytes or subclasses pass, not bytearray or memoryview; the copy goes through
// paced_append so that a very large record can be stopped by Ctrl-C.
Bytes Convert<Bytes>::from(PyObject* o) {
    if (!PyBytes_Check(o)) not_instance(o, "bytes");
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw PyFail{};
    Bytes out;
    paced_append(out.data, data, static_cast<std::size_t>(n));
    return out;
}

// After rejecting str and non-sequences, returns a new reference to o itself; callers then index
// it with the sequence protocol.
Ref sequence_items(PyObject* o) {
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        not_instance(o, "Sequence");
    return Ref(Py_NewRef(o));
}

namespace {
// Returns false without touching out unless o is a 1-D, C-contiguous, native-byte-order float64
// array, so the caller falls back to the item-by-item path. An empty array returns true with out
// left as it was.
template <class V>
bool f64_array_into(PyObject* o, V& out) {
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISCARRAY_RO(a) ||
        !PyArray_ISNOTSWAPPED(a))
        return false;
    // The array's length is backed by real memory, unlike a sequence's `__len__` claim, so the
    // full size is reserved at once.
    const auto n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const auto* p = static_cast<const double*>(PyArray_DATA(a));
    out.reserve(n);
    constexpr std::size_t piece = PIECE_BYTES / sizeof(double);
    // Copies in pieces of PIECE_BYTES worth of doubles, checking for a raised signal before each
    // piece; the last piece is shortened by min(piece, n - i).
    for (std::size_t i = 0; i < n; i += piece) {
        gil::check();
        // A signal handler runs Python code at the look: one that reallocated the array (a
        // resize without its reference check) would leave p dangling.
        if (PyArray_DATA(a) != p || static_cast<std::size_t>(PyArray_DIM(a, 0)) != n) {
            PyErr_SetString(PyExc_RuntimeError, "the array was resized while it was read");
            throw PyFail{};
        }
        out.insert(out.end(), p + i, p + i + std::min(piece, n - i));
    }
    return true;
}
}  // namespace

bool f64_array_fast(PyObject* o, std::vector<double>& out) { return f64_array_into(o, out); }
bool f64_array_fast(PyObject* o, Buffer<double>& out) { return f64_array_into(o, out); }

namespace {
// Capsule destructor: runs when the array's base object dies and frees the vector that held the
// array's memory.
template <class V>
void free_vector(PyObject* capsule) {
    delete static_cast<V*>(PyCapsule_GetPointer(capsule, "ombrel.buffer"));
}

// Wraps a moved-in vector as a NumPy array without copying: a capsule owns the heap vector and
// becomes the array's base, so the vector lives exactly as long as the array.
template <class V>
PyObject* ndarray_owning(V&& data, const std::vector<std::size_t>& shape, int typenum) {
    std::vector<npy_intp> dims;
    std::size_t count = 1;
    // An empty shape means a 1-D array of all the data; otherwise the product of the dimensions
    // must equal the item count, e.g. shape {2, 3} needs 6 items.
    if (shape.empty()) {
        dims.push_back(static_cast<npy_intp>(data.size()));
        count = data.size();
    } else {
        for (std::size_t d : shape) {
            dims.push_back(static_cast<npy_intp>(d));
            count *= d;
        }
    }
    if (count != data.size()) fatal("array shape does not match its data");
    // With no items, NumPy allocates its own zero-sized array instead of wrapping the data pointer
    // of an empty vector.
    if (data.empty()) {
        return check(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), typenum));
    }
    auto* heap = new V(std::move(data));
    Ref capsule(PyCapsule_New(heap, "ombrel.buffer", &free_vector<V>));
    // If the capsule cannot be made, it does not own the vector yet, so it is freed here; from
    // here on, the capsule's destructor frees it on every path.
    if (!capsule) {
        delete heap;
        throw PyFail{};
    }
    Ref arr(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(), typenum,
                                      heap->data()));
    if (!arr) throw PyFail{};
    // PyArray_SetBaseObject takes over the capsule reference even when it fails, so the capsule is
    // released from its Ref first.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0)
        throw PyFail{};
    return arr.release();
}
}  // namespace

PyObject* ndarray(F64Array::Data&& data, const std::vector<std::size_t>& shape) {
    return ndarray_owning(std::move(data), shape, NPY_DOUBLE);
}
PyObject* ndarray(F64Buffer::Data&& data, const std::vector<std::size_t>& shape) {
    return ndarray_owning(std::move(data), shape, NPY_DOUBLE);
}
PyObject* ndarray(U32Array::Data&& data, const std::vector<std::size_t>& shape) {
    return ndarray_owning(std::move(data), shape, NPY_UINT32);
}

// The bytes object is allocated uninitialised and filled with paced_copy, so a large record can be
// stopped between pieces.
PyObject* Convert<Bytes>::to(const Bytes& b) {
    const std::size_t n = b.data.size();
    Ref out(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
    char* dst = PyBytes_AsString(out.get());
    if (!dst) throw PyFail{};
    paced_copy(b.data.data(), n, dst);
    return out.release();
}

// ---- signatures --------------------------------------------------------------------------------
namespace {
// Strips spaces only; tabs and other whitespace are kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Returns a new reference or null with a Python error set. Quoted text becomes a str with no
// escape processing; text without any of ".eEni" is read as a base-10 int, e.g. "-3"; anything
// else, e.g. "0.5", "1e3", "inf", is parsed by float().
PyObject* parse_literal(std::string_view lit) {
    if (lit == "None") return Py_NewRef(Py_None);
    if (lit == "True") return Py_NewRef(Py_True);
    if (lit == "False") return Py_NewRef(Py_False);
    if (lit.size() >= 2 && (lit.front() == '"' || lit.front() == '\'') && lit.back() == lit.front())
        return PyUnicode_FromStringAndSize(lit.data() + 1, static_cast<Py_ssize_t>(lit.size() - 2));
    const std::string s(lit);
    if (s.find_first_of(".eEni") == std::string::npos) return PyLong_FromString(s.c_str(), nullptr, 10);
    Ref str(PyUnicode_FromString(s.c_str()));
    if (!str) return nullptr;
    return PyFloat_FromString(str.get());
}
}  // namespace

// Parses the text between the first '(' and the last ')'. For example, "f($self, a, b=1.0)" gives
// names {a, b}, defaults {null, 1.0} and required 1.
void parse_signature(std::string_view text, std::string full, Sig& sig) {
    // A Sig belongs to one native function. Executing the module again finds it ready; a second
    // binding of the same native function under another name would share it and show the wrong
    // name and parameters in its argument errors.
    if (sig.ready) {
        if (sig.full != full)
            fatal(msg("{} and {} bind the same native function", sig.full, full));
        return;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        fatal(msg("malformed text signature {}", std::string(text)));
    std::string_view params = text.substr(open + 1, close - open - 1);
    // The Sig is reset before it is filled, so no earlier contents remain.
    sig = Sig{};
    sig.full = std::move(full);
    bool seen_default = false;
    // A trailing comma or spaces after the last parameter leave only blanks, which end the loop
    // without adding an empty name.
    while (!trim(params).empty()) {
        const auto comma = params.find(',');
        std::string_view p = trim(params.substr(0, comma));
        params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
        // The bound-object markers are not parameters the caller passes, so they take no slot.
        if (p == "$self" || p == "$cls" || p == "$module") continue;
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) {
            // A required parameter after an optional one could not be matched positionally, so the
            // binding is rejected when it is parsed.
            if (seen_default) fatal(msg("required parameter after a default in {}", std::string(text)));
            sig.names.emplace_back(p);
            sig.defaults.push_back(nullptr);
            ++sig.required;
        } else {
            seen_default = true;
            sig.names.emplace_back(trim(p.substr(0, eq)));
            PyObject* d = parse_literal(trim(p.substr(eq + 1)));
            if (!d) {
                PyErr_Clear();
                fatal(msg("unreadable default in {}", std::string(text)));
            }
            // The default is a new reference that is never released, because match hands it out as
            // a borrowed slot on every call.
            sig.defaults.push_back(d);  // kept for the life of the process
        }
    }
    sig.ready = true;
}

namespace {
// Joins names in English: {a, b} gives "'a' and 'b'"; {a, b, c} gives "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Returns false so that match can report a failure in a single return statement.
bool type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}
}  // namespace

// Uses the vectorcall layout: args holds nargs positional values followed by one value per kwnames
// entry. slots needs room for every parameter. For "a, b=1.0", a call f(2, b=3) fills slots {2,
// 3}, while f(2, a=3) fails with "multiple values".
bool match(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** slots) {
    const auto total = static_cast<Py_ssize_t>(sig.names.size());
    // The wording follows the interpreter: a fixed count when every parameter is required, else
    // "from R to T", e.g. "f() takes from 1 to 2 positional arguments but 3 were given".
    if (nargs > total) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (sig.required == total)
            return type_error(msg("{} takes {} positional arguments but {} {} given", sig.full,
                                  static_cast<long long>(total), static_cast<long long>(nargs),
                                  verb));
        return type_error(msg("{} takes from {} to {} positional arguments but {} {} given",
                              sig.full, static_cast<long long>(sig.required),
                              static_cast<long long>(total), static_cast<long long>(nargs), verb));
    }
    for (Py_ssize_t i = 0; i < total; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        // Compared as text without encoding it: a keyword that UTF-8 cannot encode (a lone
        // surrogate) names no parameter like any other unknown keyword.
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < total && at < 0; ++i) {
            const std::string& name = sig.names[static_cast<std::size_t>(i)];
            // Parameter names are compared as ASCII; the first equal name wins.
            if (PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0) at = i;
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                         sig.full.c_str(), key);
            return false;
        }
        if (slots[at])
            return type_error(msg("{} got multiple values for argument '{}'", sig.full,
                                  sig.names[static_cast<std::size_t>(at)]));
        // Keyword values follow the positional ones in args, in kwnames order.
        slots[at] = args[nargs + k];
    }
    // Every parameter still empty takes its default, borrowed from the Sig; the remaining ones are
    // reported together in parameter order.
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < total; ++i) {
        if (slots[i]) continue;
        if (sig.defaults[static_cast<std::size_t>(i)])
            slots[i] = sig.defaults[static_cast<std::size_t>(i)];
        else
            missing.push_back(sig.names[static_cast<std::size_t>(i)]);
    }
    if (!missing.empty())
        return type_error(msg("{} missing {} required positional {}: ", sig.full,
                              static_cast<long long>(missing.size()),
                              missing.size() == 1 ? "argument" : "arguments") +
                          quoted_list(missing));
    return true;
}

namespace {
// Adds `note` to the pending exception.
void note_pending(const std::string& note) {
    // The exception is fetched and normalised so that value is an instance that can take a note.
    // When no exception is pending, value stays null and nothing is changed.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        Ref r(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        // An interpreter without add_note: the note is skipped.
        if (!r) PyErr_Clear();
        // The traceback is attached to the instance before it is restored, so the note does not
        // separate the exception from where it arose.
        if (tb) PyException_SetTraceback(value, tb);
    }
    PyErr_Restore(type, value, tb);
}
}  // namespace

void add_note(const std::string& name) { note_pending("while processing '" + name + "'"); }

namespace {
// Our own faults other than Fatal (which has written its message and location already): the
// message, and the call during which the fault arose.
void report(const char* text, const char* where) {
    if (where)
        std::fprintf(stderr, "ombrel: fatal internal error: %s (in %s)\n", text, where);
    else
        std::fprintf(stderr, "ombrel: fatal internal error: %s\n", text);
}
}  // namespace

// Rethrows the stored exception to sort it by type and always returns null, so callers return the
// result as their error value. std::bad_alloc is caught before std::exception because it is one of
// them.
PyObject* translate(std::exception_ptr failure, const char* where) noexcept {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (PyFail&) {
        // A PyFail with nothing pending would otherwise return null with no exception, which the
        // interpreter treats as an error of its own.
        if (!PyErr_Occurred())
            PyErr_SetString(fatal_error_type(), "a conversion failed without an exception");
    } catch (gil::Interrupted&) {
        // A signal handler raised while the call ran (KeyboardInterrupt for Ctrl-C); its
        // exception is set on this thread and every chunk of the call has stopped.
        if (!PyErr_Occurred())
            PyErr_SetString(fatal_error_type(), "a call was interrupted without an exception");
    } catch (Invalid& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (Refused& e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (GpuError& e) {
        PyErr_Format(PyExc_RuntimeError, "no gpu compute path: %s", e.what());
    } catch (WrongType& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::bad_alloc&) {
        report("out of memory", where);
        PyErr_SetString(fatal_error_type(), "out of memory");
    } catch (std::exception& e) {
        // A Fatal is not reported again; every other std::exception has its message printed with
        // the running call's name.
        if (!dynamic_cast<Fatal*>(&e)) report(e.what(), where);
        PyErr_SetString(fatal_error_type(), e.what());
    } catch (...) {
        report("unknown exception", where);
        PyErr_SetString(fatal_error_type(), "unknown internal error");
    }
    return nullptr;
}

// ---- classes -----------------------------------------------------------------------------------
namespace {
// Returns a pointer to a heap copy that is never freed, so the C string stays valid for as long as
// the type or method record may read it.
const char* keep(std::string s) {
    // Type and method records must outlive the process's use of them: never freed.
    auto* p = new std::string(std::move(s));
    return p->c_str();
}
}  // namespace

namespace {
void restore_note(const char* name) {
    note_pending(std::string("while restoring a pickled ") + name);
}
}  // namespace

// Passes result through unchanged; only a failure gets the pickling note.
PyObject* reduced(PyObject* result, const char* name) {
    if (!result) note_pending(std::string("while pickling a ") + name);
    return result;
}

// read_ starts with one false flag per claim; get sets a flag when a length rule reads that claim.
Claims::Claims(const Sig& sig, std::vector<Claim> claims)
    : sig_(sig), claims_(std::move(claims)), read_(claims_.size(), false) {}

// Claims are indexed like sig.names, because read_claims builds one claim per parameter in order.
// Asking for an unknown name or the wrong kind of claim is a binding bug and ends in Fatal.
std::uint64_t Claims::get(std::string_view name, Kind kind) const {
    for (std::size_t i = 0; i < sig_.names.size(); ++i) {
        if (sig_.names[i] != name) continue;
        if (claims_[i].kind != kind)
            fatal(msg("{} has no {} claim for its length rule", sig_.full,
                      kind == Kind::length ? "length" : "count"));
        read_[i] = true;
        return claims_[i].value;
    }
    fatal(msg("{} has no item {} for its length rule", sig_.full, name));
}

std::uint64_t Claims::len(std::string_view name) const { return get(name, Kind::length); }
std::uint64_t Claims::count(std::string_view name) const { return get(name, Kind::count); }

// A length claim the rule has read, say 1000, reserves 1000 items; an unread length claim of 10^9,
// or any count claim, reserves only RESERVE_ITEMS.
std::size_t Claims::room(std::size_t i) const {
    if (!(claims_[i].kind == Kind::length && read_[i])) return RESERVE_ITEMS;
    return static_cast<std::size_t>(claims_[i].value);
}

// Matches Convert<Bytes>::from in type and error, so the claim fails exactly as the later
// conversion would.
std::uint64_t bytes_length(PyObject* o) {
    if (!PyBytes_Check(o)) not_instance(o, "bytes");
    const Py_ssize_t n = PyBytes_Size(o);
    if (n < 0) throw PyFail{};
    return static_cast<std::uint64_t>(n);
}

// Errors other than OverflowError only get the restoring note. An OverflowError is replaced by a
// ValueError with the same text, keeping the argument note already in `__notes__`, and then gets
// the restoring note on top.
PyObject* restored(PyObject* result, const char* name) {
    if (result) return result;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        restore_note(name);
        return nullptr;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The Refs own the fetched OverflowError, so it is dropped once the ValueError replaces it.
    Ref t(type), v(value), trace(tb);
    if (!v) {
        PyErr_Restore(t.release(), v.release(), trace.release());
        return nullptr;
    }
    Ref text(PyObject_Str(v.get()));
    // If str() of the exception fails, error stays null and str's failure is left pending in its
    // place.
    Ref error(text ? PyObject_CallFunctionObjArgs(PyExc_ValueError, text.get(), nullptr) : nullptr);
    if (!error) return nullptr;  // the failure to build it is the pending exception
    // Missing notes, or notes that cannot be copied, are skipped, so the ValueError is raised with
    // or without them.
    Ref notes(PyObject_GetAttrString(v.get(), "__notes__"));
    if (!notes || PyObject_SetAttrString(error.get(), "__notes__", notes.get()) < 0) PyErr_Clear();
    PyErr_SetObject(PyExc_ValueError, error.get());
    restore_note(name);
    return nullptr;
}

// Builds "Name(a=..., b=...)" by calling each shown getter or argument-free method and taking the
// repr of its result. Any failure goes through guard's translation, so repr raises instead of
// returning partial text.
PyObject* repr_items(PyObject* self, const char* name, const std::vector<Shown>& shown) {
    return guard([&]() -> PyObject* {
        std::string out = std::string(name) + "(";
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const Shown& s = shown[i];
            Ref value(check(s.get ? s.get(self, nullptr) : s.call(self, nullptr)));
            Ref text(check(PyObject_Repr(value.get())));
            Py_ssize_t n = 0;
            const char* t = PyUnicode_AsUTF8AndSize(text.get(), &n);
            if (!t) throw PyFail{};
            out += i == 0 ? "" : ", ";
            out += s.name;
            out += "=";
            out.append(t, static_cast<std::size_t>(n));
        }
        out += ")";
        return check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    });
}

namespace {
// The repr's item `name`: a getter, or a method that takes no argument.
Shown shown_item(const Class& c, const char* name) {
    // Getters are searched first; a method qualifies only if its flags are exactly METH_NOARGS,
    // which excludes static ones. A name that matches neither ends in Fatal when the type is made.
    const std::string_view want(name);
    for (const Getter& g : c.getters)
        if (want == g.name) return {name, g.get, nullptr};
    for (const Method& m : c.methods)
        if (want == m.name && m.flags == METH_NOARGS) return {name, nullptr, m.call};
    fatal(msg("{} shows {}, which is neither a getter nor a method without arguments", c.name,
              want));
}
}  // namespace

// The first call builds the type object and stores it in *c.slot; later calls return the stored
// one. The method, getset, slot and spec tables are heap-allocated and never freed, because the
// type keeps pointers into them.
PyObject* class_type(const Class& c) {
    if (*c.slot) return Py_NewRef(reinterpret_cast<PyObject*>(*c.slot));
    auto* methods = new std::vector<PyMethodDef>();
    // The pickling pair is added after the class's own methods, so _restore and `__reduce__` get
    // signatures and docs like any other method.
    std::vector<Method> rows = c.methods;
    rows.push_back(c.pickle.restore);
    rows.push_back(c.pickle.reduce);
    for (const Method& m : rows) {
        parse_signature(m.signature, std::string(c.name) + "." + m.name + "()", *m.sig);
        // The parsed names exclude $self, so they must equal the native arity; a mismatch means
        // the signature and the function disagree.
        if (m.sig->names.size() != m.arity)
            fatal(msg("signature of {}.{} does not match its native arity", c.name, m.name));
        // A signature, "\n--\n\n", then the doc is CPython's docstring layout for
        // `__text_signature__`.
        std::string doc = std::string(m.signature) + "\n--\n\n" + m.doc;
        methods->push_back({m.name, m.call, m.flags, keep(std::move(doc))});
    }
    // Each table ends with an all-null row, which CPython requires as the end marker.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    // The repr items are resolved before the type exists, so a bad name fails during setup rather
    // than on the first repr.
    c.slot_shown->clear();
    for (const char* name : c.shown) c.slot_shown->push_back(shown_item(c, name));
    auto* getset = new std::vector<PyGetSetDef>();
    for (const Getter& g : c.getters)
        getset->push_back({g.name, g.get, nullptr, g.doc, nullptr});
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_doc, const_cast<char*>(c.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(c.dealloc)},
        {Py_tp_methods, methods->data()},
        {Py_tp_getset, getset->data()},
        {Py_tp_repr, reinterpret_cast<void*>(c.repr)},
        {0, nullptr},
    };
    // The instantiation flag leaves the type without a Python constructor, so instances come only
    // from native code, static methods or _restore.
    auto* spec = new PyType_Spec{
        keep(std::string("ombrel._core.") + c.name), static_cast<int>(c.basicsize), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots->data()};
    PyObject* type = PyType_FromSpec(spec);
    if (!type) throw PyFail{};
    *c.slot = reinterpret_cast<PyTypeObject*>(type);
    *c.slot_name = c.name;
    // The stored reference keeps the type alive for the process; the caller gets a second
    // reference of its own.
    return Py_NewRef(type);  // one reference stays in the slot for the life of the process
}

namespace {
// The interpreter's own test for "finalising has begun", read without the lock: Py_IsFinalizing
// from 3.13 on, _Py_IsFinalizing before (exported, outside the limited API, so looked up rather
// than linked). Null when neither is found: calls on other threads then run to their end at exit.
int (*g_is_finalizing)() = nullptr;
// The public name is tried first; the first symbol found is stored in a global so that a
// non-capturing lambda can call it.
gil::Exiting finalizing_probe() {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
        if (void* f = dlsym(RTLD_DEFAULT, name)) {
            g_is_finalizing = reinterpret_cast<int (*)()>(f);
            return []() -> bool { return g_is_finalizing() != 0; };
        }
    }
    return nullptr;
}

// threading.main_thread().ident: the thread that runs signal handlers.
unsigned long main_thread_ident() {
    // Each step that fails throws PyFail with the interpreter's error pending. The ident must be
    // checked for -1 with a pending error to tell a real failure from a valid value.
    Ref threading(check(PyImport_ImportModule("threading")));
    Ref main(check(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
    Ref ident(check(PyObject_GetAttrString(main.get(), "ident")));
    const unsigned long v = PyLong_AsUnsignedLong(ident.get());
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyFail{};
    return v;
}
}  // namespace

// Reads the diagnostic switches, installs the lock and signal hooks, imports NumPy's C API and
// creates the fatal-error class, in that order. It must run with the lock held, before any binding
// is called.
void init_runtime() {
    // The diagnostic switches are read here, once, so that a warning about one of them reaches
    // Python (as a RuntimeWarning raised by the import when warnings are errors).
    // PyErr_WarnEx reads its text as UTF-8: the value in it is quoted by fmt_quoted, which
    // escapes any byte that is not (\xff).
    env::install([](const char* text) {
        // Once a warning has turned into a pending error, later warnings are skipped so that the
        // first error is the one that reaches the import.
        if (!PyErr_Occurred()) PyErr_WarnEx(PyExc_RuntimeWarning, text, 1);
    });
    env::simd();
    env::vmath();
    env::jacobi();
    const bool signals = env::signals() != 0;
    // Warnings run as errors surface here, failing the import with the warning as its exception.
    if (PyErr_Occurred()) throw PyFail{};
    gil::Hooks hooks;
    hooks.save = []() -> void* { return PyEval_SaveThread(); };
    hooks.restore = [](void* st) { PyEval_RestoreThread(static_cast<PyThreadState*>(st)); };
    // OMBREL_SIGNALS=off leaves the signal handlers unasked, so that no call reads the clock for
    // them: the baseline the benchmarks time the looks against.
    if (signals) hooks.signals = []() -> bool { return PyErr_CheckSignals() < 0; };
    hooks.exiting = finalizing_probe();
    hooks.ident = &PyThread_get_thread_ident;
    hooks.main_thread = main_thread_ident();
    gil::install(hooks);
    // The static flag makes the NumPy import happen once per process even if the module is
    // executed again.
    static bool numpy_ready = false;
    if (!numpy_ready) {
        if (PyArray_ImportNumPyAPI() < 0) throw PyFail{};
        numpy_ready = true;
    }
    // A null class means its creation failed with an error pending.
    if (!fatal_error_type()) throw PyFail{};
}

}  // namespace bind
