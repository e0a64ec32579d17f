// RFC 2047 encoded words: the "=?charset?encoding?text?=" form that carries
// non-ASCII text in mail headers (display names, subjects).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base::mail {

// The word is not a well-formed encoded word, or its text does not decode.
extern const ErrorKind errInvalidEncodedWord;  // "mime: invalid RFC 2047 encoded-word"
// The word is well formed but names a charset this decoder does not convert.
extern const ErrorKind errUnsupportedCharset;  // "charset not supported: \"koi8-r\""

// Decodes one whole encoded word to UTF-8. The charsets UTF-8, ISO-8859-1 and
// US-ASCII are understood in any letter case (US-ASCII bytes above 0x7F become
// U+FFFD); B and Q encodings in either case; an empty encoded text is allowed.
Result<std::string> decodeEncodedWord(std::string_view word);

// How `encodeWords` writes the text: 'b' for Base64, 'q' for Q encoding.
enum class WordEncoding : char { B = 'b', Q = 'q' };

// `text` (UTF-8) as one or more "=?utf-8?b?...?=" / "=?utf-8?q?...?=" words
// separated by single spaces, each at most 75 characters long and never
// splitting a character. Text made only of printable ASCII, space and tab is
// returned unchanged, since it needs no encoding.
std::string encodeWords(WordEncoding encoding, std::string_view text);

}  // namespace tolvane::base::mail
