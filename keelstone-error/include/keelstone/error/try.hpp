#pragma once

#include <expected>
#include <utility>

// The one way errors travel upward: evaluate an expression that yields std::expected and, when
// it holds an error, return that error from the enclosing function. The enclosing function's
// error type must be constructible from the expression's (wrapping happens where layers meet).
//
//   KEELSTONE_TRY(write_file(path, bytes));            // std::expected<void, E>
//   KEELSTONE_TRY_ASSIGN(auto key, derive(salt));      // std::expected<T, E>

#define KEELSTONE_TRY_CONCAT_INNER(a, b) a##b
#define KEELSTONE_TRY_CONCAT(a, b) KEELSTONE_TRY_CONCAT_INNER(a, b)

#define KEELSTONE_TRY(expr)                                           \
  do {                                                                \
    if (auto keelstone_try_r = (expr); !keelstone_try_r) {            \
      return ::std::unexpected(::std::move(keelstone_try_r).error()); \
    }                                                                 \
  } while (false)

#define KEELSTONE_TRY_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                            \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(tmp).value()

#define KEELSTONE_TRY_ASSIGN(lhs, expr) \
  KEELSTONE_TRY_ASSIGN_IMPL(KEELSTONE_TRY_CONCAT(keelstone_try_v_, __LINE__), lhs, expr)
