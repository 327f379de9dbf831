#pragma once
#include <string>

// "type-text": pastes standard input into the focused application.
void runTypeText(const std::string& sendMode);
