// Checks of a text against a shape, for tests: in the shape '9' stands for a
// decimal digit, 'x' for a lower-case hexadecimal digit, 'V' for one of
// "89ab" (the variant digit of a random UUID); every other character stands
// for itself.
#pragma once

#include <string>

namespace shape {

inline bool fits(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool hex = digit || (c >= 'a' && c <= 'f');
        switch (pattern[i]) {
            case '9':
                if (!digit) return false;
                break;
            case 'x':
                if (!hex) return false;
                break;
            case 'V':
                if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
                break;
            default:
                if (c != pattern[i]) return false;
        }
    }
    return true;
}

// Dashed lower-case text of a random (version 4) UUID.
inline bool is_uuid4_text(const std::string& text) {
    return fits(text, "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx");
}

// Decimal digits only, at least one.
inline bool is_number(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace shape
