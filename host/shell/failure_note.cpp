/*
 * Builds the text of a failure note from values handed in by the caller and writes it to disk as a
 * separate step. The formatters touch neither clock nor file, so a caller takes the time first,
 * formats next and writes last.
 */
#include "host/shell/failure_note.hpp"

#include <fstream>

#include "strata/allegrex_context.hpp"
#include "strata/hex.hpp"

namespace orv {

std::string failure_note_date(const std::tm &local) {
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime returns 0 when the text does not fit, which would give an empty string.
    return std::string(text, length);
}

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::string format_full_failure_note(const FullFailureNote &note) {
    // The caller must set cpu; it is dereferenced without a check.
    const strata::AllegrexContext &cpu = *note.cpu;
    std::string text = "fecha=" + failure_note_date(note.when) + "\n";
    text += "motivo=" + note.reason + "\n";
    text += "PC=" + strata::hex32(cpu.pc) + "\n";
    text += "RA=" + strata::hex32(cpu.gpr[31]) + "\n";
    text += "hilo=" + std::to_string(note.thread) + "\n";
    for (const strata::PspImport &import : note.imports) {
        // Names the import only when the guest stopped exactly on its stub; otherwise the line is
        // left out.
        if (import.stub_address == cpu.pc) {
            text += "importacion=" + import.module + " nid=" + strata::hex32(import.nid) + "\n";
        }
    }
    // Registers 4 to 11 carry a call's arguments.
    for (std::uint32_t reg = 4; reg <= 11; ++reg) {
        text += "r" + std::to_string(reg) + "=" + strata::hex32(cpu.gpr[reg]) + "\n";
    }
    for (const std::string &line : note.recent_calls) text += "HLE: " + line + "\n";
    return text;
}

std::string format_short_failure_note(const std::tm &when, const std::string &error) {
    return "fecha=" + failure_note_date(when) + "\nerror=" + error + "\n";
}

bool write_failure_note(const std::filesystem::path &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << text;
    // Closing flushes the buffer, so a failed write shows in the state returned below.
    file.close();
    return static_cast<bool>(file);
}

} // namespace orv
