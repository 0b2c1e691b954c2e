// The CPython headers, always through this file so that the limited API is in force.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding layer builds against the limited API (define Py_LIMITED_API)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
