// module.cpp: PyInit__core and the execution slot that fills the module in the fixed
// registration order. Entries whose native code is not built yet are skipped, so __all__ grows
// in order and never changes order.
#include <map>
#include <string>
#include <string_view>

#include "bind/core.hpp"
#include "env.hpp"
#include "jacobi.hpp"

namespace bind {
namespace {
std::vector<Table>& tables() {
    static std::vector<Table> t;
    return t;
}
std::vector<const Class*>& classes() {
    static std::vector<const Class*> c;
    return c;
}
}  // namespace
Registrar::Registrar(Table t) { tables().push_back(t); }
Registrar::Registrar(const Class& c) { classes().push_back(&c); }
const std::vector<Table>& registered_tables() { return tables(); }
const std::vector<const Class*>& registered_classes() { return classes(); }
}  // namespace bind

namespace {

// The registration order: 286 functions and 7 classes, by name. Each function's signature sits
// in its row of a binding table.
constexpr const char* kOrder[] = {
#include "bind/order.inc"
};

constexpr const char* kVersion = "0.2.0";
constexpr const char* kDoc = "ombrel native core: continuous-variable quantum optics engines.";

// The one shared add operation: append the name to __all__, then set the attribute.
void add(PyObject* module, const char* name, PyObject* value /* stolen */) {
    bind::Ref v(value);
    bind::Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw bind::PyFail{};
        PyErr_Clear();
        all = bind::Ref(bind::check(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw bind::PyFail{};
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        throw bind::PyFail{};
    }
    bind::Ref str(bind::check(PyUnicode_FromString(name)));
    if (PyList_Append(all.get(), str.get()) < 0) fatal("could not append __name__ to __all__");
    if (PyObject_SetAttrString(module, name, v.get()) < 0) throw bind::PyFail{};
}

const char* keep(std::string s) { return (new std::string(std::move(s)))->c_str(); }

// A shown signature with each placeholder default "..." read as None, so that it parses.
std::string shown_without_placeholders(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size();) {
        if (shown.compare(i, 3, "...") == 0) {
            out += "None";
            i += 3;
        } else {
            out += shown[i++];
        }
    }
    return out;
}

void add_function(PyObject* module, PyObject* modname, const bind::Function& f) {
    const std::string name(f.name());
    const std::string full = name + "()";
    bind::parse_signature(f.real ? f.real : f.signature, full, *f.sig);
    if (f.real) {
        // The shown signature must name the same parameters, with defaults in the same places.
        bind::Sig shown;
        bind::parse_signature(shown_without_placeholders(f.signature), full, shown);
        if (bind::signature_name(f.real) != name || shown.names != f.sig->names ||
            shown.required != f.sig->required)
            fatal(msg("the real signature of {} does not match its shown one", name));
    }
    if (f.sig->names.size() != f.arity)
        fatal(msg("text signature of {} does not match its native arity", name));
    if (f.arity == 0 && f.flags != METH_NOARGS) fatal(msg("{} must take no arguments", name));
    std::string doc = std::string(f.signature) + "\n--\n\n" + f.doc;
    // The method record lives for the process: function objects point at it.
    auto* def = new PyMethodDef{keep(name), f.call, f.flags, keep(std::move(doc))};
    bind::Ref fn(bind::check(PyCFunction_NewEx(def, module, modname)));
    bind::Ref pyname(bind::check(PyObject_GetAttrString(fn.get(), "__name__")));
    const char* s = PyUnicode_AsUTF8AndSize(pyname.get(), nullptr);
    if (!s) throw bind::PyFail{};
    add(module, s, fn.release());
}

// The tests and benchmarks compare the Jacobi solvers' paths within one process, while
// OMBREL_JACOBI is read once: _jacobi_path("plain" | "narrow" | "wide") sets the path of the calls
// that follow, _jacobi_path(None) returns to the environment's choice. Reached through
// __getattr__ as FatalError is.
PyObject* jacobi_path(PyObject*, PyObject* arg) {
    if (arg == Py_None) {
        jacobi::set_path(std::nullopt);
        Py_RETURN_NONE;
    }
    const char* const s = PyUnicode_Check(arg) ? PyUnicode_AsUTF8AndSize(arg, nullptr) : nullptr;
    if (s == nullptr && PyErr_Occurred()) return nullptr;
    for (std::size_t i = 0; s != nullptr && i < env::JACOBI_VALUES.size(); ++i)
        if (env::JACOBI_VALUES[i] == s) {
            jacobi::set_path(static_cast<jacobi::Path>(i));
            Py_RETURN_NONE;
        }
    PyErr_SetString(PyExc_ValueError, "_jacobi_path takes \"plain\", \"narrow\", \"wide\" or None");
    return nullptr;
}

PyMethodDef jacobi_path_def = {"_jacobi_path", &jacobi_path, METH_O, nullptr};

// The module's __getattr__ (consulted only for names the module does not hold): it gives the
// fatal-error exception under its qualified name, ombrel._core.FatalError, so that `except` can
// name it and pickle finds it (a worker process's fault then reaches the parent as the same
// exception with its message), while the public names stay exactly the registered ones; and the
// hook _jacobi_path.
PyObject* module_getattr(PyObject* module, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "FatalError") == 0)
        return Py_NewRef(bind::fatal_error_type());
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "_jacobi_path") == 0)
        return PyCFunction_NewEx(&jacobi_path_def, nullptr, nullptr);
    bind::Ref modname(PyModule_GetNameObject(module));
    if (!modname) return nullptr;
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", modname.get(), name);
    return nullptr;
}

PyMethodDef getattr_def = {"__getattr__", &module_getattr, METH_O, nullptr};

void fill(PyObject* module) {
    bind::init_runtime();
    add(module, "__version__", bind::check(PyUnicode_FromString(kVersion)));
    add(module, "__doc__", bind::check(PyUnicode_FromString(kDoc)));
    add(module, "__gpu__", Py_NewRef(Py_True));

    std::map<std::string, const bind::Function*> functions;
    for (const bind::Table& t : bind::registered_tables())
        for (std::size_t i = 0; i < t.count; ++i) {
            const bind::Function& f = t.rows[i];
            if (!functions.emplace(std::string(f.name()), &f).second)
                fatal(msg("two binding rows register {}", std::string(f.name())));
        }
    std::map<std::string, const bind::Class*> classes;
    for (const bind::Class* c : bind::registered_classes()) classes[c->name] = c;

    bind::Ref modname(bind::check(PyModule_GetNameObject(module)));
    std::size_t placed = 0;
    for (const char* name : kOrder) {
        if (auto it = functions.find(name); it != functions.end()) {
            add_function(module, modname.get(), *it->second);
        } else if (auto c = classes.find(name); c != classes.end()) {
            add(module, name, bind::class_type(*c->second));
        } else {
            continue;
        }
        ++placed;
    }
    bind::Ref getattr(bind::check(PyCFunction_NewEx(&getattr_def, module, modname.get())));
    if (PyObject_SetAttrString(module, "__getattr__", getattr.get()) < 0) throw bind::PyFail{};
    // A binding under a name outside the order would silently never be reachable.
    if (placed != functions.size() + classes.size())
        fatal("a binding table names a function or class outside the registration order");
}

int exec_module(PyObject* module) {
    if (!module) return -1;
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "the execution slot needs a module object");
        return -1;
    }
    try {
        fill(module);
        return 0;
    } PASS_THREAD_EXIT catch (...) {
        bind::translate_current();
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&module_def); }
