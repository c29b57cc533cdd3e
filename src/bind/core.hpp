// core.hpp: the binding machinery between CPython's limited API and the plain C++ modules.
//
// A module's Python surface is one table of rows made by bind::fn<native>(signature, doc): the
// text signature the user sees ("name(a, b=1.0)", which also gives the Python name) beside the
// docstring. The parameter names and defaults are parsed from that same text, so the signature a
// user sees and the matching rules can never disagree; where a shown default is a placeholder
// ("cut=..."), the row carries the real one as bind::real(...). The module's registration order
// is a list of names alone (order.inc). The trampoline matches arguments, converts them one by
// one in declaration order (adding the note "while processing '<name>'" to any failure), runs the
// native body, translates C++ exceptions into Python ones and converts the result.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../array.hpp"
#include "../gil.hpp"
#include "../std.hpp"

namespace bind {

// Thrown when a Python exception is already set.
struct PyFail {};

// Returns o, or throws PyFail when it is null (a Python exception is set).
inline PyObject* check(PyObject* o) {
    if (!o) throw PyFail{};
    return o;
}

// An owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Raises TypeError "'<qualname>' object is not an instance of '<expected>'" (or "'None' is not
// an instance of '<expected>'") and throws PyFail.
[[noreturn]] void not_instance(PyObject* o, const char* expected);

// The fatal-error exception class (derived from BaseException), created once per process.
PyObject* fatal_error_type();

// ---- conversions ---------------------------------------------------------------------------
// Convert<T>::from(PyObject*) -> T throws PyFail with a Python exception set on failure;
// Convert<T>::to(T) -> new reference (throws PyFail on failure). Modules may specialise it in
// their own binding file for types only they use.
template <class T, class Enable = void>
struct Convert;

template <>
struct Convert<double> {
    static double from(PyObject* o) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw PyFail{};
        return v;
    }
    static PyObject* to(double v) { return check(PyFloat_FromDouble(v)); }
};

// Integers accept int and objects with __index__. A value outside a 64-bit type raises the
// interpreter's own OverflowError; a value that fits a C long but not a narrower native type
// raises "out of range integral type conversion attempted".
PyObject* as_index(PyObject* o);  // new reference to an int, or PyFail
[[noreturn]] void out_of_range();

template <class I>
struct Convert<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static I from(PyObject* o) {
        Ref i(as_index(o));
        if constexpr (sizeof(I) == 8 && std::is_unsigned_v<I>) {
            unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyFail{};
            return static_cast<I>(v);
        } else if constexpr (sizeof(I) == 8) {
            long long v = PyLong_AsLongLong(i.get());
            if (v == -1 && PyErr_Occurred()) throw PyFail{};
            return static_cast<I>(v);
        } else {
            long v = PyLong_AsLong(i.get());
            if (v == -1 && PyErr_Occurred()) throw PyFail{};
            if (v < static_cast<long>(std::numeric_limits<I>::min()) ||
                v > static_cast<long>(std::numeric_limits<I>::max()))
                out_of_range();
            return static_cast<I>(v);
        }
    }
    static PyObject* to(I v) {
        if constexpr (std::is_signed_v<I>)
            return check(PyLong_FromLongLong(static_cast<long long>(v)));
        else
            return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    }
};

// bool accepts True and False and NumPy's boolean scalars.
template <>
struct Convert<bool> {
    static bool from(PyObject* o);
    static PyObject* to(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};

template <>
struct Convert<std::string> {
    static std::string from(PyObject* o);
    static PyObject* to(const std::string& s) {
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
};

// Byte records: a bytes object only, on the way in; on the way out a fresh bytes object, filled
// by paced_copy, so that a record of gigabytes stops at Ctrl-C.
template <>
struct Convert<Bytes> {
    static Bytes from(PyObject* o);
    static PyObject* to(const Bytes& b);
};

template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Convert<T>::from(o);
    }
    static PyObject* to(std::optional<T> v) {
        if (!v) return Py_NewRef(Py_None);
        return Convert<T>::to(std::move(*v));
    }
};

// Sequences: any sequence whose items convert, but not a str. A contiguous
// float64 NumPy array takes a fast path with the same result. Both look for a raised signal
// (Ctrl-C) as they go: every 2^16 items, and before each piece of the fast path's copy, so a
// sequence of gigabytes does not hold the call for seconds before it starts.
Ref sequence_items(PyObject* o);  // a tuple or list holding the items, or PyFail
bool f64_array_fast(PyObject* o, std::vector<double>& out);
bool f64_array_fast(PyObject* o, Buffer<double>& out);

