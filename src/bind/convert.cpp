/*
 * Converts Python objects into C++ argument values for the Conv specialisations, and builds tuple
 * and dict results. Each converter either returns a value or throws PyErrSet with a Python
 * exception already pending. arg() catches that throw and calls fail_argument, which tags the
 * exception with the parameter's name. Vector conversion walks its input through for_each_item,
 * which reads lists and tuples directly and iterates any other collections.abc.Sequence.
 * DictBuilder reuses one interned key per literal address through a process-wide table.
 */
#include "bind/convert.hpp"

#include <cstdint>
#include <cstring>

#include "bind/pending.hpp"

namespace lk::py {

// An object that is not an int is first turned into one through __index__. idx keeps that new int
// alive while it is read.
std::uint64_t Conv<std::uint64_t>::from(PyObject* o) {
  Ref idx;
  if (!PyLong_Check(o)) {
    idx = check(PyNumber_Index(o));
    o = idx.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // Failure is reported as all bits set plus a pending error. 2**64-1 itself returns the same bits
  // with no error set, so both conditions are tested.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::int64_t Conv<std::int64_t>::from(PyObject* o) {
  const long v = PyLong_AsLong(o);
  // A genuine -1 leaves no error pending, so only -1 together with an error counts as failure.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::int64_t narrow_int(PyObject* o, std::int64_t lo, std::int64_t hi) {
  const std::int64_t v = Conv<std::int64_t>::from(o);
  // Values outside int64 already fail inside Conv<std::int64_t>. Here 256 for a uint8 (bounds 0
  // and 255) passes that step, then raises OverflowError.
  if (v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return v;
}

namespace {

// NumPy's boolean scalar counts as a flag; nothing else that is merely truthy does.
bool is_numpy_bool(PyObject* o) {
  // A failed name or __module__ lookup is cleared and treated as "not a flag" rather than
  // propagated.
  PyTypeObject* tp = Py_TYPE(o);
  Ref name = Ref::steal(PyType_GetName(tp));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0)
    return false;
  Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0;
}

}  // namespace

bool Conv<bool>::from(PyObject* o) {
  // Only the two singletons and the numpy scalar are accepted, so an int such as 1 is refused with
  // a type error.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) return check(PyObject_IsTrue(o)) == 1;
  raise_not_instance(o, "bool");
}

Utf8 Conv<Utf8>::from(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_not_instance(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PyErrSet{};
  // The view points into the str's UTF-8 buffer. Borrowing o into owner keeps that buffer valid
  // for as long as the Utf8 lives.
  return Utf8{Ref::borrow(o), std::string_view(s, static_cast<std::size_t>(n))};
}

ByteArg::ByteArg(Ref bytes_object) : owner_(std::move(bytes_object)) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  check(PyBytes_AsStringAndSize(owner_.get(), &p, &n));
  // No copy is made: view_ aims straight into the bytes buffer, and owner_ keeps it alive.
  view_ = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
}

Bytes Conv<Bytes>::from(PyObject* o) {
  if (!PyBytes_Check(o)) raise_not_instance(o, "bytes");
  return Bytes(Ref::borrow(o));
}

ByteString Conv<ByteString>::from(PyObject* o) {
  if (PyBytes_Check(o)) return ByteString(Ref::borrow(o));
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AsString(o);
    const Py_ssize_t n = PyByteArray_Size(o);
    return ByteString(std::vector<std::uint8_t>(p, p + n));
  }
  // Anything else goes through the vector<uint8_t> converter. Each item must then be an integer
  // from 0 to 255, so [1, 300] raises OverflowError.
  return ByteString(Conv<std::vector<std::uint8_t>>::from(o));
}

namespace {

PyObject* g_sequence_abc = nullptr;  // collections.abc.Sequence, never freed

PyObject* sequence_abc() {
  if (g_sequence_abc) return g_sequence_abc;
  Ref mod = check(PyImport_ImportModule("collections.abc"));
  Ref seq = check(PyObject_GetAttrString(mod.get(), "Sequence"));
  // The import can run Python code that calls back in here and fills the global first. In that
  // case the first value stays, and seq drops its reference.
  if (!g_sequence_abc) g_sequence_abc = seq.release();
  return g_sequence_abc;
}

constexpr std::size_t kMaxHint = 65536;

// The cap limits reserve(): a sequence claiming 10**9 items reserves 65536 slots. An unknown
// (negative) length gives 0.
std::size_t capped(Py_ssize_t n) { return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kMaxHint); }

}  // namespace

