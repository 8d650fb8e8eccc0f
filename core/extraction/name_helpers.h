// How relationship rules pick a person's name out of the text around a
// phrase. Every result is a slice of the argument (empty when there is no
// name), so the letter case and punctuation are kept as written.
#pragma once

#include <string_view>

namespace nerivo {

// The longest run of words at the end of the trimmed text whose first
// character is an upper-case letter, from its first word to its last with the
// blanks between as written ("Yesterday, Alice" from "Yesterday, Alice").
std::string_view last_capitalised_run(std::string_view text);
// The same at the beginning of the trimmed text.
std::string_view first_capitalised_run(std::string_view text);

// The trimmed text after its last separator (white space, Chinese sentence
// marks, quotes, 是 and 的): "张三" from "我们，张三".
std::string_view chinese_trailing_name(std::string_view text);

// The word ending the trimmed text: after its last white space or Chinese
// sentence mark or quote ("Tom" from "Bob is Tom").
std::string_view trailing_word(std::string_view text);

}  // namespace nerivo
