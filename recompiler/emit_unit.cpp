/*
 * Turns decoded guest instructions into the C++ text of one generated function.
 * emit_function_source first writes a dispatch head that maps an entry id or the PC to a goto,
 * then lets BodyWriter append one labelled block for each registered entry, and finally adds the
 * wrapper that enters with id 0. Straight-line instructions come from emit_regular, while jumps,
 * branches and calls are built here around their delay slot. The dispatch head declares
 * jump_target, local_pc, local_transfers and entry_id, and the body text uses them by name, so
 * both sides must change together.
 */
#include "recompiler/emit_unit.hpp"

#include <cstdio>
#include <sstream>

#include "recompiler/generated_files.hpp"
#include "recompiler/lowering.hpp"
#include "recompiler/naming.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;
using AddressSet = std::set<std::uint32_t>;

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

std::string label(std::uint32_t address) { return "L_" + hex8(address); }

// A null set counts as empty, so callers without import stubs need no test of their own.
bool contains(const AddressSet *set, std::uint32_t address) { return set != nullptr && set->count(address) != 0; }

// A missing map and a missing address both give 0, the value that means there is no direct entry
// to name.
std::uint16_t entry_id_of(const EntryIdMap *entry_ids, std::uint32_t target) {
    if (entry_ids == nullptr) return 0;
    const auto found = entry_ids->find(target);
    return found == entry_ids->end() ? std::uint16_t{0} : found->second;
}

bool is_likely(Kind kind) {
    switch (kind) {
    case Kind::beql:
    case Kind::bnel:
    case Kind::blezl:
    case Kind::bgtzl:
    case Kind::bltzl:
    case Kind::bgezl:
    case Kind::bltzall:
    case Kind::bgezall:
    case Kind::bc1fl:
    case Kind::bc1tl:
    case Kind::bvfl:
    case Kind::bvtl: return true;
    default: return false;
    }
}

// These write the return address to register 31. The likely forms bltzall and bgezall also satisfy
// is_likely, and write_branch applies both tests independently.
bool is_linking_branch(Kind kind) {
    return kind == Kind::bltzal || kind == Kind::bgezal || kind == Kind::bltzall || kind == Kind::bgezall;
}

// Everything one function's body needs while its transfers are written.
class BodyWriter {
public:
    // The writer keeps references only, so the input, the memory and the stream must outlive it.
    BodyWriter(const GeneratedFunctionInput &input, const GuestMemory &memory, std::ostringstream &out)
        : input_(input), memory_(memory), out_(out) {}

    // Writes one block, from its label up to the first control transfer, an instruction that
    // cannot be lowered, the end of the known instructions or the next registered entry. An import
    // stub gets only its PC and a return, so its words are never decoded as code.
    void write_entry(std::uint32_t entry) {
        out_ << label(entry) << ":\n";
        if (contains(input_.import_stubs, entry)) {
            out_ << "    ctx.pc = " << hex32(entry) << "u;\n    return;\n";
            return;
        }
        for (std::uint32_t pc = entry; input_.instructions.count(pc) != 0;) {
            const DecodedInstruction instruction = decode_allegrex(memory_.load32(pc));
            if (instruction.has_delay_slot()) {
                write_transfer(instruction, pc);
                return;
            }
            // The emitted line returns from the generated function, so code written after it in
            // this block could not run.
            if (instruction.op == Kind::syscall || instruction.op == Kind::unsupported ||
                instruction.op == Kind::unknown) {
                out_ << not_lowered_line(instruction, pc);
                return;
            }
            out_ << emit_regular(instruction, pc);
            const std::uint32_t next = pc + 4u;
            // The following address is not among the known instructions. Control leaves with
            // ctx.pc on it, so whoever runs next can look it up.
            if (input_.instructions.count(next) == 0) {
                out_ << "    ctx.pc = " << hex32(next) << "u; return;\n";
                return;
            }
            // The next address has a label and a block of its own, so the walk jumps there instead
            // of writing the same straight-line code a second time.
            if (is_registered(next)) {
                out_ << "    goto " << label(next) << ";\n";
                return;
            }
            pc = next;
        }
    }

private:
    bool is_registered(std::uint32_t address) const { return input_.registered_entries.count(address) != 0; }

    void target(std::uint32_t address, const std::string &indent) {
        emit_target(out_, address, input_.registered_entries, indent, input_.unit_base, input_.unit_span,
                    input_.entry_ids, input_.import_stubs);
    }

    // After a call leaves the unit: continue locally only when the callee came
    // back to the return address that has a label here.
    void continue_after_call(const std::string &chain, std::uint32_t return_address) {
        // Only registered entries have a label, so a goto to any other return address would not
        // compile. In that case the result of the chained call is dropped, and the function
        // returns with ctx.pc as the call left it.
        if (is_registered(return_address)) {
            out_ << "    if (" << chain << " && ctx.pc == " << hex32(return_address) << "u) goto "
                 << label(return_address) << ";\n";
        } else {
            out_ << "    (void)" << chain << ";\n";
        }
        out_ << "    return;\n";
    }

