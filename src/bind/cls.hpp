// Python classes around C++ values: instance layout, borrow flags and type creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "bind/boundary.hpp"
#include "bind/convert.hpp"
#include "bind/pending.hpp"

namespace lk::py {

// The instance layout: the object header, the borrow flag (0 free, >0 shared, -1 exclusive),
// then the C++ value.
template <class T>
struct Cell {
  PyObject ob_base;
  std::int64_t borrow;
  alignas(T) std::byte storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Cell<T>* cell(PyObject* self) noexcept {
  return reinterpret_cast<Cell<T>*>(self);
}

// Shared borrow of an instance for the guard's lifetime.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* self) : c_(cell<T>(self)) {
    if (c_->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++c_->borrow;
  }
  ~Shared() { --c_->borrow; }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Read-only: what changes under a shared borrow is `mutable` in T, with its own synchronisation.
  const T& operator*() const noexcept { return c_->value(); }
  const T* operator->() const noexcept { return &c_->value(); }

 private:
  Cell<T>* c_;
};

// Exclusive borrow of an instance for the guard's lifetime.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* self) : c_(cell<T>(self)) {
    if (c_->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    c_->borrow = -1;
  }
  ~Exclusive() { c_->borrow = 0; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  T& operator*() const noexcept { return c_->value(); }
  T* operator->() const noexcept { return &c_->value(); }

 private:
  Cell<T>* c_;
};

// Everything a class needs to build its type object. Arrays and strings must be static.
struct ClassInfo {
  const char* qualified_name;  // "builtins.Name"
  const char* doc;             // "Name(sig)\n--\n\ndesc", or the bare description without a constructor
  Py_ssize_t basicsize;
  destructor dealloc;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  newfunc tp_new = nullptr;  // none: instances come only from C++
  reprfunc repr = nullptr;
  lenfunc len = nullptr;
  traverseproc traverse = nullptr;  // given: the type takes part in garbage collection
  inquiry clear = nullptr;
};

// Creates the type object on first use and keeps it for the life of the process.
// A failure raises RuntimeError "An error occurred while initializing class {Name}".
PyTypeObject* lazy_type(PyTypeObject*& slot, const ClassInfo& info);

// Freeing an instance may free others it owns (a scorer's callback may hold the next scorer),
// one nested call per link. Past a fixed depth the rest is queued and finished by the outermost
// deallocation, as CPython's own containers do, so that no chain can overflow the C stack.
// enter_dealloc returns false when `self` was queued (destroy runs later).
bool enter_dealloc(PyObject* self, destructor destroy) noexcept;
void leave_dealloc() noexcept;

template <class T>
void destroy_instance(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  {
    PendingError saved(PendingError::Form::as_is);  // the destructor may run Python code
    cell<T>(self)->value().~T();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

template <class T>
void dealloc(PyObject* self) noexcept {
  if (PyType_GetFlags(Py_TYPE(self)) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  if (!enter_dealloc(self, &destroy_instance<T>)) return;
  destroy_instance<T>(self);
  leave_dealloc();
}

template <class T>
constexpr ClassInfo class_info(const char* qualified_name, const char* doc) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  return ClassInfo{qualified_name, doc, static_cast<Py_ssize_t>(sizeof(Cell<T>)), &dealloc<T>};
}

// A new instance of `tp` holding `value`.
template <class T>
Ref make_instance(PyTypeObject* tp, T&& value) {
  using V = std::remove_cvref_t<T>;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) throw PyErrSet{};
  // The allocator already tracks GC objects: nothing may run before the value is in place.
  ::new (static_cast<void*>(cell<V>(obj)->storage)) V(std::forward<T>(value));
  cell<V>(obj)->borrow = 0;
  return Ref::steal(obj);
}

using FastArgs = PyObject* const*;
using FastFn = PyObject* (*)(PyObject*, FastArgs, Py_ssize_t, PyObject*) noexcept;

// The setter of a read-only property.
int read_only(PyObject* self, PyObject* value, void* closure) noexcept;

// What a class's traverse body reports its Python references to. Null references are skipped,
// and after a visit returns nonzero the rest are too (that value is the slot's result).
class Visit {
 public:
  Visit(visitproc fn, void* arg) noexcept : fn_(fn), arg_(arg) {}
  void operator()(PyObject* o) noexcept {
    if (o && rc_ == 0) rc_ = fn_(o, arg_);
  }
  int result() const noexcept { return rc_; }

 private:
  visitproc fn_;
  void* arg_;
  int rc_ = 0;
};

}  // namespace lk::py