// The room a sequence's conversion makes up front: a sequence's __len__ may claim more items than
// it can deliver, so no more than a modest prefix is reserved unless the caller has bounded the
// claim (a pickled state's length rule), and such a claim ends in the sequence's own IndexError
// (with the note) rather than an impossible allocation.
inline constexpr std::size_t RESERVE_ITEMS = std::size_t{1} << 16;

// A list of n items, item(i) giving each as a new reference; a look for a raised signal every
// 2^16 items, so that a list of gigabytes stops at Ctrl-C (and, on a thread other than the main
// one, lets the main thread have its turn).
template <class Item>
PyObject* paced_list(std::size_t n, Item&& item) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(n))));
    gil::Pace pace;
    for (std::size_t i = 0; i < n; ++i) {
        pace.tick(1);
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(i)) < 0) throw PyFail{};
    }
    return list.release();
}

template <class T, class A>
struct Convert<std::vector<T, A>> {
    using Vector = std::vector<T, A>;
    // reserve: the items to make room for before the first is converted (see RESERVE_ITEMS).
    static Vector from(PyObject* o, std::size_t reserve = RESERVE_ITEMS) {
        Vector out;
        if constexpr (std::is_same_v<T, double>) {
            if (f64_array_fast(o, out)) return out;
        }
        Ref seq = sequence_items(o);
        const Py_ssize_t n = PySequence_Size(seq.get());
        if (n < 0) throw PyFail{};
        const auto count = static_cast<std::size_t>(n);
        out.reserve(std::min(count, reserve));
        gil::Pace pace;
        for (std::size_t i = 0; i < count; ++i) {
            pace.tick(1);
            // Numbers grow their room in paced copies, doubling up to the claimed length.
            if constexpr (std::is_arithmetic_v<T>) {
                if (out.size() == out.capacity())
                    paced_reserve(out, std::min(count, std::max(2 * out.capacity(),
                                                                 RESERVE_ITEMS)));
            }
            Ref item(check(PySequence_GetItem(seq.get(), static_cast<Py_ssize_t>(i))));
            out.push_back(Convert<T>::from(item.get()));
        }
        return out;
    }
    static PyObject* to(Vector v) {
        return paced_list(v.size(), [&](std::size_t i) { return Convert<T>::to(std::move(v[i])); });
    }
};

// A getter's new array holding the numbers v, independent of the object read: refused first,
// naming what drives its size, where the process has no room for the copy, then copied in pieces
// that Ctrl-C can stop between.
inline F64Buffer copy_out(std::string_view name, std::uint64_t value, std::string_view unit,
                          std::span<const double> v) {
    check_memory(name, value, unit, {{v.size(), sizeof(double)}});
    return {paced_copy(v), {}};
}

// A view of native numbers goes out as a list of them, made straight from the native memory: a
// state item of a pickle (see pickle), which thus needs no copy of gigabytes first.
template <class T>
struct Convert<std::span<const T>> {
    static PyObject* to(std::span<const T> v) {
        return paced_list(v.size(), [&](std::size_t i) { return Convert<T>::to(v[i]); });
    }
};

// Fixed-size float tuples (per-intensity triples and the like): a tuple of exactly N items, each
// converted as a float; a list, or a tuple of another length, fails conversion.
[[noreturn]] void wrong_tuple_length(std::size_t expected, Py_ssize_t got);
template <std::size_t N>
struct Convert<std::array<double, N>> {
    static std::array<double, N> from(PyObject* o) {
        if (!PyTuple_Check(o)) not_instance(o, "tuple");
        const Py_ssize_t n = PyTuple_Size(o);
        if (n < 0) throw PyFail{};
        if (n != static_cast<Py_ssize_t>(N)) wrong_tuple_length(N, n);
        std::array<double, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            PyObject* item = PyTuple_GetItem(o, static_cast<Py_ssize_t>(i));  // borrowed
            if (!item) throw PyFail{};
            out[i] = Convert<double>::from(item);
        }
        return out;
    }
    static PyObject* to(const std::array<double, N>& v) {
        Ref tup(check(PyTuple_New(static_cast<Py_ssize_t>(N))));
        for (std::size_t i = 0; i < N; ++i)
            if (PyTuple_SetItem(tup.get(), static_cast<Py_ssize_t>(i), Convert<double>::to(v[i])) < 0)
                throw PyFail{};
        return tup.release();
    }
};

