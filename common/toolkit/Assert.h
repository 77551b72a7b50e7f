// A soft check of an internal expectation: a false condition writes one INFO line
// "Unexpected condition {text}" on topic "general" and returns, so the caller can go on with
// its safe fallback. It never stops the server and never throws.
#pragma once

#include <string>

void Assert(bool condition, const std::string& text);
