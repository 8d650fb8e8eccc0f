// The embedding blob of the memories table.
//
// Written in the 8-bit quantised form (header 0x18 0xC7, min, max, one byte
// per element). Read in three forms: quantised, half precision (header
// 0xF1 0x6F, binary16 elements) and raw 32-bit floats without a header.
// Every multi-byte value is little-endian.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/model/memory_record.h"
#include "core/util/error.h"

namespace nerivo {

// encoded_embedding_size(n) bytes. Never fails.
std::string encode_embedding_blob(std::span<const float> vector);
constexpr size_t encoded_embedding_size(size_t elements) { return 10 + elements; }

// Empty when the blob holds no usable vector (a headerless blob whose size is
// not a multiple of 4, an odd-sized half-precision blob, no elements).
Embedding decode_embedding_blob(std::string_view blob);

// Whether `blob` is in one of the three forms above (the quantised form
// with at least its header, a half-precision blob of even size, a headerless
// blob whose size is a multiple of 4). decode_embedding_blob reads nothing
// from a blob that is not.
bool is_embedding_blob(std::string_view blob);

// An InvalidInput error when `vector` holds NaN or an infinity, which the
// quantised blob cannot encode and which would poison every distance the
// vector index computes with it. `what` names the vector in the message.
Status check_finite_embedding(std::span<const float> vector, std::string_view what);

// IEEE 754 binary16 bits widened to a 32-bit float (exact).
float half_to_float(uint16_t bits);

}  // namespace nerivo