// Tuples go back to Python as tuples.
template <class... T>
struct Convert<std::tuple<T...>> {
    static PyObject* to(std::tuple<T...> v) {
        Ref tup(check(PyTuple_New(sizeof...(T))));
        fill(tup.get(), std::move(v), std::index_sequence_for<T...>{});
        return tup.release();
    }
    template <std::size_t... I>
    static void fill(PyObject* tup, std::tuple<T...>&& v, std::index_sequence<I...>) {
        (set(tup, I, Convert<std::decay_t<T>>::to(std::move(std::get<I>(v)))), ...);
    }
    static void set(PyObject* tup, std::size_t i, PyObject* item) {
        if (PyTuple_SetItem(tup, static_cast<Py_ssize_t>(i), item) < 0) throw PyFail{};
    }
};
template <class A, class B>
struct Convert<std::pair<A, B>> {
    static PyObject* to(std::pair<A, B> v) {
        return Convert<std::tuple<A, B>>::to(std::tuple<A, B>(std::move(v.first), std::move(v.second)));
    }
};

// NumPy arrays that own the native buffer (no copy): F64Array, F64Buffer, U32Array.
PyObject* ndarray(F64Array::Data&& data, const std::vector<std::size_t>& shape);
PyObject* ndarray(F64Buffer::Data&& data, const std::vector<std::size_t>& shape);
PyObject* ndarray(U32Array::Data&& data, const std::vector<std::size_t>& shape);
template <class T, class A>
struct Convert<NdArray<T, A>> {
    static PyObject* to(NdArray<T, A> a) { return ndarray(std::move(a.data), a.shape); }
};

// ---- classes -------------------------------------------------------------------------------
// A bound class wraps a native value T in a Python object: Box<T> holds a heap T that lives as
// long as the object. ClassSlot<T> holds the type object, created once per process.
template <class T>
struct Box {
    PyObject_HEAD T* value;
};
// One item of a class's repr: a getter, or a method without arguments, by name.
struct Shown {
    const char* name;
    getter get;
    PyCFunction call;
};
template <class T>
struct ClassSlot {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = nullptr;
    static inline std::vector<Shown> shown;  // the repr's items, resolved when the type is made
};

template <class T>
const T& unbox(PyObject* o) {
    return *reinterpret_cast<Box<T>*>(o)->value;
}

// The primary template: instances of bound classes. Every other conversion is a
// specialisation above, so it is always the more specialised match.
template <class T, class Enable>
struct Convert {
    static_assert(std::is_class_v<T>, "no conversion for this native type");
    static T from(PyObject* o) {
        if (!ClassSlot<T>::type || !PyObject_TypeCheck(o, ClassSlot<T>::type))
            not_instance(o, ClassSlot<T>::name ? ClassSlot<T>::name : "object");
        return unbox<T>(o);
    }
    static PyObject* to(T v) {
        PyTypeObject* tp = ClassSlot<T>::type;
        if (!tp) fatal("class used before its type object was created");
        T* heap = new T(std::move(v));
        PyObject* o = PyType_GenericAlloc(tp, 0);
        if (!o) {
            delete heap;
            throw PyFail{};
        }
        reinterpret_cast<Box<T>*>(o)->value = heap;
        return o;
    }
};

// ---- signatures and matching ---------------------------------------------------------------
// What the trampolines need of a function: the full name for messages ("f()" or "C.m()"), the
// parameter names in order and the default of each optional trailing parameter.
struct Sig {
    std::string full;
    std::vector<std::string> names;
    std::vector<PyObject*> defaults;  // one per name; nullptr where required
    Py_ssize_t required = 0;
    bool ready = false;
};

// Parses "name(a, b=1.0, c=None)" (a leading "$self, " is skipped) into sig; defaults are
// Python literals (None, True, False, ints, floats, quoted strings). Throws Fatal on a malformed
// signature.
void parse_signature(std::string_view text, std::string full, Sig& sig);

// Fills slots[i] (borrowed) for every parameter, defaults included; false with TypeError set.
bool match(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** slots);

// Adds "while processing '<name>'" to the pending exception.
void add_note(const std::string& name);

