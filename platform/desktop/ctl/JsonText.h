#pragma once
#include <cstdio>
#include <string>

// A JSON string literal for text; control characters, quotes and backslashes
// are escaped, other bytes pass through (the text is taken to be UTF-8).
std::string jsonString(const std::string& text);
// Writes the bytes in lower-case hexadecimal to the stream, in large blocks.
void writeHex(const std::string& bytes, std::FILE* out);
