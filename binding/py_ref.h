// An owned (strong) reference that is released when it goes out of scope,
// also when a C++ exception unwinds through the holder.
#pragma once

#include <Python.h>

#include <memory>

namespace nerivo::binding {

struct PyDecRef {
  void operator()(PyObject* obj) const noexcept { Py_DECREF(obj); }
};
using PyRef = std::unique_ptr<PyObject, PyDecRef>;

}  // namespace nerivo::binding