// Runs body, translating exceptions: PyFail and gil::Interrupted -> the pending exception;
// Invalid -> ValueError; Refused -> NotImplementedError; GpuError -> RuntimeError with "no gpu
// compute path: "; WrongType -> TypeError; anything else -> the fatal-error exception, whose
// message goes to stderr with where it arose: the file and line of a Fatal, else the call that
// was running (`where`, its full name such as "run_tlo()"). The lock is taken back first when an
// exception left it released. Nothing leaves but the unwinding of a thread that the interpreter
// ends at exit, which passes on to the interpreter's own frames as it does for Python code.
template <class F>
PyObject* guard(F&& body, const char* where = nullptr);
PyObject* translate(std::exception_ptr failure, const char* where = nullptr) noexcept;
inline PyObject* translate_current(const char* where = nullptr) noexcept {
    return translate(std::current_exception(), where);
}

template <class F>
PyObject* guard(F&& body, const char* where) {
    gil::Entered entered;
    std::exception_ptr failure;
    try {
        return body();
    } PASS_THREAD_EXIT catch (...) {
        failure = std::current_exception();
    }
    // Outside the handler: taking the lock back may end the thread at interpreter exit, and that
    // unwinding cannot begin while another exception is being handled.
    gil::hold();
    return translate(std::move(failure), where);
}

// Every failure while converting one argument, a Python error or a native exception (an
// exhausted allocation, say), leaves with the note naming the parameter.
template <class F>
auto noted(const std::string& name, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (PyFail&) {
        add_note(name);
        throw;
    } catch (gil::Interrupted&) {
        throw;  // the signal's own exception, pending as it is
    } PASS_THREAD_EXIT catch (...) {
        translate_current();
        add_note(name);
        throw PyFail{};
    }
}

// Extra arguments go to the conversion (a sequence's room, say).
template <class T, class... Extra>
T convert_arg(PyObject* o, const std::string& name, Extra... extra) {
    return noted(name, [&]() -> T { return Convert<T>::from(o, extra...); });
}

template <class F>
struct Traits;
template <class R, class... A>
struct Traits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct Traits<R (*)(A...) noexcept> : Traits<R (*)(A...)> {};

// Flags of a binding.
inline constexpr unsigned nogil = 1;  // release the interpreter lock around the native body

// Runs the native body, releasing the lock around it when asked; the lock is held again before
// the result is converted, also when the body caught an exception that had left it released.
template <class R, class Call>
PyObject* run_and_return(Call&& call, bool release) {
    if constexpr (std::is_void_v<R>) {
        if (release) {
            gil::Released r;
            call();
        } else {
            call();
        }
        gil::hold();
        return Py_NewRef(Py_None);
    } else {
        std::optional<R> out;
        if (release) {
            gil::Released r;
            out.emplace(call());
        } else {
            out.emplace(call());
        }
        gil::hold();
        return Convert<std::decay_t<R>>::to(std::move(*out));
    }
}

template <class Args, std::size_t Skip, std::size_t... I>
Args convert_all(const Sig& sig, PyObject** slots, std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right: conversion in declaration order.
    return Args{convert_arg<std::tuple_element_t<I, Args>>(slots[I], sig.names[I])...};
}

// A module-level function or a static method.
template <auto F, unsigned Flags>
struct FnImpl {
    using T = Traits<decltype(F)>;
    static inline Sig sig;
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&]() -> PyObject* {
            std::array<PyObject*, T::arity + 1> slots{};
            if (!match(sig, args, nargs, kwnames, slots.data())) return nullptr;
            auto vals = convert_all<typename T::Args, 0>(sig, slots.data(),
                                                        std::make_index_sequence<T::arity>{});
            return run_and_return<typename T::Ret>(
                [&]() -> decltype(auto) { return std::apply(F, std::move(vals)); },
                (Flags & nogil) != 0);
        }, sig.full.c_str());
    }
    static PyObject* call_noargs(PyObject*, PyObject*) {
        return guard([&]() -> PyObject* {
            return run_and_return<typename T::Ret>([&]() -> decltype(auto) { return F(); },
                                                   (Flags & nogil) != 0);
        }, sig.full.c_str());
    }
};

// The signature with the defaults a call really takes, for a row whose shown signature puts a
// placeholder in place of a default: same name, same parameters, in the same order.
struct Real {
    const char* signature = nullptr;
};
constexpr Real real(const char* signature) { return {signature}; }

