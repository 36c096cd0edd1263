/*
 * Builds the texts of a generated directory in memory and puts them on disk only when they differ
 * from what is there. The units header declares the functions that each unit source defines and
 * registers, and the registry calls those registrations before adding the imports. These texts are
 * linked only by names built from the unit or import index, so a change to one name must be made
 * in each place that spells it. Writing goes through a temporary file, and old unit files are
 * swept by name.
 */
#include "recompiler/generated_files.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>

#include "recompiler/emit_unit.hpp"
#include "recompiler/naming.hpp"
#include "recompiler/partition.hpp"
#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "strata/runtime"

namespace strata {

namespace fs = std::filesystem;

// One test at the end is enough, because a failed stream stays failed and ignores later output
// until its state is cleared.
std::string checked_text(const std::ostringstream &out, std::string_view what) {
    if (!out) {
        throw Error("Cannot build the text of " + std::string(what));
    }
    return out.str();
}

// Keeping an unchanged file untouched spares a timestamp-based build from recompiling it. An old
// file that cannot be opened or read counts as different and is written again.
bool write_text_if_changed(const fs::path &path, const std::string &text) {
    std::error_code ignored;
    // Only a regular file is compared: opening a FIFO left at the name would block.
    if (fs::is_regular_file(path, ignored)) {
        // Binary mode here and in the writer below makes the comparison byte for byte, without
        // line-ending translation.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.bad() && old == text) {
                return false;
            }
        }
    }
    fs::path temporary = path;
    temporary += ".tmp";
    // The temporary name is this writer's own: a FIFO there (or a link to
    // one) would block the open, so that name goes first.
    if (fs::is_fifo(fs::status(temporary, ignored))) {
        fs::remove(temporary, ignored);
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw Error("Cannot create generated file: " + path.string());
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing explicitly flushes the last buffered bytes while the result can still be tested;
        // the destructor would swallow that failure.
        out.close();
        if (!out) {
            // A short write (full disk) must not replace a good file with a cut one.
            fs::remove(temporary, ignored);
            throw Error("Cannot write generated file: " + path.string());
        }
    }
    // Kept apart from the ignored code, so that cleaning up the temporary file cannot overwrite
    // the reason the rename failed.
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, ignored);
        throw file_error("Cannot write generated file", path, error);
    }
    return true;
}

std::string cpp_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed, so the byte is made unsigned before the range test and the
        // octal output: 0xC3 becomes \303 and a line feed \012. The buffer holds the backslash,
        // three digits and the terminator.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            // Octal escapes take at most three digits, so a following digit
            // can never be read as part of one.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// Each wrapper notes its PC and return address before the call, because the import may change both
// registers. It moves on to the return address only if the runtime still runs, the execution
// context is the same and the PC is untouched; otherwise the PC set during the call stands.
void write_import_wrappers(std::ostream &out, const std::vector<PspImport> &imports) {
    for (std::size_t i = 0; i < imports.size(); ++i) {
        const PspImport &import = imports[i];
        out << "static void import_" << i << "(Runtime &rt, AllegrexContext &ctx) {\n"
            << "    const RuntimeExecutionContextToken caller_context = capture_runtime_execution_context();\n"
            << "    const std::uint32_t import_pc = ctx.pc;\n"
            << "    const std::uint32_t return_address = ctx.gpr[31];\n"
            << "    rt.invoke_import_cached(" << i << "u, \"" << cpp_escape(import.module) << "\", "
            << hex32(import.nid) << "u, ctx);\n"
            << "    if (!rt.stopped() && runtime_execution_context_matches(caller_context) &&\n"
            << "        ctx.pc == import_pc) ctx.pc = return_address;\n"
            << "}\n"
            << "\n";
    }
}

// The index must be the position used by write_import_wrappers, since it names the wrapper whose
// address is taken.
std::string import_registration_line(std::size_t index, const PspImport &import) {
    return "    runtime.register_function(" + hex32(import.stub_address) + "u, &import_" + std::to_string(index) +
           ", \"" + cpp_escape(import.module) + "::" + hex32(import.nid) + "\");\n";
}

// The number is cut out of the unit's symbol name, so file and function share the same digits.
std::string unit_file_name(std::uint32_t index) {
    return "generated_unit_" + unit_source_name(index).substr(Runtime::kUnitNamePrefix.size()) + ".cpp";
}

