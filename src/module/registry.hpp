// Adding names to the module: the operations every registration goes through.
#pragma once

#include "bind/py.hpp"

namespace lk::py {

// Appends `name` to the module's __all__ (creating it if absent) and sets the attribute.
void add(PyObject* module, const char* name, PyObject* value);
// Creates the class's type object if needed, then adds it under its name.
void add_class(PyObject* module, const char* name, PyTypeObject* (*type)());
// Makes a built-in function bound to the module, then adds it under its __name__.
void add_function(PyObject* module, PyMethodDef* def);

// Fills a fresh module object in the order of the registry table (registry.cpp).
void populate(PyObject* module);

}  // namespace lk::py