// The Python name in a text signature: the text up to its parenthesis.
constexpr std::string_view signature_name(std::string_view signature) {
    return signature.substr(0, signature.find('('));
}

// One row of a module's binding table.
struct Function {
    const char* signature;  // "name(a, b=1.0)" as shown: the Python name, then the parameters
    const char* real;       // the signature with the real defaults where the shown ones differ
    PyCFunction call;
    int flags;  // METH_FASTCALL | METH_KEYWORDS, or METH_NOARGS
    Sig* sig;
    std::size_t arity;
    const char* doc;  // the text after the signature

    std::string_view name() const { return signature_name(signature); }
};

template <auto F, unsigned Flags = 0>
Function fn(const char* signature, const char* doc, Real real = {}) {
    using T = Traits<decltype(F)>;
    using Impl = FnImpl<F, Flags>;
    if constexpr (T::arity == 0)
        return {signature, real.signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call_noargs)),
                METH_NOARGS, &Impl::sig, 0, doc};
    else
        return {signature, real.signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call)),
                METH_FASTCALL | METH_KEYWORDS, &Impl::sig, T::arity, doc};
}

struct Table {
    const Function* rows;
    std::size_t count;
};
template <std::size_t N>
constexpr Table table(const Function (&rows)[N]) {
    return {rows, N};
}

// ---- methods and getters of bound classes ---------------------------------------------------
template <class F>
struct MethodTraits;
template <class R, class S, class... A>
struct MethodTraits<R (*)(const S&, A...)> {
    using Ret = R;
    using Self = S;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <auto F, unsigned Flags>
struct MethodImpl {
    using T = MethodTraits<decltype(F)>;
    static inline Sig sig;
    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        return guard([&]() -> PyObject* {
            std::array<PyObject*, T::arity + 1> slots{};
            if (!match(sig, args, nargs, kwnames, slots.data())) return nullptr;
            auto vals = convert_all<typename T::Args, 0>(sig, slots.data(),
                                                        std::make_index_sequence<T::arity>{});
            const auto& me = unbox<typename T::Self>(self);
            return run_and_return<typename T::Ret>(
                [&]() -> decltype(auto) {
                    return std::apply(
                        [&](auto&&... a) -> decltype(auto) {
                            return F(me, std::forward<decltype(a)>(a)...);
                        },
                        std::move(vals));
                },
                (Flags & nogil) != 0);
        }, sig.full.c_str());
    }
    static PyObject* call_noargs(PyObject* self, PyObject*) {
        return guard([&]() -> PyObject* {
            const auto& me = unbox<typename T::Self>(self);
            return run_and_return<typename T::Ret>([&]() -> decltype(auto) { return F(me); },
                                                   (Flags & nogil) != 0);
        }, sig.full.c_str());
    }
};

struct Method {
    const char* name;
    const char* signature;  // "name($self, a, b=1.0)"
    PyCFunction call;
    int flags;
    Sig* sig;
    std::size_t arity;
    const char* doc;
};

// A method: native R f(const Self&, args...). The signature gives the parameter names.
template <auto F, unsigned Flags = 0>
Method method(const char* name, const char* signature, const char* doc) {
    using T = MethodTraits<decltype(F)>;
    using Impl = MethodImpl<F, Flags>;
    if constexpr (T::arity == 0)
        return {name, signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call_noargs)),
                METH_NOARGS, &Impl::sig, 0, doc};
    else
        return {name, signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call)),
                METH_FASTCALL | METH_KEYWORDS, &Impl::sig, T::arity, doc};
}

// A static method (a named constructor): native R f(args...).
template <auto F, unsigned Flags = 0>
Method static_method(const char* name, const char* signature, const char* doc) {
    using T = Traits<decltype(F)>;
    using Impl = FnImpl<F, Flags>;
    if constexpr (T::arity == 0)
        return {name, signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call_noargs)),
                METH_NOARGS | METH_STATIC, &Impl::sig, 0, doc};
    else
        return {name, signature,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Impl::call)),
                METH_FASTCALL | METH_KEYWORDS | METH_STATIC, &Impl::sig, T::arity, doc};
}

