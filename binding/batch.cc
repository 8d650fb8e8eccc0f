/*
 * Converts the Python arguments of a batch ingest into a vector of owned `IngestMessage` values.
 * `convert_batch` copies the messages iterable into a tuple and hands each item to
 * `convert_message`. There, `message_fields` lays out the seven fields as borrowed references,
 * from a bare str, a tuple or list by position, or a mapping by key, kept alive by a `PyRef` the
 * caller owns. The fields are then converted through the convert.h helpers, and on the first
 * failing message `name_message` prefixes the pending error with its 0-based index. An optional
 * 2-D float32 buffer is split afterwards, row by row, into the messages' embeddings.
 */
#include "binding/batch.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "binding/convert.h"
#include "binding/metadata.h"
#include "binding/py_ref.h"

namespace nerivo::binding {

namespace {

// The order is both the positional order of a tuple message and the slot each mapping key fills;
// `convert_message` reads `f[0]` to `f[6]` by these positions, so reordering changes both.
constexpr std::array<const char*, 7> kFields{"text",     "channel",   "user_id",  "salience",
                                             "embedding", "metadata", "timestamp"};

// Prefixes the pending exception's message with "message N: ", keeping its class.
void name_message(Py_ssize_t index) {
  // Takes ownership of the pending exception and clears the indicator, so every path below must
  // either restore it or replace it.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  PyRef text(PyObject_Str(raised));
  // If `str()` of the exception itself fails, that new error is dropped and the original is raised
  // again unchanged.
  if (!text) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef message(PyUnicode_FromFormat("message %zd: %U", index, text.get()));
  // Calls the exception's own class with the prefixed text. For example, a ValueError("bad") at
  // index 3 becomes ValueError("message 3: bad"). A class whose constructor refuses one argument
  // fails here and the original comes back.
  PyRef replacement(message ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(raised)),
                                                  message.get())
                            : nullptr);
  if (!replacement) {
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    return;
  }
  // The original reference is released only once the replacement exists;
  // `PyErr_SetRaisedException` takes over the released reference.
  Py_DECREF(raised);
  PyErr_SetRaisedException(replacement.release());
}

// The fields of one message as borrowed references (nullptr: not given).
bool message_fields(PyObject* item, std::array<PyObject*, kFields.size()>& fields, PyRef& keep) {
  // Slots never filled stay nullptr, which `convert_message` reads as "not given".
  fields.fill(nullptr);
  if (PyUnicode_Check(item)) {
    // A bare str is the text alone, so the channel must come from the default.
    fields[0] = item;
    return true;
  }
  if (PyTuple_Check(item) || PyList_Check(item)) {
    // A copy: converting a field may run Python code that changes the list.
    keep.reset(PySequence_Tuple(item));
    if (!keep) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(keep.get());
    // Between 1 and 7 items: ("hi",) gives only text, and an 8-item tuple is refused.
    if (n < 1 || n > static_cast<Py_ssize_t>(kFields.size())) {
      PyErr_Format(PyExc_TypeError,
                   "expected (text, channel[, user_id[, salience[, embedding[, metadata[, "
                   "timestamp]]]]]]), got %zd items",
                   n);
      return false;
    }
    // These references are borrowed from the tuple in `keep` and stay valid only while the caller
    // holds `keep`.
    for (Py_ssize_t i = 0; i < n; ++i) fields[static_cast<size_t>(i)] = PyTuple_GET_ITEM(keep.get(), i);
    return true;
  }
  // bytes and the like pass PyMapping_Check (they can be indexed) but have
  // no items(): only a real mapping is read as one.
  if (PyDict_Check(item) ||
      (PyMapping_Check(item) && !PyBytes_Check(item) && !PyByteArray_Check(item) &&
       !PyMemoryView_Check(item) && PyObject_HasAttrString(item, "items"))) {
    keep.reset(PyMapping_Items(item));
    if (!keep) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keep.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(keep.get(), i);
      // Returns nullptr with an error set when a pair is not a tuple.
      PyObject* key = PyTuple_GetItem(pair, 0);
      if (key == nullptr) return false;
      bool known = false;
      for (size_t f = 0; f < kFields.size(); ++f) {
        // A non-str key matches nothing and ends in the unexpected-key error. If items() repeats a
        // key, the later value overwrites the earlier one.
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kFields[f]) == 0) {
          // Borrowed from the pair, which lives in `keep`'s list.
          fields[f] = PyTuple_GetItem(pair, 1);
          known = true;
        }
      }
      if (!known) {
        PyErr_Format(PyExc_TypeError,
                     "unexpected key %R (expected text, channel, user_id, salience, embedding, "
                     "metadata, timestamp)",
                     key);
        return false;
      }
    }
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected a str, a tuple or a mapping, got %.200s",
               Py_TYPE(item)->tp_name);
  return false;
}

