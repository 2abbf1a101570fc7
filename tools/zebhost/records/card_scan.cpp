// A walk over an answer's bytes that reads its cards as cJSON and the
// plug-in's pick of members would. It follows the JSON grammar strictly and
// gives up on whatever it is not sure cJSON reads alike; giving up costs only
// the parse it was there to spare.
#include "tools/zebhost/records/card_scan.hpp"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace zebhost {
namespace {

// Levels of nesting in the whole text: far below cJSON's own limit, far
// above any answer's.
constexpr int deepest = 64;

// cJSON copies at most this many characters of a number for strtod.
constexpr std::size_t number_chars = 63;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex4(const char *p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

bool is_number_char(char c) {
    return is_digit(c) || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `key` (raw, no escapes) equals the lower-case `name` in any letter case.
bool key_is(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    if (std::memcmp(key.data(), name.data(), key.size()) == 0) return true;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (folded(key[i]) != name[i]) return false;
    return true;
}

class scanner {
public:
    scanner(std::string_view text, walk_end *stop)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), stop_(stop) {}

    bool cards(std::vector<scanned_card> &cards, std::vector<card_kinds> &skipped) {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return false;
        space();
        // A root that is no object holds no "result": rare enough to leave to cJSON.
        if (!at('{')) return false;
        bool found = false;
        return items('}', false, [&] {
            std::string_view name;
            if (!key(&name)) return false;
            if (found || !key_is(name, "result")) return value(1);
            found = true;
            return result(cards, skipped);
        });
    }

private:
    bool at(char c) const { return p_ < end_ && *p_ == c; }

    // cJSON takes every byte up to 32 for white space.
    void space() {
        while (p_ < end_ && static_cast<unsigned char>(*p_) <= 32) ++p_;
    }

    // A string, its escapes checked as cJSON checks them; `escaped` tells
    // whether it held any.
    bool string(std::string_view *content, bool *escaped) {
        const char *from = ++p_;
        *escaped = false;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                *content = std::string_view(from, static_cast<std::size_t>(p_ - from));
                ++p_;
                return true;
            }
            if (c != '\\') {
                ++p_;
                continue;
            }
            *escaped = true;
            if (end_ - p_ < 2) return false;
            switch (p_[1]) {
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                case '"':
                case '\\':
                case '/':
                    p_ += 2;
                    break;
                case 'u': {
                    if (!unicode_escape()) return false;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // \uXXXX, a high surrogate only with its low one.
    bool unicode_escape() {
        const auto four = [&](const char *u) {
            return end_ - u >= 6 && u[0] == '\\' && u[1] == 'u' && is_hex(u[2]) && is_hex(u[3]) &&
                   is_hex(u[4]) && is_hex(u[5]);
        };
        if (!four(p_)) return false;
        const unsigned first = hex4(p_ + 2);
        p_ += 6;
        if (first >= 0xDC00 && first <= 0xDFFF) return false;
        if (first < 0xD800 || first > 0xDBFF) return true;
        if (!four(p_)) return false;
        const unsigned second = hex4(p_ + 2);
        p_ += 6;
        return second >= 0xDC00 && second <= 0xDFFF;
    }

    // A member's name and its ':'. A name with an escape is not `plain`:
    // cJSON compares it decoded, so where the name counts it is left to cJSON.
    bool key(std::string_view *name, bool plain = true) {
        if (!at('"')) return false;
        bool escaped = false;
        if (!string(name, &escaped) || (plain && escaped)) return false;
        space();
        if (!at(':')) return false;
        ++p_;
        space();
        return true;
    }

    // As strtod takes all of it: -?(d+(.d*)?|.d+)([eE][+-]?d+)?, no other
    // number character behind it, and no longer than cJSON copies.
    bool number() {
        const char *from = p_;
        const char *q = p_;
        if (*q == '-') ++q;
        const char *digits = q;
        while (q < end_ && is_digit(*q)) ++q;
        bool any = q > digits;
        if (q < end_ && *q == '.') {
            const char *fraction = ++q;
            while (q < end_ && is_digit(*q)) ++q;
            any = any || q > fraction;
        }
        if (!any) return false;
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            const char *exponent = q;
            while (q < end_ && is_digit(*q)) ++q;
            if (q == exponent) return false;
        }
        p_ = q;
        return (q == end_ || !is_number_char(*q)) && static_cast<std::size_t>(q - from) <= number_chars;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // Any value, its kind in `kind`; `depth` counts the lists and objects
    // around it.
    bool value(int depth, member_kind *kind = nullptr) {
        member_kind k = member_kind::null;
        if (p_ >= end_) return false;
        bool ok = false;
        switch (*p_) {
            case '"': {
                std::string_view s;
                bool escaped = false;
                ok = string(&s, &escaped);
                k = member_kind::string;
                break;
            }
            case '{':
                ok = container(depth, '}', true);
                k = member_kind::object;
                break;
            case '[':
                ok = container(depth, ']', false);
                k = member_kind::list;
                break;
            case 't':
                ok = literal("true");
                k = member_kind::boolean;
                break;
            case 'f':
                ok = literal("false");
                k = member_kind::boolean;
                break;
            case 'n':
                ok = literal("null");
                break;
            default:
                ok = (*p_ == '-' || is_digit(*p_)) && number();
                k = member_kind::number;
        }
        if (kind) *kind = k;
        return ok;
    }

    // The items of the list or object at p_, each value read by `each`, to
    // its close; a key before each value where the items are `members`.
    // Ends early, well, once the walk has read enough.
    template <class Each>
    bool items(char close, bool members, Each each) {
        ++p_;
        space();
        if (at(close)) {
            ++p_;
            return true;
        }
        for (;;) {
            std::string_view name;
            if (members && !key(&name, false)) return false;
            if (!each()) return false;
            if (done_) return true;
            space();
            if (at(close)) break;
            if (!at(',')) return false;
            ++p_;
            space();
        }
        ++p_;
        return true;
    }

    // A list or an object whose content is only checked.
    bool container(int depth, char close, bool members) {
        if (depth >= deepest) return false;
        return items(close, members, [&] { return value(depth + 1); });
    }

    // "result"'s value: the elements of a list, or the members' values of an
    // object, as cJSON's children; any other value holds no card.
    bool result(std::vector<scanned_card> &cards, std::vector<card_kinds> &skipped) {
        const bool list = at('[');
        if (!list && !at('{')) return value(1);
        return items(list ? ']' : '}', !list, [&] { return at('{') ? element(cards, skipped) : value(2); });
    }

    // {"card_id":N,"x":N,"y":N} as most servers write it, read in one go;
    // false (and nothing read) for any other spelling.
    bool usual_card(std::vector<scanned_card> &cards) {
        const char *from = p_;
        // A key of fixed length, compared byte by byte (a call to memcmp
        // costs more than these few), then a number's first character.
        const auto take = [&](const auto &key) {
            constexpr std::size_t n = sizeof key - 1;
            if (static_cast<std::size_t>(end_ - p_) <= n) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (p_[i] != key[i]) return false;
            p_ += n;
            return is_digit(*p_) || *p_ == '-';
        };
        static constexpr char id_key[] = "{\"card_id\":", x_key[] = ",\"x\":", y_key[] = ",\"y\":";
        scanned_card card;
        const char *id_at = p_ + sizeof id_key - 1;
        if (take(id_key) && number()) {
            card.id = id_of(id_at, member_kind::number);
            card.x_at = static_cast<uint32_t>(p_ + sizeof x_key - 1 - begin_);
            if (take(x_key) && number()) {
                card.y_at = static_cast<uint32_t>(p_ + sizeof y_key - 1 - begin_);
                if (take(y_key) && number() && at('}')) {
                    ++p_;
                    cards.push_back(card);
                    done_ = stop_ && stop_->reached(card.id);
                    return true;
                }
            }
        }
        p_ = from;
        return false;
    }

    // One element that is an object: its first card_id, x and y in any
    // letter case, as the plug-in takes them.
    bool element(std::vector<scanned_card> &cards, std::vector<card_kinds> &skipped) {
        if (usual_card(cards)) return true;
        bool has_id = false, has_x = false, has_y = false;
        scanned_card card;
        const bool read = items('}', false, [&] {
            std::string_view name;
            if (!key(&name)) return false;
            const char *value_at = p_;
            member_kind kind = member_kind::number;
            // Numbers first, as cards hold them, without the general case's call.
            if (p_ < end_ && (is_digit(*p_) || *p_ == '-')) {
                if (!number()) return false;
            } else if (!value(3, &kind)) {
                return false;
            }
            if (!has_id && key_is(name, "card_id")) {
                has_id = true;
                card.id = id_of(value_at, kind);
            } else if (!has_x && key_is(name, "x")) {
                has_x = true;
                card.x = kind;
                card.x_at = static_cast<uint32_t>(value_at - begin_);
            } else if (!has_y && key_is(name, "y")) {
                has_y = true;
                card.y = kind;
                card.y_at = static_cast<uint32_t>(value_at - begin_);
            }
            return true;
        });
        if (!read) return false;
        if (has_id && has_x && has_y) {
            cards.push_back(card);
            done_ = stop_ && stop_->reached(card.id);
        } else if (has_id) {
            const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
            const auto sent = [&](bool has, member_kind kind, uint32_t at) {
                return has && kind == member_kind::number ? number_at(text, at) : 0.0;
            };
            skipped.push_back(card_kinds{card.id, has_x ? card.x : member_kind::missing,
                                         has_y ? card.y : member_kind::missing,
                                         sent(has_x, card.x, card.x_at), sent(has_y, card.y, card.y_at)});
        }
        return true;
    }

    // cJSON's valueint: a number saturated to int32, 1 for true, else 0. A
    // short run of digits, as card ids come, is read without strtod.
    int32_t id_of(const char *at, member_kind kind) const {
        if (kind == member_kind::boolean) return *at == 't';
        if (kind != member_kind::number) return 0;
        const char *q = at;
        const bool negative = *q == '-';
        if (negative) ++q;
        int32_t v = 0;
        const char *digits = q;
        while (q < p_ && q - digits < 9 && is_digit(*q)) v = v * 10 + (*q++ - '0');
        if (q == p_) return negative ? -v : v;
        const double n = number_at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                                   static_cast<uint32_t>(at - begin_));
        if (n >= INT_MAX) return INT_MAX;
        if (n <= static_cast<double>(INT_MIN)) return INT_MIN;
        return static_cast<int32_t>(n);
    }

    const char *begin_;
    const char *p_;
    const char *end_;
    walk_end *stop_;
    bool done_ = false;
};

}  // namespace

bool scan_cards(std::string_view text, std::vector<scanned_card> &cards, std::vector<card_kinds> &skipped,
                walk_end *stop) {
    cards.clear();
    skipped.clear();
    scanner s(text, stop);
    if (s.cards(cards, skipped)) return true;
    cards.clear();
    skipped.clear();
    return false;
}

double number_at(std::string_view text, uint32_t at) {
    char copy[number_chars + 1];
    std::size_t n = 0;
    // With the locale's decimal point, as cJSON hands it to strtod.
    const char point = *std::localeconv()->decimal_point;
    for (; n < number_chars && at + n < text.size() && is_number_char(text[at + n]); ++n)
        copy[n] = text[at + n] == '.' ? point : text[at + n];
    copy[n] = '\0';
    return std::strtod(copy, nullptr);
}

}  // namespace zebhost