template <auto F>
struct GetterImpl {
    static PyObject* get(PyObject* self, void*) {
        using S = typename MethodTraits<decltype(F)>::Self;
        using R = typename MethodTraits<decltype(F)>::Ret;
        return guard([&]() -> PyObject* { return Convert<std::decay_t<R>>::to(F(unbox<S>(self))); });
    }
};

struct Getter {
    const char* name;
    getter get;
    const char* doc;
};

// A read-only property: native R f(const Self&), for a value that is computed or converted.
template <auto F>
Getter property(const char* name, const char* doc) {
    return {name, &GetterImpl<F>::get, doc};
}

// A read-only field: the data member M of the bound class, converted as its own type (a copy of
// a vector or byte record per read).
template <class M>
struct MemberTraits;
template <class S, class R>
struct MemberTraits<R S::*> {
    using Self = S;
    using Value = R;
};

template <auto M>
struct FieldImpl {
    static PyObject* get(PyObject* self, void*) {
        using S = typename MemberTraits<decltype(M)>::Self;
        using R = typename MemberTraits<decltype(M)>::Value;
        return guard([&]() -> PyObject* { return Convert<std::decay_t<R>>::to(unbox<S>(self).*M); });
    }
};

template <auto M>
Getter field(const char* name, const char* doc) {
    return {name, &FieldImpl<M>::get, doc};
}

// ---- pickling and repr -------------------------------------------------------------------------
// An instance pickles as (Class._restore, state), and copy.copy and copy.deepcopy go the same
// way. The state is a tuple of plain values (floats, ints, str, bytes, lists of them), never the
// native struct's memory: the native function `state` gives it, one item per parameter of the
// native function `restore`, which rebuilds the value with the validation of the functions that
// create it. `_restore` is a private static method bound like any other, so that each item
// converts as an argument of its native type would (with the note naming it) and a tuple of the
// wrong length fails as a call with missing or extra arguments. Builtin methods of a type pickle
// as getattr(type, name), and the type by its qualified name, so the pickle names nothing new.
//
// A state item is restore's parameter type, a reference to a native member of that type, or a
// view (std::span) of the numbers of a vector parameter, which goes out as a list made straight
// from the object's memory, looking for Ctrl-C as it goes. Before it builds anything, the state
// function counts what its items take as Python values (state_floats, state_bytes) with
// check_memory, so that a state that cannot fit is refused rather than exhausting the memory.
//
// A pickle is a program: a 200-byte one can hand _restore range(10**9) for a list, or lengths
// that its other items contradict. So _restore first reads what the items claim, in order and
// without converting any sequence's items (Claims: len() of each sequence and bytes item, the
// value of each integer item; an item that cannot be read fails as its conversion would), and
// runs the class's length rule on the claims: the rule refuses lengths that the other items
// contradict and bounds every sequence (by the class's limits, or by the memory the restore
// needs, with check_memory), so that a claim the class cannot hold is refused at once. Only then
// are the items converted, each sequence the rule read with room for its claimed length.
struct Pickle {
    Method restore;
    Method reduce;
};

// The bytes a state's items take as Python values and in a pickle of them, for the check a state
// function makes before it builds them. A float in a list is a 24-byte object that the
// interpreter's small-object allocator keeps in 32 bytes (about 0.6 more in its pools' and
// arenas' headers), behind the list's 8-byte slot: 40.6 bytes an entry, measured as the growth of
// VmPeak; pickle.dumps then writes 9 bytes an entry (49.9 in all, measured, at protocols 2 and
// 5), and a copy converts 8 back into native memory. Counted as 52, a little above. A bytes item
// takes its length in the bytes object and once more in a pickle, twice at protocol 2, which
// writes bytes through a str of the same length.
inline constexpr std::uint64_t STATE_FLOAT_BYTES = 52;
inline constexpr std::uint64_t STATE_BYTE_BYTES = 3;
inline Alloc state_floats(std::uint64_t n) { return {n, STATE_FLOAT_BYTES}; }
inline Alloc state_bytes(std::uint64_t n) { return {n, STATE_BYTE_BYTES}; }

// Returns result; when it is null, the pending exception gets the note "while pickling a
// <name>".
PyObject* reduced(PyObject* result, const char* name);

template <auto State>
struct ReduceImpl {
    using T = MethodTraits<decltype(State)>;
    static inline Sig sig;
    static PyObject* call(PyObject* self, PyObject*) {
        return reduced(guard([&]() -> PyObject* {
            Ref restore(check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                                     "_restore")));
            Ref state(Convert<typename T::Ret>::to(State(unbox<typename T::Self>(self))));
            return check(PyTuple_Pack(2, restore.get(), state.get()));
        }, sig.full.c_str()), ClassSlot<typename T::Self>::name);
    }
};

