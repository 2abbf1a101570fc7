// Whole-number options written in decimal. CLI11 reads integers in base 0,
// so that 010 would be 8 and 0x10 16; a count, a port or a period on a
// command line means what its digits say.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace uwb_sim {

// Drops leading zeros, so that CLI11 reads the digits as decimal; refuses
// any text but an optional minus sign and digits. Runs before the option's
// other checks when given to transform().
inline CLI::Validator decimal_digits() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
            if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
                return "expected a whole number in decimal digits, got " + text;
            const std::size_t first = text.find_first_not_of('0', sign);
            text.erase(sign, (first == std::string::npos ? text.size() - 1 : first) - sign);
            return {};
        },
        "");
}

}  // namespace uwb_sim
