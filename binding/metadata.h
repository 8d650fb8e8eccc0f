// Python values → memory metadata and metadata filters.
//
// Metadata is a dict of str keys to str, int, float or bool values, stored as
// the memory's metadata JSON; it is limited in size (kMaxMetadataKeys keys,
// kMaxMetadataBytes bytes as JSON) so that it stays an attribute, not a
// payload. A filter (`where`) is a dict of key: value (equality) or
// key: {"$in": [values]} or {"$eq": value}, and "$and": [filters]; every
// condition must hold. Failures raise TypeError for a wrong type and
// InvalidInputError for a value the store refuses, naming the argument.
// Every function here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "core/model/memory_record.h"
#include "core/model/metadata_filter.h"

namespace nerivo::binding {

inline constexpr size_t kMaxMetadataKeys = 64;
inline constexpr size_t kMaxMetadataBytes = 4096;

// Omitted or None → nullopt.
bool convert_optional_metadata(PyObject* obj, const char* name, std::optional<Metadata>& out);
// Omitted, None or {} → nullopt (no filter).
bool convert_optional_where(PyObject* obj, const char* name, std::optional<MetadataFilter>& out);

}  // namespace nerivo::binding
