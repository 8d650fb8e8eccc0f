// Helpers of the store's full-text search, exposed for their tests.
#pragma once

#include <string>
#include <string_view>

namespace nerivo {

// The text handed to FTS5 as its query. Only letters, digits, white space and
// "*" survive; each remaining word then becomes an FTS5 string, so that user
// text can never be read as query syntax (AND, OR, NOT and NEAR are words, a
// leading "*" is not a syntax error). Trailing "*"s become one prefix marker
// outside the quotes; other "*"s stay inside, where the tokenizer treats them
// as separators. Words are still all required (implicit AND). Empty when no
// word is left.
std::string fts_match_text(std::string_view query);

}  // namespace nerivo
