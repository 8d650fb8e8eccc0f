// Taking the value out of a Result a test cannot go on without.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "core/util/error.h"

namespace nerivo::test {

// The value, or on an error a recorded failure with the error's text and an
// empty value (a null pointer for an opened engine or store) for the caller to
// ASSERT on.
template <class T>
T value_or_fail(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  return std::move(*result);
}

}  // namespace nerivo::test
