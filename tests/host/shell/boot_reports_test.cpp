/*
 * Pins the exact text written when a guest run stops or ends: the import report, the long and
 * short failure notes, the call counters, the JSON profiles and the frame trace. A small import
 * table and a made-up CPU state feed the import reports and the long note, and the output is
 * compared with literals. Order, hexadecimal width, separators and the closing newline are
 * therefore part of what is checked, and a change of format needs changed literals here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "host/shell/boot_reports.hpp"
#include "host/shell/failure_note.hpp"
#include "strata/allegrex_context.hpp"
#include "strata/guest_memory"

namespace orv {
namespace {

// Order matters for 0x08805008: the import report names the entry that stands first, while the
// full failure note lists both in this order. No entry covers 0x08805004.
const std::vector<strata::PspImport> kImports = {
    {"SysMemUserForUser", 0x91DE343C, 0x08805000},
    {"ThreadManForUser", 0x293B45B8, 0x08805008},
    {"IoFileMgrForUser", 0x3251EA56, 0x08805008}, // two imports on one stub: both are named in the note
};

// r4 to r11 get 0x100 times their own number, 0x400 up to 0xB00, so a register printed under a
// wrong name shows in the text. r31 holds the return address that the reports print.
strata::AllegrexContext stopped_cpu(std::uint32_t pc) {
    strata::AllegrexContext cpu{};
    cpu.pc = pc;
    for (std::uint32_t reg = 4; reg <= 11; ++reg) cpu.gpr[reg] = 0x100 * reg;
    cpu.gpr[31] = 0x08804200;
    return cpu;
}

TEST(ImportReport, NamesTheImportAtThePcWithItsArguments) {
    strata::GuestMemory memory(0x2000000);
    strata::AllegrexContext cpu = stopped_cpu(0x08805008);
    cpu.gpr[4] = 0x08900000;
    for (std::uint32_t i = 0; i < 16; ++i) memory.store32(0x08900000 + 4 * i, 0xA0000000u + i);
    std::ostringstream out;
    print_import_report(out, "Missing HLE import ThreadManForUser::sceKernelGetThreadId", cpu, memory, kImports);
    EXPECT_EQ(out.str(), "missing_library=ThreadManForUser\n"
                         "missing_nid=0x293B45B8\n"
                         "arg_r4=0x08900000\n"
                         "arg_r5=0x00000500\n"
                         "arg_r6=0x00000600\n"
                         "arg_r7=0x00000700\n"
                         "arg_r8=0x00000800\n"
                         "arg_r9=0x00000900\n"
                         "arg_r10=0x00000A00\n"
                         "arg_r11=0x00000B00\n"
                         "arg0_words=0xA0000000 0xA0000001 0xA0000002 0xA0000003 0xA0000004 0xA0000005 0xA0000006 "
                         "0xA0000007 0xA0000008 0xA0000009 0xA000000A 0xA000000B 0xA000000C 0xA000000D 0xA000000E "
                         "0xA000000F\n"
                         "guest_return_address=0x08804200\n");
}

TEST(ImportReport, PrefixWordsAndNothingOffAStub) {
    strata::GuestMemory memory(0x2000000);
    // a0 whose 64 bytes run past RAM: no words; a short reason gets "stopped_".
    strata::AllegrexContext cpu = stopped_cpu(0x08805000);
    // Guest RAM starts at 0x08000000 and is 0x2000000 bytes long, so it ends at 0x0A000000. Just
    // 16 of the 64 bytes fit, and the line is left out whole instead of being cut short.
    cpu.gpr[4] = 0x09FFFFF0;
    // The prefix counts with its trailing space: without it the second reason gets the stopped_
    // form. The library name comes from the table by PC, since none of these reasons contains it.
    const struct {
        const char *reason;
        const char *first_line;
    } cases[] = {
        {"Missing HLE import ", "missing_library=SysMemUserForUser"},
        {"Missing HLE import", "stopped_library=SysMemUserForUser"},
        {"Dispatch limit reached at 0x08805000", "stopped_library=SysMemUserForUser"},
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        print_import_report(out, c.reason, cpu, memory, kImports);
        EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line) << c.reason;
        EXPECT_EQ(out.str().find("arg0_words="), std::string::npos);
    }
    std::ostringstream none;
    // The PC must equal a stub address: 4 bytes past the first stub the output is empty, even
    // though the reason starts with the missing-import prefix.
    print_import_report(none, "Missing HLE import x", stopped_cpu(0x08805004), memory, kImports);
    EXPECT_EQ(none.str(), "");
}

TEST(FailureNote, FullFormWithAFixedClock) {
    // std::tm counts years from 1900 and months from 0, so month 11 prints as 12. Hour, minute and
    // second have one digit to show the zero padding, 08:05:09.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 19;
    when.tm_hour = 8;
    when.tm_min = 5;
    when.tm_sec = 9;
    const strata::AllegrexContext cpu = stopped_cpu(0x08805008);
    FullFailureNote note;
    note.when = when;
    note.reason = "Dispatch limit reached at 0x08805008";
    note.thread = -1;
    // The note holds a pointer, so the CPU state has to live until the text is formatted.
    note.cpu = &cpu;
    note.imports = kImports;
    note.recent_calls = {"Wait uid=3", "GeEnqueue list=0x09000000 result=0x80020001"};
    EXPECT_EQ(format_full_failure_note(note), "fecha=2026-12-19 08:05:09\n"
                                              "motivo=Dispatch limit reached at 0x08805008\n"
                                              "PC=0x08805008\n"
                                              "RA=0x08804200\n"
                                              "hilo=-1\n"
                                              "importacion=ThreadManForUser nid=0x293B45B8\n"
                                              "importacion=IoFileMgrForUser nid=0x3251EA56\n"
                                              "r4=0x00000400\n"
                                              "r5=0x00000500\n"
                                              "r6=0x00000600\n"
                                              "r7=0x00000700\n"
                                              "r8=0x00000800\n"
                                              "r9=0x00000900\n"
                                              "r10=0x00000A00\n"
                                              "r11=0x00000B00\n"
                                              "HLE: Wait uid=3\n"
                                              "HLE: GeEnqueue list=0x09000000 result=0x80020001\n");
    EXPECT_EQ(format_short_failure_note(when, "Wrong import table"),
              "fecha=2026-12-19 08:05:09\nerror=Wrong import table\n");
}

TEST(BootReports, SampledPrefixLinesAndProfiles) {
    // An entry with nothing observed is skipped, while one with observed=3 and omitted=0 still
    // gets its line.
    const SampledPrefixCount counts[] = {{"Wait uid=", 130, 64}, {"GeEnqueue ", 0, 0}, {"Schedule uid=", 3, 0}};
    std::ostringstream out;
    print_hle_diagnostics(out, counts);
    EXPECT_EQ(out.str(), "native_hle_diagnostics prefix=\"Wait uid=\" observed=130 omitted=64\n"
                         "native_hle_diagnostics prefix=\"Schedule uid=\" observed=3 omitted=0\n");
    std::ostringstream collected;
    // A dropped count of 0 prints no native_hle_dropped line; the second batch passes 7 and gets
    // one after its calls.
    print_collected_calls(collected, {"IoOpen path=x", "Wait uid=2"}, 0);
    print_collected_calls(collected, {"Wait uid=3"}, 7);
    EXPECT_EQ(collected.str(), "HLE: IoOpen path=x\nHLE: Wait uid=2\nHLE: Wait uid=3\nnative_hle_dropped=7\n");
    EXPECT_EQ(empty_render_profile_json(), "{\"draws\":[],\"unrecorded_draws\":0,\"gpu_triangle_primitives\":0,"
                                           "\"gpu_triangle_pixels\":0,\"diagnostic_only\":true}\n");
    const FrameProfileSample samples[] = {{100000, 3, 40, 0, 7, 0}, {200000, 6, 41, 2, 9, 1}};
    EXPECT_EQ(frame_profile_json(samples),
              "{\"sample_interval_us\":100000,\"audio_anchor_us\":null,\"samples\":[[100000,3,40,0,7,0],"
              "[200000,6,41,2,9,1]],\"columns\":[\"elapsed_us\","
              "\"submitted_frames\",\"render_2d_us\",\"render_3d_us\",\"main_thread_cycles\","
              "\"gpu_collect_wait_us\"],\"full_song_verified\":false}\n");
    EXPECT_EQ(frame_profile_json({}).substr(0, 65),
              "{\"sample_interval_us\":100000,\"audio_anchor_us\":null,\"samples\":[],");
    // The second record carries the largest unsigned 64-bit value, which has to come out in full
    // and without a sign.
    const FrameTraceRecord records[] = {{12, 1, 5}, {30, 2, 18446744073709551615u}};
    EXPECT_EQ(frame_trace_text(records), "12 1 5\n30 2 18446744073709551615\n");
}

} // namespace
} // namespace orv
