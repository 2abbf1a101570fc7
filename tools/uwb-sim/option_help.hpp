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
#include <sstream>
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

    std::string make_option_opts(const CLI::Option *opt) const override {
        if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
        std::ostringstream out;
        if (opt->get_type_size() != 0) {
            if (!opt->get_type_name().empty()) out << " " << get_label(opt->get_type_name());
            if (!opt->get_default_str().empty()) out << "=" << opt->get_default_str();
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
                out << " ...";
            else if (opt->get_expected_min() > 1)
                out << " x " << opt->get_expected();
            if (opt->get_required()) out << " " << get_label("REQUIRED");
        }
        if (!opt->get_envname().empty()) out << " (" << get_label("Env") << ":" << opt->get_envname() << ")";
        named(out, "Needs", opt->get_needs());
        named(out, "Excludes", opt->get_excludes());
        return out.str();
    }

private:
    void named(std::ostringstream &out, const std::string &label,
               const std::set<CLI::Option *> &options) const {
        if (options.empty()) return;
        std::vector<std::string> names;
        for (const CLI::Option *o : options) names.push_back(o->get_name());
        std::sort(names.begin(), names.end());
        out << " " << get_label(label) << ":";
        for (const std::string &n : names) out << " " << n;
    }
};

// Lays out `app`'s help, and that of the subcommands added after, so.
inline void use_option_help(CLI::App &app) {
    app.formatter(std::make_shared<option_help>());
}

}  // namespace uwb_sim
