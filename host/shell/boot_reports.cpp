/*
 * Turns the state a run leaves behind into text. Some functions write their lines straight to a
 * stream the caller supplies; the others return the full contents of a file as a string and leave
 * opening, writing and error checks to the caller. Nothing here keeps state between calls, so they
 * may come in any order.
 */
#include "host/shell/boot_reports.hpp"

#include <ostream>

#include "strata/allegrex_context.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

namespace orv {

void print_import_report(std::ostream &out, std::string_view stop_reason, const strata::AllegrexContext &cpu,
                         const strata::GuestMemory &memory, std::span<const strata::PspImport> imports) {
    constexpr std::string_view kMissing = "Missing HLE import ";
    const std::string prefix = stop_reason.starts_with(kMissing) ? "missing_" : "stopped_";
    for (const strata::PspImport &import : imports) {
        // The first import whose stub matches is reported and the return below ends the search, so
        // one stop gives at most one report.
        if (import.stub_address != cpu.pc) continue;
        out << prefix << "library=" << import.module << "\n";
        out << prefix << "nid=" << strata::hex32(import.nid) << "\n";
        // The PSP's calling convention passes up to eight integer arguments in registers 4 to 11:
        // a0 to a3, then t0 to t3.
        for (std::uint32_t reg = 4; reg <= 11; ++reg) {
            out << "arg_r" << reg << "=" << strata::hex32(cpu.gpr[reg]) << "\n";
        }
        const std::uint32_t a0 = cpu.gpr[4];
        // Checked as one range of 64 bytes, since 16 loads of 4 bytes follow. An a0 that is a
        // plain number and not a pointer into guest memory just leaves the line out.
        if (memory.contains(a0, 64)) {
            out << "arg0_words=";
            for (std::uint32_t i = 0; i < 16; ++i) out << (i ? " " : "") << strata::hex32(memory.load32(a0 + 4 * i));
            out << "\n";
        }
        out << "guest_return_address=" << strata::hex32(cpu.gpr[31]) << "\n";
        return;
    }
}

void print_hle_diagnostics(std::ostream &out, std::span<const SampledPrefixCount> counts) {
    for (const SampledPrefixCount &count : counts) {
        if (count.observed == 0) continue;
        out << "native_hle_diagnostics prefix=\"" << count.prefix << "\" observed=" << count.observed
            << " omitted=" << count.omitted << "\n";
    }
}

void print_collected_calls(std::ostream &out, const std::deque<std::string> &lines, std::uint64_t dropped) {
    for (const std::string &line : lines) out << "HLE: " << line << "\n";
    if (dropped != 0) out << "native_hle_dropped=" << dropped << "\n";
}

std::string empty_render_profile_json() {
    return R"({"draws":[],"unrecorded_draws":0,"gpu_triangle_primitives":0,"gpu_triangle_pixels":0,)"
           R"("diagnostic_only":true})"
           "\n";
}

std::string frame_profile_json(std::span<const FrameProfileSample> samples) {
    std::string text = R"({"sample_interval_us":100000,"audio_anchor_us":null,"samples":[)";
    // The comma goes before each entry but the first, so no samples give an empty, still valid
    // array.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        text += i ? ",[" : "[";
        for (std::size_t k = 0; k < samples[i].size(); ++k) text += (k ? "," : "") + std::to_string(samples[i][k]);
        text += "]";
    }
    text += R"(],"columns":["elapsed_us","submitted_frames","render_2d_us","render_3d_us","main_thread_cycles",)"
            R"("gpu_collect_wait_us"],"full_song_verified":false})"
            "\n";
    return text;
}

std::string frame_trace_text(std::span<const FrameTraceRecord> records) {
    std::string text;
    for (const FrameTraceRecord &record : records) {
        text += std::to_string(record.time_ms) + " " + std::to_string(record.kind) + " " +
                std::to_string(record.value) + "\n";
    }
    return text;
}

} // namespace orv