// What the items of a pickled state claim, read before any of them is converted: for a class's
// length rule, len() of a sequence or bytes item and the value of an unsigned integer item, by
// the parameter's name. Asking for a claim an item does not make is our own bug (Fatal).
class Claims {
public:
    enum class Kind { none, length, count };
    struct Claim {
        Kind kind = Kind::none;
        std::uint64_t value = 0;
    };
    Claims(const Sig& sig, std::vector<Claim> claims);
    std::uint64_t len(std::string_view name) const;
    std::uint64_t count(std::string_view name) const;
    // The room the conversion of item i makes up front: the claimed length once the rule has read
    // it (and so bounded it), else RESERVE_ITEMS.
    std::size_t room(std::size_t i) const;

private:
    std::uint64_t get(std::string_view name, Kind kind) const;
    const Sig& sig_;
    std::vector<Claim> claims_;
    mutable std::vector<bool> read_;
};

// len() of a bytes object, or TypeError "... is not an instance of 'bytes'" (as its conversion).
std::uint64_t bytes_length(PyObject* o);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The claim of one item, with the note naming it when it cannot be read. The other items are
// converted and dropped, so that the first item that fails is the one a conversion in order
// would report.
template <class P>
Claims::Claim claim_of(PyObject* o, const std::string& name) {
    return noted(name, [&]() -> Claims::Claim {
        if constexpr (IsVector<P>::value) {
            Ref seq = sequence_items(o);
            const Py_ssize_t n = PySequence_Size(seq.get());
            if (n < 0) throw PyFail{};
            return {Claims::Kind::length, static_cast<std::uint64_t>(n)};
        } else if constexpr (std::is_same_v<P, Bytes>) {
            return {Claims::Kind::length, bytes_length(o)};
        } else if constexpr (std::is_integral_v<P> && std::is_unsigned_v<P> &&
                             !std::is_same_v<P, bool>) {
            return {Claims::Kind::count, static_cast<std::uint64_t>(Convert<P>::from(o))};
        } else {
            (void)Convert<P>::from(o);
            return {};
        }
    });
}

template <class Args, std::size_t... I>
Claims read_claims(const Sig& sig, PyObject** slots, std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right: the items are read in declaration order.
    return Claims(sig, {claim_of<std::tuple_element_t<I, Args>>(slots[I], sig.names[I])...});
}

template <class P>
P convert_with_room(PyObject* o, const std::string& name, std::size_t room) {
    if constexpr (IsVector<P>::value)
        return convert_arg<P>(o, name, room);
    else
        return convert_arg<P>(o, name);
}

template <class Args, std::size_t... I>
Args convert_claimed(const Sig& sig, PyObject** slots, const Claims& claims,
                     std::index_sequence<I...>) {
    return Args{convert_with_room<std::tuple_element_t<I, Args>>(slots[I], sig.names[I],
                                                                 claims.room(I))...};
}

// Returns result; when it is null, the pending exception gets the note "while restoring a
// pickled <name>", and an OverflowError (an int out of range of its native type) becomes a
// ValueError with the same text and notes: in a pickled state it is a wrong value, like any other
// that restore refuses.
PyObject* restored(PyObject* result, const char* name);

// _restore: the claims, the class's length rule (Lengths(const Claims&), or nullptr for a class
// whose state holds no sequence), the conversion, then the native restore.
template <auto Restore, auto Lengths>
struct RestoreImpl {
    using F = Traits<decltype(Restore)>;
    using T = std::decay_t<typename F::Ret>;
    using Args = typename F::Args;
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        const Sig& sig = FnImpl<Restore, 0>::sig;
        constexpr auto items = std::make_index_sequence<F::arity>{};
        return restored(guard([&]() -> PyObject* {
            std::array<PyObject*, F::arity + 1> slots{};
            if (!match(sig, args, nargs, kwnames, slots.data())) return nullptr;
            const Claims claims = read_claims<Args>(sig, slots.data(), items);
            if constexpr (!std::is_same_v<decltype(Lengths), std::nullptr_t>) Lengths(claims);
            Args vals = convert_claimed<Args>(sig, slots.data(), claims, items);
            return run_and_return<typename F::Ret>(
                [&]() -> decltype(auto) { return std::apply(Restore, std::move(vals)); }, false);
        }, sig.full.c_str()), ClassSlot<T>::name);
    }
};