// The text field is required. The channel comes from the message unless it is absent or None, and
// then from `default_channel` when `has_default` is set. The string views point into the Python
// strs, so they are copied into `out` only after every field has converted.
bool convert_message(PyObject* item, std::string_view default_channel, bool has_default,
                     IngestMessage& out) {
  std::array<PyObject*, kFields.size()> f;
  PyRef keep;
  if (!message_fields(item, f, keep)) return false;
  // Starting from the default means an absent channel needs no further assignment.
  std::string_view text, channel = default_channel;
  std::optional<std::string_view> user_id;
  if (f[0] == nullptr) {
    PyErr_SetString(PyExc_TypeError, "missing 'text'");
    return false;
  }
  if (!convert_text(f[0], "text", text)) return false;
  if (f[1] != nullptr && f[1] != Py_None) {
    if (!convert_text(f[1], "channel", channel)) return false;
  } else if (!has_default) {
    PyErr_SetString(PyExc_TypeError, "missing 'channel' (give it in the message or as channel=)");
    return false;
  }
  // This order decides which error a message with several bad fields reports first.
  if (!convert_optional_text(f[2], "user_id", user_id) ||
      !convert_optional_f32(f[3], "salience", out.salience) ||
      !convert_optional_embedding(f[4], "embedding", out.embedding) ||
      !convert_optional_timestamp(f[6], "timestamp", out.timestamp)) {
    return false;
  }
  // Converted into a local and moved, so an absent metadata leaves `out.metadata` as it was.
  std::optional<Metadata> metadata;
  if (!convert_optional_metadata(f[5], "metadata", metadata)) return false;
  if (metadata) out.metadata = std::move(*metadata);
  out.text.assign(text);
  out.channel.assign(channel);
  if (user_id) out.user_id.emplace(*user_id);
  return true;
}

// A C-contiguous 2-D array of 32-bit floats with one row per message, read
// through the buffer protocol (NumPy arrays, memoryviews, array.array of
// rows are not 2-D), row by row.
bool attach_embeddings(PyObject* embeddings, std::vector<IngestMessage>& messages) {
  Py_buffer view;
  // Any failure to export a C-contiguous buffer is cleared and replaced by one uniform TypeError.
  if (PyObject_GetBuffer(embeddings, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "argument 'embeddings': expected a C-contiguous 2-D float32 array, got %.200s",
                 Py_TYPE(embeddings)->tp_name);
    return false;
  }
  // Releases the buffer on every return path below.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // A null format means unsigned bytes under the buffer protocol, so "B" is shown in the error.
  const char* format = view.format != nullptr ? view.format : "B";
  // Accepts the native, little-endian and standard-size float codes, and only with 4-byte items.
  const bool is_f32 = (std::strcmp(format, "f") == 0 || std::strcmp(format, "<f") == 0 ||
                       std::strcmp(format, "=f") == 0) &&
                      view.itemsize == 4;
  if (!is_f32 || view.ndim != 2) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'embeddings': expected a 2-D array of float32 (format 'f'), got %d-D "
                 "format '%s' (numpy.ascontiguousarray(x, dtype=numpy.float32) converts)",
                 view.ndim, format);
    return false;
  }
  // For a shape (3, 384) array and 3 messages, each message gets 384 floats; a zero second
  // dimension gives empty embeddings.
  const auto rows = static_cast<size_t>(view.shape[0]);
  const auto dims = static_cast<size_t>(view.shape[1]);
  if (rows != messages.size()) {
    PyErr_Format(PyExc_ValueError, "argument 'embeddings': %zu rows for %zu messages", rows,
                 messages.size());
    return false;
  }
  const auto* data = static_cast<const float*>(view.buf);
  for (size_t i = 0; i < rows; ++i) {
    // Messages before `i` have already received their rows when this fails.
    if (messages[i].embedding) {
      PyErr_Format(PyExc_ValueError,
                   "message %zu: an embedding is given both in the message and in 'embeddings'", i);
      return false;
    }
    // Rows are contiguous, so row `i` spans `data[i*dims]` to `data[(i+1)*dims]`.
    messages[i].embedding.emplace(data + i * dims, data + (i + 1) * dims);
  }
  return true;
}

}  // namespace

bool convert_batch(PyObject* messages, PyObject* default_channel, PyObject* embeddings,
                   std::vector<IngestMessage>& out) {
  std::optional<std::string_view> channel;
  // Converted first, so a bad `channel=` is reported before any message error.
  if (!convert_optional_text(default_channel, "channel", channel)) return false;
  // str and bytes are iterable, but iterating them would make each character or byte a message.
  if (PyUnicode_Check(messages) || PyBytes_Check(messages)) {
    PyErr_Format(PyExc_TypeError, "argument 'messages': expected an iterable of messages, got %.200s",
                 Py_TYPE(messages)->tp_name);
    return false;
  }
  // A tuple of its own, for the same reason as a message's fields.
  PyRef items(PySequence_Tuple(messages));
  if (!items) {
    // Only "not iterable" TypeErrors are reworded; errors raised while iterating propagate as they
    // are.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument 'messages': expected an iterable of messages, got %.200s",
                   Py_TYPE(messages)->tp_name);
    }
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  // On a later failure, `out` keeps the entries converted so far.
  out.clear();
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // When no default was given, the empty view is never used, because `has_default` is false.
    if (!convert_message(PyTuple_GET_ITEM(items.get(), i), channel.value_or(""),
                         channel.has_value(), out[static_cast<size_t>(i)])) {
      name_message(i);
      return false;
    }
  }
  // Embeddings are attached only after all messages converted, so message errors come before
  // row-count errors.
  if (embeddings != nullptr && embeddings != Py_None) return attach_embeddings(embeddings, out);
  return true;
}

}  // namespace nerivo::binding
