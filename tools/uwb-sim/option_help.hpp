// The help's option list, as CLI11 lays it out, with one change: an option
// whose name leaves fewer than two spaces before the column of the texts
// has its text on the next line. A single space would run the two together,
// for a reader and for help2man, which makes the manual page from the help.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace uwb_sim {

class option_help final : public CLI::Formatter {
public:
    std::string make_option(const CLI::Option *opt, bool positional) const override {
        const std::string name = "  " + make_option_name(opt, positional) + make_option_opts(opt);
        const std::string text = make_option_desc(opt);
        const std::size_t column = get_column_width();
        std::string out = name;
        if (!text.empty()) {
            out += name.size() + 2 <= column ? std::string(column - name.size(), ' ')
                                             : "\n" + std::string(column, ' ');
            for (const char c : text) {
                out += c;
                if (c == '\n') out += std::string(column, ' ');
            }
        }
        return out + "\n";
    }
};

// Lays out `app`'s help, and that of the subcommands added after, so.
inline void use_option_help(CLI::App &app) {
    app.formatter(std::make_shared<option_help>());
}

}  // namespace uwb_sim