    // Decodes the delay slot together with the transfer and places its text ahead of the jump,
    // because the slot executes before control arrives at the target. The return address skips
    // both words: a call at 0x08804000 returns to 0x08804008.
    void write_transfer(const DecodedInstruction &instruction, std::uint32_t pc) {
        const std::uint32_t slot_pc = pc + 4u;
        const DecodedInstruction slot = decode_allegrex(memory_.load32(slot_pc));
        // A transfer inside a delay slot has no defined order of execution, so the generated code
        // reports the slot's address and word instead of lowering either instruction.
        if (slot.is_control_flow()) {
            out_ << "    rt.unsupported(" << hex32(slot_pc) << "u, " << hex32(slot.word)
                 << "u, \"control flow in delay slot\"); return;\n";
            return;
        }
        const std::string delay = emit_regular(slot, slot_pc);
        const std::uint32_t return_address = pc + 8u;
        // The target keeps the top four bits of the delay slot's address, not of the jump's. With
        // pc 0x08804000 and target26 0x2201000 the shifted field is 0x08804000 and the top bits
        // are 0, giving 0x08804000. A jump at 0x0FFFFFFC already belongs to the region starting at
        // 0x10000000.
        const std::uint32_t jump = ((pc + 4u) & 0xF0000000u) | (instruction.target26 << 2);
        switch (instruction.op) {
        case Kind::j:
            out_ << delay;
            target(jump, "    ");
            return;
        case Kind::jal: write_call(jump, return_address, delay); return;
        case Kind::jr:
            // The register is copied before the delay slot runs, because the slot may overwrite
            // it.
            out_ << "    jump_target = " << reg(instruction.rs) << ";\n" << delay;
            // A register jump first tries this function's own dispatch, with entry_id cleared so
            // that the address is looked up afresh. The counter allows 2047 such jumps per call;
            // the 2048th stores the target in ctx.pc and returns, so a guest loop cannot keep
            // control here forever.
            out_ << "    local_pc = jump_target;\n"
                    "    if (++local_transfers < 2048u) { entry_id = 0u; goto LOCAL_DISPATCH; }\n"
                    "    ctx.pc = jump_target;\n"
                    "    return;\n";
            return;
        case Kind::jalr:
            // The target is captured before the link is written, so a jalr that links into its own
            // source register still jumps to the old value.
            out_ << "    jump_target = " << reg(instruction.rs) << ";\n";
            out_ << "    ctx.set_gpr(" << (instruction.rd == 0u ? 31u : instruction.rd) << ", " << hex32(return_address)
                 << "u);\n";
            out_ << delay << "    ctx.pc = jump_target;\n";
            continue_after_call("rt.invoke_chained_call(ctx, &aot_mem)", return_address);
            return;
        default: write_branch(instruction, pc, delay); return;
        }
    }

    // Branch offsets count words from the delay slot. At pc 0x08804010 an imm16 of -4 gives
    // 0x08804014 - 16 = 0x08804004, and the unsigned addition wraps cleanly for negative offsets.
    void write_branch(const DecodedInstruction &instruction, std::uint32_t pc, const std::string &delay) {
        const std::uint32_t taken =
            pc + 4u + static_cast<std::uint32_t>(static_cast<std::int32_t>(instruction.imm16) * 4);
        const std::uint32_t fall_through = pc + 8u;
        const std::string condition = branch_condition(instruction);
        // The link stands outside the condition, so register 31 is set even when the branch is not
        // taken.
        if (is_linking_branch(instruction.op)) out_ << "    ctx.set_gpr(31, " << hex32(fall_through) << "u);\n";
        if (is_likely(instruction.op)) {
            // The delay slot of a likely branch runs only when it is taken.
            out_ << "    if (" << condition << ") {\n" << delay;
            // Text from emit_target ends in a goto or a return, so the fall-through written after
            // the closing brace is reached only when the branch is not taken.
            target(taken, "        ");
            out_ << "    }\n";
            target(fall_through, "    ");
            return;
        }
        // The condition is read before the delay slot can change its operands.
        out_ << "    { const bool branch_taken = " << condition << ";\n" << delay;
        // branch_taken lives inside its own braces because C++ forbids a goto or case label from
        // jumping past an initialised variable that is still in scope at the destination.
        out_ << "      if (branch_taken) {\n";
        target(taken, "          ");
        out_ << "      }\n";
        target(fall_through, "      ");
        out_ << "    }\n";
    }

