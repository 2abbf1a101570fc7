// GBK decoding through iconv and the escapes zebhost shows bytes with.
#include "tools/zebhost/text.hpp"

#include <iconv.h>

#include <cerrno>

namespace zebhost {
namespace {

// The byte comes in unsigned, so the shift yields 0 to 15 and both lookups stay inside the table:
// 0xb5 becomes \xb5.
void append_hex(std::string &out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

bool append_named_escape(std::string &out, char c) {
    switch (c) {
        case '\r':
            out += "\\r";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

// Control bytes always; with `all`, the backslash and every byte above 0x7e too.
std::string escape(std::string_view text, bool all) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed; a byte such as 0xd6 would then be negative and land below 0x20
        // with the control bytes.
        const auto b = static_cast<unsigned char>(c);
        if (all && c == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b != 0x7f && (!all || b < 0x7f))
            out += c;
        else if (!append_named_escape(out, c))
            append_hex(out, b);
    }
    return out;
}

class gbk_decoder {
public:
    gbk_decoder() : cd_(iconv_open("UTF-8", "GBK")) {}
    ~gbk_decoder() {
        if (usable()) iconv_close(cd_);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    gbk_decoder(const gbk_decoder &) = delete;
    gbk_decoder &operator=(const gbk_decoder &) = delete;

    // iconv_open reports failure as -1, not as null, and such a handle must reach neither iconv
    // nor iconv_close.
    bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::string decode(std::string_view in) {
        std::string out;
        // A two-byte GBK character mostly takes three bytes in UTF-8, hence half as much again; a
        // longer result just makes the string grow.
        out.reserve(in.size() * 3 / 2);
        char *src = const_cast<char *>(in.data());
        std::size_t src_left = in.size();
        while (src_left > 0) {
            char buf[512];
            char *dst = buf;
            std::size_t dst_left = sizeof buf;
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            // E2BIG only says that buf is full: its content is already in out, and the next round
            // goes on from the advanced src. On success src_left is 0 and the loop ends.
            if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
            // EILSEQ or EINVAL: show the offending byte and decode on behind it.
            append_hex(out, static_cast<unsigned char>(*src));
            ++src;
            --src_left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string gbk_to_utf8(std::string_view gbk) {
    // Opened on the first call and shared by all later ones; the descriptor carries conversion
    // state, so calls must not overlap.
    static gbk_decoder decoder;
    if (decoder.usable()) return decoder.decode(gbk);
    // Without the converter, keep ASCII and show the rest as bytes.
    std::string out;
    for (char c : gbk) {
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            append_hex(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    return escape(text, false);
}

std::string escape_bytes(std::string_view bytes) {
    return escape(bytes, true);
}

}  // namespace zebhost
