// The help's option list, as CLI11 lays it out, with two changes: an option
// whose name leaves fewer than two spaces before the column of the texts
// has its text on the next line. A single space would run the two together,
// for a reader and for help2man, which makes the manual page from the help.
// And the options an option needs or excludes are named in the order of
// their names: CLI11 keeps them in the order of their addresses, which
// differs between builds, and so would the manual pages of two packages.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

    // CLI11's own text, with its lists of needed and excluded options, which
    // it puts last, said again in the order of their names.
    std::string make_option_opts(const CLI::Option *opt) const override {
        std::string out = CLI::Formatter::make_option_opts(opt);
        if (!opt->get_option_text().empty()) return out;
        const std::string needs = named("Needs", opt->get_needs(), false);
        const std::string excludes = named("Excludes", opt->get_excludes(), false);
        const std::size_t lists = needs.size() + excludes.size();
        if (lists == 0 || out.size() < lists || out.compare(out.size() - lists, lists, needs + excludes) != 0)
            return out;
        out.resize(out.size() - lists);
        return out + named("Needs", opt->get_needs(), true) + named("Excludes", opt->get_excludes(), true);
    }

private:
    // " Label: --a --b" as CLI11 writes it (in its set's order), or sorted.
    std::string named(const std::string &label, const std::set<CLI::Option *> &options, bool sorted) const {
        if (options.empty()) return {};
        std::vector<std::string> names;
        for (const CLI::Option *o : options) names.push_back(o->get_name());
        if (sorted) std::sort(names.begin(), names.end());
        std::string out = " " + get_label(label) + ":";
        for (const std::string &n : names) out += " " + n;
        return out;
    }
};

// Lays out `app`'s help, and that of the subcommands added after, so.
inline void use_option_help(CLI::App &app) {
    app.formatter(std::make_shared<option_help>());
}

}  // namespace uwb_sim
