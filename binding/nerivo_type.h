// The Nerivo class: one MemoryEngine per instance, one method per engine
// operation.
#pragma once

#include <Python.h>

namespace nerivo::binding {

// The ready static type object (borrowed), readied on first use; nullptr with
// a Python error set if readying fails.
PyTypeObject* nerivo_type();

}  // namespace nerivo::binding
