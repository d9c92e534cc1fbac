// Unicode helpers on UTF-8 text: validation, code point counting, white space and simple case
// folding (generated at build time from the Unicode character database's CaseFolding.txt, C and S
// entries).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilo::base {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of text; 0 when text is
// empty or does not start with one.
size_t UTF8SequenceLength(std::string_view text);

// Appends the UTF-8 form of cp (at most U+10FFFF, not a surrogate).
void AppendUTF8(std::string& out, char32_t cp);

// Code points in valid UTF-8 text; each byte of an ill-formed sequence counts as one.
size_t CountCodePoints(std::string_view text);

// The Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Simple case folding of one code point (itself when it has no C or S mapping).
char32_t SimpleFold(char32_t c);

// True when a and b have the same code points one for one under simple case folding. Ill-formed
// sequences compare byte for byte.
bool EqualFold(std::string_view a, std::string_view b);

// text with every code point simply folded (ill-formed bytes kept as they are); two strings are
// EqualFold exactly when their FoldCase forms are equal, so this serves as a set or map key.
std::string FoldCase(std::string_view text);

// Appends FoldCase(text) to out, for callers that fold many strings into one buffer.
void AppendFoldCase(std::string& out, std::string_view text);

}  // namespace quilo::base
