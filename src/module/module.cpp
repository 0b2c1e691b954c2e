// The module definition, its exec step and the add operations.
#include <string>

#include "bind/boundary.hpp"
#include "bind/convert.hpp"
#include "bind/pending.hpp"
#include "common/interrupt.hpp"
#include "module/registry.hpp"

namespace lk::py {

// Looks up __all__ first. Only a missing attribute makes a new empty list, which is stored on the
// module. Any other lookup failure throws PyErrSet with the Python error still set, and a value
// that is not a list is rejected. The name is appended before the attribute is set, so __all__
// grows in call order.
void add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    check(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
  }
  Ref entry = check(PyUnicode_FromString(name));
  // The pending error supplies the type name and, when it has a value, its text. It is then
  // dropped so only the Panic reports the failure.
  if (PyList_Append(all.get(), entry.get()) == -1) {
    PendingError error;
    std::string detail =
        std::string(name) + ": " + (error ? type_name(error.value() ? error.value() : error.type()) : "unknown error");
    if (error.value()) detail += ": " + error.text();
    error.drop();
    throw Panic{"could not append __name__ to __all__: " + detail};
  }
  check(PyObject_SetAttrString(module, name, value));
}

void add_class(PyObject* module, const char* name, PyTypeObject* (*type)()) {
  PyTypeObject* tp = type();
  add(module, name, reinterpret_cast<PyObject*>(tp));
}

void add_function(PyObject* module, PyMethodDef* def) {
  // The module becomes the function's self, and the module's name becomes its __module__.
  Ref modname = check(PyModule_GetNameObject(module));
  Ref fn = check(PyCFunction_NewEx(def, module, modname.get()));
  Ref name = check(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) raise_not_instance(name.get(), "str");
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!text) throw PyErrSet{};
  add(module, text, fn.get());
}

namespace {

// boundary is given -1, the value an exec slot returns on error. The check below lets only
// interpreter ID 0, the main interpreter, through.
int exec_module(PyObject* module) noexcept {
  return boundary(-1, [&] {
    ensure_panic_type();
    if (!PyModule_Check(module)) raise_not_instance(module, "PyModule");
    // Type objects and caches are process-wide; a sub-interpreter would share them unsafely.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0)
      raise(PyExc_ImportError, "lumivane_kernel cannot be imported in a sub-interpreter");
    // populate runs before the interrupt hook is installed, so a failed populate leaves the hook
    // unset.
    populate(module);
    // Long core loops poll this; the GIL is held whenever a core runs.
    lk::set_interrupt_hook([] { return PyErr_CheckSignals() != 0; });
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size is 0 and there is no method table, so every public name comes from populate.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "lumivane_kernel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace lk::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lumivane_kernel() {
  return PyModuleDef_Init(&lk::py::module_def);
}