    // Links first, then runs the delay slot, so the slot already sees the new register 31. A
    // callee in this function is reached by a plain goto; its jr comes back through
    // LOCAL_DISPATCH, without a nested host call.
    void write_call(std::uint32_t callee, std::uint32_t return_address, const std::string &delay) {
        out_ << "    ctx.set_gpr(31, " << hex32(return_address) << "u);\n" << delay;
        if (is_registered(callee)) {
            out_ << "    goto " << label(callee) << ";\n";
            return;
        }
        // Leaving with ctx.pc on the stub is enough: the import wrapper later resumes at the
        // address just stored in register 31.
        if (contains(input_.import_stubs, callee)) {
            out_ << "    ctx.pc = " << hex32(callee) << "u;\n    return;\n";
            return;
        }
        // A callee without an entry id has no direct symbol to name; it is found
        // at run time through ctx.pc like a call outside the units.
        if (input_.unit_span == 0u || callee < input_.unit_base || entry_id_of(input_.entry_ids, callee) == 0) {
            out_ << "    ctx.pc = " << hex32(callee) << "u;\n";
            continue_after_call("rt.invoke_chained_call(ctx, &aot_mem)", return_address);
            return;
        }
        // Units are equal slices of the address range. With base 0x08804000 and span 0x4000,
        // callee 0x0880C010 lies 0x8010 bytes in and belongs to unit 2. The test above has
        // excluded a zero span and an address below the base.
        const std::uint32_t unit = (callee - input_.unit_base) / input_.unit_span;
        continue_after_call(direct_unit_chain_expression(unit, callee, input_.entry_ids), return_address);
    }

    const GeneratedFunctionInput &input_;
    const GuestMemory &memory_;
    std::ostringstream &out_;
};

// Separates two misses. Without an earlier register jump the caller entered at an address this
// function does not have, which is reported; after one, the jump merely left the function, so its
// target becomes the PC. The last brace closes the switch.
void write_default_case(std::ostringstream &out) {
    out << "    default:\n"
           "        if (local_transfers == 0u) rt.unsupported(ctx.pc, 0u, \"invalid internal function entry\");\n"
           "        else ctx.pc = local_pc;\n"
           "        return;\n"
           "    }\n";
}

// Builds a table with one slot per word from the first to the last entry, holding 0 where no entry
// starts. Entries 0x08804000 and 0x08804008 give 12 bytes, 3 slots and the values 1, 0, 2. The set
// must not be empty, and entries must lie whole words from the first, since an entry off that grid
// is never matched.
void write_table_dispatch(std::ostringstream &out, const std::string &name, const AddressSet &entries) {
    const std::uint32_t first = *entries.begin();
    const std::uint32_t bytes = *entries.rbegin() - first + 4u;
    const std::uint32_t slots = bytes / 4u;
    out << "static const std::uint16_t kEntryIds_" << name << "[" << slots << "] = {";
    auto next = entries.begin();
    std::uint32_t id = 0;
    for (std::uint32_t k = 0; k < slots; ++k) {
        if (k % 32u == 0u) out << "\n   ";
        const std::uint32_t address = first + 4u * k;
        std::uint32_t slot_id = 0;
        if (next != entries.end() && *next == address) {
            // Ids count up from 1 in address order. They must equal the case numbers written below
            // and the ids that other units pass as direct_entry_id.
            slot_id = ++id;
            ++next;
        }
        out << ' ' << slot_id << ',';
    }
    out << "\n};\n";
    out << "void " << name
        << "_entry(Runtime &rt, AllegrexContext &ctx, std::uint16_t direct_entry_id, GuestMemory::AotFastView "
           "&aot_mem) {\n";
    // These stand before LOCAL_DISPATCH so that jumping back keeps the transfer count instead of
    // resetting it.
    out << "    std::uint32_t jump_target = 0u;\n"
           "    std::uint32_t local_transfers = 0u;\n"
           "    std::uint32_t local_pc = ctx.pc;\n"
           "    std::uint32_t entry_id = direct_entry_id;\n";
    out << "LOCAL_DISPATCH:\n"
           "    {\n"
           "    if (entry_id == 0u) {\n";
    // One unsigned comparison covers both ends. With first 0x08804000 and 12 bytes, 0x08804008
    // gives delta 8, slot 2 and id 2, while 0x08803FFC wraps to 0xFFFFFFFC and gives 0, as does a
    // misaligned address.
    out << "        const std::uint32_t entry_delta = local_pc - " << hex32(first) << "u;\n";
    out << "        entry_id = (entry_delta < " << bytes << "u && (entry_delta & 3u) == 0u) ? kEntryIds_" << name
        << "[entry_delta >> 2u] : 0u;\n";
    out << "    }\n"
           "    switch (entry_id) {\n";
    id = 0;
    for (const std::uint32_t entry : entries) out << "    case " << ++id << "u: goto " << label(entry) << ";\n";
    write_default_case(out);
    out << "    }\n";
}

