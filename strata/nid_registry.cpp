/*
 * Builds and queries the table that turns a library name and NID into a function name. Built-in
 * rows go in first, and rows from CSV text or direct calls follow through the same add, so a later
 * row replaces an earlier one with the same key. Lookups build the same text key, and the full
 * listing sorts copies of the stored symbols.
 */
#include "strata/nid_registry.hpp"

#include <algorithm>
#include <fstream>
#include <istream>
#include <tuple>

#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "strata/number_text.hpp"

namespace strata {

namespace {

struct BuiltinNid {
    const char *module;
    std::uint32_t nid;
    const char *name;
};

constexpr BuiltinNid kBuiltinNids[] = {
#include "strata/internal/nid_table.inc"
};

} // namespace

NidRegistry::NidRegistry() {
    // Room for the built-in rows up front, so that filling the map does not rehash it again and
    // again.
    entries_.reserve(std::size(kBuiltinNids));
    for (const BuiltinNid &row : kBuiltinNids) add(row.module, row.nid, row.name);
}

std::string NidRegistry::key(std::string_view module, std::uint32_t nid) {
    std::string text;
    // 11 is the colon, the two characters of "0x" and 8 digits.
    text.reserve(module.size() + 11);
    text.append(module);
    text.push_back(':');
    text.append(hex32(nid));
    return text;
}

void NidRegistry::add(std::string module, std::uint32_t nid, std::string name) {
    // Made before the next line moves module away; the key needs its text intact.
    std::string k = key(module, nid);
    entries_.insert_or_assign(std::move(k), NidSymbol{std::move(module), nid, std::move(name)});
}

void NidRegistry::load_csv(const std::filesystem::path &path) {
    std::ifstream in(path);
    if (!in) throw Error("Cannot open NID CSV: " + path.string());
    load_csv(in, path.string());
}

void NidRegistry::load_csv(std::istream &in, std::string_view source) {
    std::string line;
    std::uint64_t line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.empty() || line.front() == '#') continue;

        const std::size_t first = line.find(',');
        // Without a first comma this is npos too, so the test below catches either missing comma
        // as well as an empty name. Later commas belong to the name: "a,0x10,f,g" names the
        // function "f,g".
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos || second + 1 == line.size()) {
            throw Error("Invalid NID CSV line " + std::to_string(line_number));
        }
        const std::string_view view(line);
        const std::optional<std::uint32_t> nid = parse_hex_digits(view.substr(first + 1, second - first - 1));
        if (!nid) throw Error("Invalid NID at CSV line " + std::to_string(line_number));

        add(line.substr(0, first), *nid, line.substr(second + 1));
    }
    // getline stops on a read error just as at the end of the file; a list cut
    // short (or a directory, which opens but cannot be read) must not pass as loaded.
    if (in.bad()) throw Error("Cannot read NID CSV: " + std::string(source));
}

std::optional<std::string> NidRegistry::resolve(std::string_view module, std::uint32_t nid) const {
    const auto it = entries_.find(key(module, nid));
    if (it == entries_.end()) return std::nullopt;
    return it->second.name;
}

std::vector<NidSymbol> NidRegistry::all() const {
    std::vector<NidSymbol> symbols;
    symbols.reserve(entries_.size());
    for (const auto &[k, symbol] : entries_) symbols.push_back(symbol);
    // The map's own order is unspecified; no two entries share module and NID, so this order is
    // fully determined.
    std::sort(symbols.begin(), symbols.end(), [](const NidSymbol &a, const NidSymbol &b) {
        return std::tie(a.module, a.nid) < std::tie(b.module, b.nid);
    });
    return symbols;
}

} // namespace strata
