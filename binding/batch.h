// Conversion of ingest_many's arguments: a batch of messages, each a str, a
// tuple or a mapping, with an optional 2-D float32 array of embeddings.
//
// Everything is copied out of the Python objects, so the core may work on
// the batch without the interpreter lock while other threads change them.
#pragma once

#include <Python.h>

#include <vector>

#include "core/engine/engine.h"

namespace nerivo::binding {

// On failure returns false with a Python error set whose message begins with
// "message N: " (0-based) when one message is at fault.
bool convert_batch(PyObject* messages, PyObject* default_channel, PyObject* embeddings,
                   std::vector<IngestMessage>& out);

}  // namespace nerivo::binding