// A state item S stands for restore's parameter R: R itself, a reference to one, or a view of the
// numbers of a vector R.
template <class S, class R>
struct StateItem : std::is_same<std::decay_t<S>, R> {};
template <class T, class A>
struct StateItem<std::span<const T>, std::vector<T, A>> : std::true_type {};
template <class S, class R>
struct StateItems : std::false_type {};
template <class... S, class... R>
    requires(sizeof...(S) == sizeof...(R))
struct StateItems<std::tuple<S...>, std::tuple<R...>>
    : std::bool_constant<(StateItem<S, R>::value && ...)> {};

// The pickling of a class: native State(const T&) -> std::tuple<S...>, Restore(A...) -> T and
// the length rule Lengths(const Claims&) (nullptr where the state holds no sequence). The
// signature names the state's items: "_restore(mean, cov)".
template <auto State, auto Restore, auto Lengths = nullptr>
Pickle pickle(const char* signature, const char* doc) {
    using S = MethodTraits<decltype(State)>;
    using R = Traits<decltype(Restore)>;
    static_assert(S::arity == 0 && R::arity > 0, "state(const T&) and restore(items...)");
    static_assert(StateItems<typename S::Ret, typename R::Args>::value,
                  "the state's items must stand for restore's parameters, in order");
    static_assert(std::is_same_v<std::decay_t<typename R::Ret>, typename S::Self>,
                  "restore must rebuild the class whose state it takes");
    Method restore = static_method<Restore>("_restore", signature, doc);
    restore.call = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&RestoreImpl<Restore, Lengths>::call));
    return {restore,
            {"__reduce__", "__reduce__($self)",
             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ReduceImpl<State>::call)),
             METH_NOARGS, &ReduceImpl<State>::sig, 0,
             "(Class._restore, state): what a pickle or a copy carries, the state being a tuple\n"
             "of plain values that _restore takes back."}};
}

// The repr "Name(a=..., b=...)" of the shown items, each value through its own repr.
PyObject* repr_items(PyObject* self, const char* name, const std::vector<Shown>& shown);
template <class T>
PyObject* repr_box(PyObject* self) {
    return repr_items(self, ClassSlot<T>::name, ClassSlot<T>::shown);
}

// A class: its type object is made once per process by class_type(); instances are made only by
// native code (no constructor) unless a static method builds them, or by unpickling.
struct Class {
    const char* name;
    const char* doc;
    std::vector<Method> methods;
    std::vector<Getter> getters;
    Pickle pickle;
    std::vector<const char*> shown;  // the repr's getters or argument-free methods, by name
    PyTypeObject** slot;             // &ClassSlot<T>::type
    const char** slot_name;
    std::vector<Shown>* slot_shown;
    void (*dealloc)(PyObject*);
    reprfunc repr;
    std::size_t basicsize;
};

template <class T>
void dealloc_box(PyObject* o) {
    delete reinterpret_cast<Box<T>*>(o)->value;
    PyTypeObject* tp = Py_TYPE(o);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(o);
    Py_DECREF(tp);
}

template <class T>
Class cls(const char* name, const char* doc, std::vector<Method> methods,
          std::vector<Getter> getters, Pickle pickle, std::vector<const char*> shown) {
    return {name,
            doc,
            std::move(methods),
            std::move(getters),
            pickle,
            std::move(shown),
            &ClassSlot<T>::type,
            &ClassSlot<T>::name,
            &ClassSlot<T>::shown,
            &dealloc_box<T>,
            &repr_box<T>,
            sizeof(Box<T>)};
}

// Creates (once) and returns a new reference to the class's type object.
PyObject* class_type(const Class& c);

// Installs the lock hooks and imports NumPy's C API; called once by the execution slot.
void init_runtime();

}  // namespace bind

namespace bind {
// Each binding file registers its table and classes from a static initialiser; the execution
// slot then adds them to the module in the fixed registration order, whatever order the
// initialisers ran in.
struct Registrar {
    explicit Registrar(Table t);
    explicit Registrar(const Class& c);
};
const std::vector<Table>& registered_tables();
const std::vector<const Class*>& registered_classes();
}  // namespace bind
