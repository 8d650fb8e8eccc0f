// Early return of a failed Result, in the manner of abseil's ASSIGN_OR_RETURN.
//
//   NERIVO_ASSIGN_OR_RETURN(auto person, store.get_person(id));
//   // person is the value (here a std::optional<Person>), not the Result
//   NERIVO_RETURN_IF_ERROR(store.insert_memory(record));
//
// On failure the enclosing function returns fail(error) at once, so it must
// return a Result (or Status) itself. ASSIGN_OR_RETURN expands to several
// statements: use it where a declaration may stand, never as the body of an
// unbraced if or loop.
#pragma once

#include <utility>

#include "core/util/error.h"

#define NERIVO_TRY_CONCAT_INNER(a, b) a##b
#define NERIVO_TRY_CONCAT(a, b) NERIVO_TRY_CONCAT_INNER(a, b)

#define NERIVO_ASSIGN_OR_RETURN(lhs, expr) \
  NERIVO_ASSIGN_OR_RETURN_IMPL(NERIVO_TRY_CONCAT(nerivo_try_, __LINE__), lhs, expr)
#define NERIVO_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)                    \
  auto result = (expr);                                                    \
  if (!result) return ::nerivo::fail(std::move(result).error());          \
  lhs = std::move(*result)

#define NERIVO_RETURN_IF_ERROR(expr)                                               \
  do {                                                                             \
    if (auto nerivo_try_status = (expr); !nerivo_try_status)                       \
      return ::nerivo::fail(std::move(nerivo_try_status).error());                \
  } while (false)