std::string units_header_text(const std::vector<Unit> &units) {
    std::ostringstream out;
    // Two types are only forward declared, but AotFastView is nested in GuestMemory, and a nested
    // class cannot be declared without its enclosing definition. Hence the include.
    out << "#pragma once\n\n#include <cstdint>\n#include \"strata/guest_memory\"\n\n"
        << "namespace strata {\nclass Runtime;\nstruct AllegrexContext;\n";
    for (const Unit &unit : units) {
        const std::string name = unit_source_name(unit.index);
        out << "void " << name << "(Runtime &, AllegrexContext &);\n"
            << "void " << name << "_entry(Runtime &, AllegrexContext &, std::uint16_t, GuestMemory::AotFastView &);\n";
    }
    out << "} // namespace strata\n";
    return checked_text(out, kUnitsHeaderName);
}

std::string unit_source_text(const Unit &unit, const std::string &body, std::uint32_t unit_base, std::uint32_t span) {
    const std::string name = unit_source_name(unit.index);
    std::string text;
    text.reserve(body.size() + 256 + unit.entries.size() * 80);
    text += "#include \"strata/runtime\"\n#include \"generated_units\"\n#include <bit>\n#include <cmath>\n"
            "#include <cstdint>\n#include <limits>\n\nnamespace strata {\n";
    text += body;
    const std::string number = std::to_string(unit.index);
    // This name uses the plain index, as registry_text does when it declares and calls the
    // function; a different spelling on either side would fail to link.
    text += "void register_generated_unit_" + number + "(Runtime &runtime) {\n";
    // The start address reverses the division used for direct calls: base 0x08804000, index 2 and
    // span 0x4000 give 0x0880C000.
    text += "    runtime.register_generated_unit(" + number + "u, " + hex32(unit_base + unit.index * span) + "u, " +
            std::to_string(span) + "u, &" + name + ", &" + name + "_entry);\n";
    // Each entry address is registered with the same wrapper, which picks the right label from
    // ctx.pc.
    for (const std::uint32_t entry : unit.entries) {
        text += "    runtime.register_function(" + hex32(entry) + "u, &" + name + ", \"" + name + "\");\n";
    }
    text += "}\n} // namespace strata\n";
    return text;
}

std::string registry_text(const std::vector<Unit> &units, const std::vector<PspImport> &imports) {
    std::ostringstream out;
    out << "#include \"strata/runtime\"\n#include <cstdint>\n\nnamespace strata {\n";
    for (const Unit &unit : units) {
        out << "void register_generated_unit_" << unit.index << "(Runtime &runtime);\n";
    }
    out << "\n";
    // The wrappers are static, so they must be defined in this text, ahead of the function that
    // takes their addresses.
    write_import_wrappers(out, imports);
    out << "void register_generated_functions(Runtime &runtime) {\n";
    for (const Unit &unit : units) {
        out << "    register_generated_unit_" << unit.index << "(runtime);\n";
    }
    for (std::size_t i = 0; i < imports.size(); ++i) {
        out << import_registration_line(i, imports[i]);
    }
    out << "}\n} // namespace strata\n";
    return checked_text(out, kRegistryFileName);
}

std::size_t remove_stale_unit_files(const fs::path &dir, const std::set<std::string> &expected) {
    // Only unit files of an earlier numbering go; a manual-mode output or any
    // other generated_* file in the same folder is the user's.
    static const std::regex unit_file(R"(generated_unit_[0-9]+\.cpp)");
    // Paths are collected first and deleted afterwards, because removing files during a directory
    // walk leaves it unspecified what the iterator still sees.
    std::vector<fs::path> stale;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string file_name = it->path().filename().string();
        std::error_code not_regular;
        if (it->is_regular_file(not_regular) && std::regex_match(file_name, unit_file) &&
            !expected.contains(file_name)) {
            stale.push_back(it->path());
        }
    }
    if (error) {
        throw file_error("Cannot list generated directory", dir, error);
    }
    for (const fs::path &path : stale) {
        // A file that has already vanished gives false without an error and is not treated as a
        // failure.
        if (!fs::remove(path, error) && error) {
            throw file_error("Cannot remove stale unit file", path, error);
        }
    }
    return stale.size();
}

} // namespace strata
