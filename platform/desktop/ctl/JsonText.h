#pragma once
#include <string>

// A JSON string literal for text; control characters, quotes and backslashes
// are escaped, other bytes pass through (the text is taken to be UTF-8).
std::string jsonString(const std::string& text);
// Lower-case hexadecimal digits of the bytes.
std::string hexOf(const std::string& bytes);