void for_each_item(PyObject* o, std::size_t* hint, void (*item)(void*, PyObject*), void* ctx) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (PyList_Check(o)) {
    *hint = capped(PyList_Size(o));
    // The list may change under us while items convert: re-read its size, hold each item.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Ref it = Ref::borrow(PyList_GetItem(o, i));
      item(ctx, it.get());
    }
    return;
  }
  if (PyTuple_Check(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    *hint = capped(n);
    for (Py_ssize_t i = 0; i < n; ++i) item(ctx, PyTuple_GetItem(o, i));
    return;
  }
  const int is_seq = PyObject_IsInstance(o, sequence_abc());
  // An isinstance error is reported as unraisable, and the object is then refused as not a
  // Sequence.
  if (is_seq == -1) PyErr_WriteUnraisable(o);
  if (is_seq != 1) raise_not_instance(o, "Sequence");
  const Py_ssize_t n = PyObject_Length(o);
  // A sequence without a usable length still converts, with a hint of 0.
  if (n < 0) PyErr_Clear();
  *hint = capped(n);
  Ref iter = check(PyObject_GetIter(o));
  while (Ref it = Ref::steal(PyIter_Next(iter.get()))) item(ctx, it.get());
  // PyIter_Next returns null both at the end and on error, so the pending error tells the two
  // apart.
  if (PyErr_Occurred()) throw PyErrSet{};
}

void check_tuple(PyObject* o, Py_ssize_t len) {
  if (!PyTuple_Check(o)) raise_not_instance(o, "tuple");
  // Subclasses pass PyTuple_Check. Expecting 3 and getting a tuple of 2 raises "expected tuple of
  // length 3, but got tuple of length 2".
  const Py_ssize_t n = PyTuple_Size(o);
  if (n != len)
    raise(PyExc_ValueError,
          "expected tuple of length " + std::to_string(len) + ", but got tuple of length " + std::to_string(n));
}

void fail_argument(const char* name) {
  {
    PendingError error;
    if (error.value()) {
      // For name "values" the note reads "while processing 'values'". If add_note fails, its error
      // is cleared so the exception being annotated is not replaced.
      std::string note = std::string("while processing '") + name + "'";
      PyObject* r = PyObject_CallMethod(error.value(), "add_note", "s", note.c_str());
      if (r)
        Py_DECREF(r);
      else
        PyErr_Clear();
    }
  }
  // The inner scope ends error's lifetime before the throw.
  throw PyErrSet{};
}

Ref make_tuple(std::initializer_list<PyObject*> stolen) {
  // Take ownership first, so that every item is released if the tuple cannot be made.
  std::vector<Ref> items;
  items.reserve(stolen.size());
  for (PyObject* p : stolen) items.push_back(Ref::steal(p));
  for (auto& r : items)
    if (!r) throw PyErrSet{};
  // PyTuple_SetItem steals each released reference, so items ends holding nothing.
  Ref tup = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t k = 0; k < items.size(); ++k)
    PyTuple_SetItem(tup.get(), static_cast<Py_ssize_t>(k), items[k].release());
  return tup;
}

DictBuilder::DictBuilder() : dict_(check(PyDict_New())) {}

namespace {

// Dict keys are string literals: each gets one interned str, made on first use and kept for the
// life of the process. PyDict_SetItemString would make and intern a new str per insertion, and
// drop it from the interned table again with the dict. Keyed by the literal's address; the GIL
// guards the table (interning runs no Python code).
PyObject* interned_key(const char* key) {
  constexpr std::size_t kSlots = 1024;
  static const char* texts[kSlots];
  static PyObject* keys[kSlots];
  // Example: a literal at address 0x1008 hashes to 0x201, which is slot 513. Collisions probe
  // linearly. The same text at two addresses takes two slots, each holding its own reference to
  // the one interned str.
  std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 3) % kSlots;
  for (std::size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) % kSlots) {
    if (texts[i] == key) return keys[i];
    if (!texts[i]) {
      PyObject* k = PyUnicode_InternFromString(key);
      if (!k) throw PyErrSet{};
      keys[i] = k;
      texts[i] = key;
      return k;
    }
  }
  // Reached only when all 1024 slots hold other addresses.
  return nullptr;  // table full: the caller makes the key each time
}

}  // namespace

void DictBuilder::put(const char* key, Ref value) {
  if (PyObject* k = interned_key(key))
    check(PyDict_SetItem(dict_.get(), k, value.get()));
  else
    check(PyDict_SetItemString(dict_.get(), key, value.get()));
}

}  // namespace lk::py
