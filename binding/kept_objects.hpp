// The Python objects that solvers and plans keep (the kernel, the progress
// callback, …), shown to the garbage collector and dropped when it clears
// them; and the refusal of an instance that __init__ never built.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>

namespace py = pybind11;

namespace zorlo {

// The Python objects held by one callable installed from Python. All C++
// copies of the callable (the one in the solver, the wrapper of a one-point
// kernel, a snapshot taken by a solve) share this one record, so that each
// object has exactly one reference from it: the one that the owner's Python
// object shows to the garbage collector and drops when the collector clears
// it. A copy that runs after the clearing finds `callable` empty.
struct KernelObjects {
  py::object callable;
  // The argument lists a per-pair kernel reuses from call to call; the
  // kernel may have stored any object in them.
  py::object first, second;
  // numpy.asarray, for a vectorised kernel.
  py::object as_array;

  int traverse(visitproc visit, void* arg) const {
    for (const py::object* held : {&callable, &first, &second, &as_array}) Py_VISIT(held->ptr());
    return 0;
  }

  void clear() {
    KernelObjects dropped;
    std::swap(dropped, *this);
  }
};

// A new record for `callable`. The last copy of a callable may die in a
// solve that released the interpreter lock, so the record takes the lock
// back to let its objects go.
inline std::shared_ptr<KernelObjects> keep(const py::object& callable) {
  std::shared_ptr<KernelObjects> record(new KernelObjects, [](KernelObjects* objects) {
    const py::gil_scoped_acquire lock;
    delete objects;
  });
  record->callable = callable;
  return record;
}

// The callables a solver or a plan keeps, one record each (null: none from
// Python). A further kept callable is one more name here.
enum class Kept { kernel, gradient, progress, count };

class KeptObjects {
 public:
  std::shared_ptr<KernelObjects>& operator[](Kept which) {
    return records_[static_cast<std::size_t>(which)];
  }
  const std::shared_ptr<KernelObjects>& operator[](Kept which) const {
    return records_[static_cast<std::size_t>(which)];
  }

  // Shows the collector each object of each record once.
  int traverse(visitproc visit, void* arg) const {
    for (const std::shared_ptr<KernelObjects>& record : records_) {
      if (!record) continue;
      if (const int stop = record->traverse(visit, arg)) return stop;
    }
    return 0;
  }

  // Empties every record, so that a cycle through any of its objects is
  // broken whoever else still shares the record. Python code run by the
  // release finds the records already gone.
  void clear() {
    std::array<std::shared_ptr<KernelObjects>, kCount> dropped;
    std::swap(dropped, records_);
    for (const std::shared_ptr<KernelObjects>& record : dropped) {
      if (record) record->clear();
    }
  }

 private:
  static constexpr std::size_t kCount = static_cast<std::size_t>(Kept::count);
  std::array<std::shared_ptr<KernelObjects>, kCount> records_;
};

// The C++ object inside a Python instance, or null while __init__ has not
// built it (an instance made by __new__ alone).
template <typename Class>
Class* built_object(PyObject* self) {
  const py::detail::value_and_holder held =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(
          py::detail::get_type_info(typeid(Class)), false);
  return held && held.holder_constructed() ? held.template value_ptr<Class>() : nullptr;
}

// Makes the class take part in garbage collection: a Python kernel or
// progress callback that refers back to its owner forms a cycle that only the
// collector can free. Class has traverse(visit, arg) and clear_kept().
template <typename Class>
void collect_garbage_of(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type.
    Py_VISIT(Py_TYPE(self));
    const Class* object = built_object<Class>(self);
    return object ? object->traverse(visit, arg) : 0;
  };
  type->tp_clear = [](PyObject* self) {
    if (Class* object = built_object<Class>(self)) object->clear_kept();
    return 0;
  };
}

// Loads `self` for the methods of a class whose instances must be built by
// __init__: an instance made by __new__ alone holds no object, and pybind11
// would hand the method uninitialised memory.
template <typename Class>
struct BuiltInstanceCaster : py::detail::type_caster_base<Class> {
  bool load(py::handle source, bool convert) {
    if (source && py::isinstance<Class>(source) && !built_object<Class>(source.ptr())) {
      const std::string name = py::str(py::type::of(source).attr("__name__"));
      throw py::type_error("this " + name + " was made by " + name + ".__new__ without " +
                           "__init__ and holds no solver; make one with the class's "
                           "constructor or its solver's plan()");
    }
    return py::detail::type_caster_base<Class>::load(source, convert);
  }
};

}  // namespace zorlo
