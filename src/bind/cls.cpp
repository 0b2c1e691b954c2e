#include "bind/cls.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace lk::py {

namespace {

constexpr int kMaxDeallocDepth = 50;

struct Queued {
  PyObject* self;
  destructor destroy;
};

// Per thread: deallocation runs on the thread that dropped the last reference.
thread_local int g_dealloc_depth = 0;
thread_local std::vector<Queued> g_dealloc_queue;

}  // namespace

bool enter_dealloc(PyObject* self, destructor destroy) noexcept {
  if (g_dealloc_depth >= kMaxDeallocDepth) {
    try {
      g_dealloc_queue.push_back(Queued{self, destroy});
      return false;
    } catch (...) {
      // No room to queue it: free it now, one level deeper.
    }
  }
  ++g_dealloc_depth;
  return true;
}

void leave_dealloc() noexcept {
  if (g_dealloc_depth > 1) {
    --g_dealloc_depth;
    return;
  }
  // The outermost deallocation: finish the queue (at depth 1, so that what the queued ones free
  // queues in turn instead of draining from inside).
  while (!g_dealloc_queue.empty()) {
    const Queued q = g_dealloc_queue.back();
    g_dealloc_queue.pop_back();
    q.destroy(q.self);
  }
  g_dealloc_depth = 0;
}

int read_only(PyObject*, PyObject* value, void*) noexcept {
  PyErr_SetString(PyExc_AttributeError, value ? "property has no setter" : "property has no deleter");
  return -1;
}

PyTypeObject* lazy_type(PyTypeObject*& slot, const ClassInfo& info) {
  if (slot) return slot;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(info.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(info.dealloc)});
  if (info.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(info.tp_new)});
  if (info.methods) slots.push_back({Py_tp_methods, info.methods});
  if (info.getset) slots.push_back({Py_tp_getset, info.getset});
  if (info.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(info.repr)});
  if (info.len) slots.push_back({Py_mp_length, reinterpret_cast<void*>(info.len)});
  if (info.traverse) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(info.traverse)});
  if (info.clear) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(info.clear)});
  slots.push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (!info.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (info.traverse) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{info.qualified_name, static_cast<int>(info.basicsize), 0, flags, slots.data()};

  PyObject* tp = PyType_FromSpec(&spec);
  if (!tp) {
    Ref cause = PendingError().take_value();
    const char* dot = std::strrchr(info.qualified_name, '.');
    std::string msg =
        std::string("An error occurred while initializing class ") + (dot ? dot + 1 : info.qualified_name);
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    if (cause) {
      PendingError error;
      PyException_SetCause(error.value(), cause.release());  // steals the cause
    }
    throw PyErrSet{};
  }
  if (slot) {  // created meanwhile by a thread that ran while ours ran Python code: keep the first
    Py_DECREF(tp);
    return slot;
  }
  slot = reinterpret_cast<PyTypeObject*>(tp);
  return slot;
}

}  // namespace lk::py