// Dispatch on the address itself; register jumps come back here with the new
// address in local_pc, which is made the PC before the switch reads it.
void write_switch_dispatch(std::ostringstream &out, const std::string &name, const AddressSet &entries) {
    out << "void " << name
        << "_entry(Runtime &rt, AllegrexContext &ctx, std::uint16_t direct_entry_id, GuestMemory::AotFastView "
           "&aot_mem) {\n";
    // The direct id is ignored because this form selects by address. entry_id is still declared,
    // since the text written for jr assigns it in either form.
    out << "    (void)direct_entry_id;\n"
           "    std::uint32_t jump_target = 0u;\n"
           "    std::uint32_t local_transfers = 0u;\n"
           "    std::uint32_t local_pc = ctx.pc;\n"
           "    std::uint32_t entry_id = 0u;\n"
           "LOCAL_DISPATCH:\n"
           "    (void)entry_id;\n"
           "    ctx.pc = local_pc;\n"
           "    switch (ctx.pc) {\n";
    for (const std::uint32_t entry : entries) out << "    case " << hex32(entry) << "u: goto " << label(entry) << ";\n";
    write_default_case(out);
}

} // namespace

// With an id, the call enters the unit's entry function without an address lookup. The fallback
// names the wrapper, which passes id 0 and so selects by ctx.pc. Both callers in this file come
// here only with a non-zero id.
std::string direct_unit_chain_expression(std::uint32_t unit, std::uint32_t target, const EntryIdMap *entry_ids) {
    const std::string name = unit_source_name(unit);
    const std::uint16_t id = entry_id_of(entry_ids, target);
    if (id != 0) {
        return "rt.invoke_chained_direct<&" + name + "_entry, " + std::to_string(unit) + "u, " + std::to_string(id) +
               "u, " + hex32(target) + "u>(ctx, &aot_mem)";
    }
    return "rt.invoke_chained_direct<&" + name + ", " + std::to_string(unit) + "u>(ctx, &aot_mem)";
}

// Tries the cheapest route first: a local label, then a return for an import stub, then a direct
// call into a unit, then a run-time lookup. write_branch relies on control never continuing past
// the emitted line.
void emit_target(std::ostream &out, std::uint32_t target, const std::set<std::uint32_t> &registered_entries,
                 const std::string &indent, std::uint32_t unit_base, std::uint32_t unit_span,
                 const EntryIdMap *entry_ids, const std::set<std::uint32_t> *import_stubs) {
    if (registered_entries.count(target) != 0) {
        out << indent << "goto " << label(target) << ";\n";
    } else if (contains(import_stubs, target)) {
        out << indent << "ctx.pc = " << hex32(target) << "u; return;\n";
    } else if (unit_span != 0u && target >= unit_base && entry_id_of(entry_ids, target) != 0) {
        out << indent << "(void)" << direct_unit_chain_expression((target - unit_base) / unit_span, target, entry_ids)
            << "; return;\n";
    } else {
        // No unit entry to name: the runtime finds the target through ctx.pc.
        out << indent << "ctx.pc = " << hex32(target) << "u; (void)rt.invoke_chained_call(ctx, &aot_mem); return;\n";
    }
}

std::string emit_function_source(const GeneratedFunctionInput &input, const GuestMemory &memory,
                                 const std::string &name) {
    std::ostringstream out;
    const AddressSet &entries = input.registered_entries;
    // The table is used only while the entries span less than 0x8000 bytes, which limits it to
    // 8192 slots. The emptiness test comes first because an empty set has no first or last element
    // to read.
    if (!entries.empty() && *entries.rbegin() - *entries.begin() < 0x8000u) {
        write_table_dispatch(out, name, entries);
    } else {
        write_switch_dispatch(out, name, entries);
    }
    BodyWriter body(input, memory, out);
    for (const std::uint32_t entry : entries) body.write_entry(entry);
    // A label must be followed by a statement; only a last entry without
    // instructions would end the function on its label.
    if (!entries.empty() && input.instructions.count(*entries.rbegin()) == 0 &&
        !contains(input.import_stubs, *entries.rbegin())) {
        out << "    return;\n";
    }
    out << "}\n\n";
    // The wrapper obtains the memory view once and passes it by reference, so chained calls made
    // from the body can share it.
    out << "void " << name << "(Runtime &rt, AllegrexContext &ctx) {\n"
        << "    auto aot_mem = rt.memory().aot_fast_view();\n"
        << "    " << name << "_entry(rt, ctx, 0u, aot_mem);\n"
        << "}\n\n";
    return checked_text(out, name);
}

} // namespace strata
