#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace strata {

// One named system function: the library as the import table spells it, and its NID.
struct NidSymbol {
    std::string module;
    std::uint32_t nid = 0;
    std::string name;
};

// Maps (library, NID) pairs to readable function names for diagnostics. It only
// names things; which functions exist and how they are called is decided elsewhere.
class NidRegistry {
public:
    // Starts with the built-in names.
    NidRegistry();

    // "<module>:0x<8 upper-case hex digits>"; the module is used exactly as given.
    static std::string key(std::string_view module, std::uint32_t nid);

    // Stores the entry, replacing any earlier one with the same key.
    void add(std::string module, std::uint32_t nid, std::string name);

    // Adds every data line of a "module,nid,name" list. Throws strata::Error on the
    // first bad line; entries from the lines before it stay.
    void load_csv(const std::filesystem::path &path);

    // The same over an open stream; `source` names it in the read error.
    void load_csv(std::istream &in, std::string_view source);

    std::optional<std::string> resolve(std::string_view module, std::uint32_t nid) const;

    // Every entry, ordered by module (byte-wise) and then by NID.
    std::vector<NidSymbol> all() const;

    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, NidSymbol> entries_;
};

} // namespace strata
