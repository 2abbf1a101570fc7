// Reads what the dynamic loader sees in an ELF program or shared object: the
// header, the NEEDED list, SONAME and run path, the dynamic symbols and the
// symbol versions required of other libraries. Works for 32- and 64-bit
// little-endian files (the gateway and the build machine alike), whatever
// machine the reader itself runs on; a damaged file gives an error text,
// never a read past the buffer.
#pragma once

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace uwb_test::elf {

// Turns the bytes of an ELF file into an image that owns copies of its strings. read() checks the
// identification bytes, picks elf32 or elf64 by the class byte and hands over to parser::run,
// which loads the section headers and decodes the dynamic, symbol and version need sections into
// one image. Offsets from the file pass a bounds check before use, and the first failed check
// leaves its text in the caller's error string and ends the parse with nullopt. Records are copied
// out with memcpy, so the buffer needs no alignment, but the byte order must be the host's.
static_assert(std::endian::native == std::endian::little, "records are copied as they lie in the file");

// Type, binding and visibility keep the numeric ELF codes, already split out of the packed bytes
// of the symbol record.
struct dynamic_symbol {
    std::string name;
    unsigned char type = STT_NOTYPE;
    unsigned char binding = STB_LOCAL;
    unsigned char visibility = STV_DEFAULT;
    bool defined = false;
};

// One version that the object requires of a library, e.g. libc.so.6 GLIBC_2.4.
struct version_need {
    std::string file;
    std::string version;
};

// A section kind that the file lacks leaves its members at these defaults, so a static program
// gives empty lists and no error.
struct image {
    unsigned char elf_class = ELFCLASSNONE;
    std::uint16_t type = ET_NONE;
    std::uint16_t machine = EM_NONE;
    // The bits of e_flags mean different things on different machines, so check machine before
    // testing one.
    std::uint32_t flags = 0;
    std::vector<std::string> needed;
    std::string soname;
    std::string runpath;  // DT_RUNPATH, or DT_RPATH when there is none
    std::vector<dynamic_symbol> symbols;
    std::vector<version_need> version_needs;

    // Functions that others can bind to: defined, global or weak, not hidden.
    std::vector<std::string> defined_functions() const {
        std::vector<std::string> names;
        for (const auto &s : symbols) {
            const bool function = s.type == STT_FUNC || s.type == STT_GNU_IFUNC;
            const bool visible = s.binding == STB_GLOBAL || s.binding == STB_WEAK;
            const bool exported = s.visibility == STV_DEFAULT || s.visibility == STV_PROTECTED;
            if (s.defined && function && visible && exported) names.push_back(s.name);
        }
        // Sorted so that callers can use std::binary_search on the result.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Whatever their type or binding, so weak references are listed too. Duplicates stay.
    std::vector<std::string> undefined_symbols() const {
        std::vector<std::string> names;
        for (const auto &s : symbols)
            if (!s.defined) names.push_back(s.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

namespace detail {

// Gives the record types of one class common names, so that the parser's templates are written
// once for both.
struct elf32 {
    using ehdr = Elf32_Ehdr;
    using shdr = Elf32_Shdr;
    using dyn = Elf32_Dyn;
    using sym = Elf32_Sym;
};
struct elf64 {
    using ehdr = Elf64_Ehdr;
    using shdr = Elf64_Shdr;
    using dyn = Elf64_Dyn;
    using sym = Elf64_Sym;
};

template <class T>
bool copy_from(std::span<const std::byte> bytes, std::uint64_t off, T &out) {
    // The first test keeps the subtraction from wrapping. With 100 bytes, an 8-byte T at offset 96
    // fails because 8 > 100 - 96; adding off and the size instead could overflow for a huge
    // offset.
    if (off > bytes.size() || sizeof(T) > bytes.size() - off) return false;
    std::memcpy(&out, bytes.data() + off, sizeof(T));
    return true;
}

class parser {
public:
    // Keeps a view and a reference, so the buffer and the error string must outlive the parser.
    parser(std::span<const std::byte> bytes, std::string &error) : bytes_(bytes), error_(error) {}

    // The caller must have matched L to the file's class byte; elf_class is just recorded here.
    template <class L>
    std::optional<image> run(unsigned char elf_class) {
        typename L::ehdr eh;
        if (!copy(0, eh, "header")) return std::nullopt;
        image out;
        out.elf_class = elf_class;
        out.type = eh.e_type;
        out.machine = eh.e_machine;
        out.flags = eh.e_flags;

        // Everything below is found through section headers, not program headers, so a file
        // stripped of them cannot be read.
        if (eh.e_shnum == 0) return fail("no section headers");
        if (eh.e_shentsize < sizeof(typename L::shdr)) return fail("section header entries too small");
        std::vector<typename L::shdr> sections(eh.e_shnum);
        // Steps by e_shentsize, not by the size of the struct, so longer entries work. With
        // e_shoff 1000 and e_shentsize 64, header 3 is read at 1000 + 3 * 64 = 1192.
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (!copy(eh.e_shoff + std::uint64_t(i) * eh.e_shentsize, sections[i], "section header"))
                return std::nullopt;

        // Runs after the headers are loaded, because a section names its string table by index and
        // that may be a later section.
        for (const auto &sh : sections) {
            const bool ok = sh.sh_type == SHT_DYNAMIC       ? read_dynamic<L>(sections, sh, out)
                            : sh.sh_type == SHT_DYNSYM      ? read_symbols<L>(sections, sh, out)
                            : sh.sh_type == SHT_GNU_verneed ? read_version_needs(sections, sh, out)
                                                            : true;
            if (!ok) return std::nullopt;
        }
        return out;
    }

private:
    std::span<const std::byte> bytes_;
    std::string &error_;

    // Returns nullopt_t so that run can set the error and return in one statement.
    std::nullopt_t fail(const std::string &what) {
        error_ = what;
        return std::nullopt;
    }
    bool in_file(std::uint64_t off, std::uint64_t len) const {
        return off <= bytes_.size() && len <= bytes_.size() - off;
    }
    template <class T>
    bool copy(std::uint64_t off, T &out, const char *what) {
        if (copy_from(bytes_, off, out)) return true;
        error_ = std::string(what) + " lies outside the file";
        return false;
    }

    // A section's bytes, checked against the file.
    template <class Shdr>
    bool contents(const Shdr &sh, std::span<const std::byte> &out) {
        // SHT_NOBITS sections such as .bss take no room in the file, so their offset and size
        // describe no bytes there.
        if (sh.sh_type == SHT_NOBITS || !in_file(sh.sh_offset, sh.sh_size)) {
            error_ = "section contents lie outside the file";
            return false;
        }
        out = bytes_.subspan(sh.sh_offset, sh.sh_size);
        return true;
    }
    // sh_link is the index of the string table that belongs to the section; it is checked against
    // the section count before it is used.
    template <class Shdr>
    bool linked_strings(const std::vector<Shdr> &sections, const Shdr &sh, std::span<const std::byte> &out) {
        if (sh.sh_link >= sections.size() || sections[sh.sh_link].sh_type != SHT_STRTAB) {
            error_ = "section is not linked to a string table";
            return false;
        }
        return contents(sections[sh.sh_link], out);
    }
    bool string_at(std::span<const std::byte> table, std::uint64_t off, std::string &out) {
        if (off >= table.size()) {
            error_ = "string offset past its table";
            return false;
        }
        const auto *begin = reinterpret_cast<const char *>(table.data()) + off;
        // The search stops at the end of the table, so an unterminated last string is an error
        // instead of an overread.
        const auto *end = static_cast<const char *>(std::memchr(begin, 0, table.size() - off));
        if (end == nullptr) {
            error_ = "string runs past its table";
            return false;
        }
        out.assign(begin, end);
        return true;
    }

    template <class L>
    bool read_dynamic(const std::vector<typename L::shdr> &sections, const typename L::shdr &sh, image &out) {
        std::span<const std::byte> data, strings;
        if (!contents(sh, data) || !linked_strings(sections, sh, strings)) return false;
        std::string rpath;
        for (std::size_t off = 0; off + sizeof(typename L::dyn) <= data.size();
             off += sizeof(typename L::dyn)) {
            typename L::dyn d;
            std::memcpy(&d, data.data() + off, sizeof d);
            // DT_NULL ends the list; entries behind it are spare room.
            if (d.d_tag == DT_NULL) break;
            std::string text;
            // d_val is a string offset for these tags. For others it may be a number or an
            // address, which must not be looked up in the string table.
            const bool is_text =
                d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH;
            if (is_text && !string_at(strings, d.d_un.d_val, text)) return false;
            if (d.d_tag == DT_NEEDED) out.needed.push_back(text);
            if (d.d_tag == DT_SONAME) out.soname = text;
            if (d.d_tag == DT_RUNPATH) out.runpath = text;
            if (d.d_tag == DT_RPATH) rpath = text;
        }
        // Waits until the loop is done because the two tags may come in either order. The loader
        // ignores DT_RPATH when DT_RUNPATH is present.
        if (out.runpath.empty()) out.runpath = rpath;
        return true;
    }

    template <class L>
    bool read_symbols(const std::vector<typename L::shdr> &sections, const typename L::shdr &sh, image &out) {
        std::span<const std::byte> data, strings;
        if (!contents(sh, data) || !linked_strings(sections, sh, strings)) return false;
        // Entry 0 is the null symbol.
        for (std::size_t off = sizeof(typename L::sym); off + sizeof(typename L::sym) <= data.size();
             off += sizeof(typename L::sym)) {
            typename L::sym s;
            std::memcpy(&s, data.data() + off, sizeof s);
            dynamic_symbol d;
            if (!string_at(strings, s.st_name, d.name)) return false;
            // These macros work for both classes. An st_info of 0x12 gives type 2, STT_FUNC, and
            // binding 1, STB_GLOBAL.
            d.type = ELF64_ST_TYPE(s.st_info);
            d.binding = ELF64_ST_BIND(s.st_info);
            d.visibility = ELF64_ST_VISIBILITY(s.st_other);
            d.defined = s.st_shndx != SHN_UNDEF;
            out.symbols.push_back(std::move(d));
        }
        return true;
    }

    bool broken_version_needs() {
        error_ = "version need record lies outside its section";
        return false;
    }
    // Verneed records have one layout in both classes.
    template <class Shdr>
    bool read_version_needs(const std::vector<Shdr> &sections, const Shdr &sh, image &out) {
        std::span<const std::byte> data, strings;
        if (!contents(sh, data) || !linked_strings(sections, sh, strings)) return false;
        std::uint64_t off = 0;
        // sh_info is the number of Verneed records. The links are unsigned and a zero link ends
        // the walk, so offsets only grow and damaged links cannot form a loop.
        for (std::uint32_t i = 0; i < sh.sh_info; ++i) {
            Elf32_Verneed vn;
            if (!copy_from(data, off, vn)) return broken_version_needs();
            std::string file;
            if (!string_at(strings, vn.vn_file, file)) return false;
            // vn_aux counts from the start of this Verneed record, and vna_next below from the
            // current Vernaux record, not from the section.
            std::uint64_t aux_off = off + vn.vn_aux;
            for (std::uint16_t j = 0; j < vn.vn_cnt; ++j) {
                Elf32_Vernaux aux;
                if (!copy_from(data, aux_off, aux)) return broken_version_needs();
                version_need v{file, {}};
                if (!string_at(strings, aux.vna_name, v.version)) return false;
                out.version_needs.push_back(std::move(v));
                if (aux.vna_next == 0) break;
                aux_off += aux.vna_next;
            }
            if (vn.vn_next == 0) break;
            off += vn.vn_next;
        }
        return true;
    }
};

}  // namespace detail

// The image in bytes, or nullopt with the reason in error.
inline std::optional<image> read(std::span<const std::byte> bytes, std::string &error) {
    // Cleared so that an older message does not survive a successful read.
    error.clear();
    detail::parser p(bytes, error);
    // The length test comes first and also covers the reads of bytes[EI_DATA] and bytes[EI_CLASS]
    // below.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (std::to_integer<unsigned char>(bytes[EI_DATA]) != ELFDATA2LSB) {
        error = "not little-endian";
        return std::nullopt;
    }
    switch (std::to_integer<unsigned char>(bytes[EI_CLASS])) {
        case ELFCLASS32:
            return p.run<detail::elf32>(ELFCLASS32);
        case ELFCLASS64:
            return p.run<detail::elf64>(ELFCLASS64);
    }
    error = "unknown ELF class";
    return std::nullopt;
}

// nullopt means that the file could not be opened. An empty file gives an empty vector, which
// read() then rejects as not ELF.
inline std::optional<std::vector<std::byte>> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // istreambuf_iterator takes raw characters; istream_iterator would drop bytes that look like
    // whitespace.
    std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

inline std::optional<image> read_file(const std::string &path, std::string &error) {
    const auto bytes = read_bytes(path);
    if (!bytes) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // The image holds its own strings, so it stays valid after bytes is gone.
    return read(*bytes, error);
}

}  // namespace uwb_test::elf
