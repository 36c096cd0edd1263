/*
 * Writes the results of an analysis as one JSON report and three CSV files. Each writer opens an
 * OutputFile, streams its text and calls close last, because that is where a failed write becomes
 * an Error. The JSON is assembled as text without a document tree: small helpers build members and
 * one-line objects from values that are already JSON, and write_report supplies the order, commas
 * and indentation around them. Names read from the executable go through json_escape or csv_field
 * on the way. File names and sums are worked out beforehand and arrive inside the ScanReport.
 */
#include "tools/analyser/report_writer.hpp"

#include <cstdio>
#include <fstream>

#include "strata/error.hpp"
#include "strata/hex.hpp"
#include "strata/sha256.hpp"

namespace strata::scan {

namespace {

// An output file with the two failure texts of its kind: one for opening,
// one for a write that did not reach the file.
class OutputFile {
public:
    // Opening truncates an existing file. The constructor throws if that fails, so a constructed
    // object starts with an open stream.
    OutputFile(const std::filesystem::path &path, const char *what) : path_(path), what_(what), out_(path) {
        if (!out_) throw Error(std::string("Cannot create ") + what_ + ": " + path_.string());
    }
    std::ofstream &stream() { return out_; }
    // Must be called by each writer: buffered text may fail only when it is flushed here, and the
    // stream's destructor would swallow that. Closing does not clear earlier errors, so fail()
    // also reports a write that went wrong before.
    void close() {
        out_.close();
        if (out_.fail()) throw Error(std::string("Cannot write ") + what_ + ": " + path_.string());
    }

private:
    std::filesystem::path path_;
    // Only the pointer is kept, so the text must outlive the object; the writers pass string
    // literals.
    const char *what_;
    std::ofstream out_;
};

std::string json_string(std::string_view text) { return "\"" + json_escape(text) + "\""; }
// Addresses are written as strings because JSON has no hexadecimal numbers.
std::string quoted_hex(std::uint32_t value) { return "\"" + hex32(value) + "\""; }
const char *boolean(bool value) { return value ? "true" : "false"; }

// Writes the element lines of a block object or array: each on its own line,
// four blanks in, a comma after all but the last, and the closing line.
void write_block_lines(std::ostream &out, const std::vector<std::string> &lines, char close) {
    // An empty list writes no element lines and just the closing character, which is still valid
    // JSON after the opening line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out << "    " << lines[i] << (i + 1 < lines.size() ? ",\n" : "\n");
    }
    // No line break follows, so the caller can add a comma when another member comes next.
    out << "  " << close;
}

// The key is quoted and escaped here, but the value is inserted as it stands. It must already be
// JSON, so text needs json_string first.
std::string member(std::string_view key, const std::string &value) { return json_string(key) + ": " + value; }

// Follows the same rule for the value, but leaves out the blank, for objects kept on one line.
std::string inline_member(std::string_view key, const std::string &value) { return json_string(key) + ":" + value; }

// Joins finished members with commas; an empty list gives {}.
std::string inline_object(const std::vector<std::string> &members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) text += ',';
        text += members[i];
    }
    return text + "}";
}

std::string relocations_object(const RelocationStats &r) {
    return inline_object({inline_member("total", std::to_string(r.total)),
                          inline_member("r_mips_32", std::to_string(r.r_mips_32)),
                          inline_member("r_mips_26", std::to_string(r.r_mips_26)),
                          inline_member("r_mips_hi16", std::to_string(r.r_mips_hi16)),
                          inline_member("r_mips_lo16", std::to_string(r.r_mips_lo16)),
                          inline_member("unsupported", std::to_string(r.unsupported)),
                          inline_member("invalid", std::to_string(r.invalid))});
}

std::vector<std::string> segment_lines(const Elf32Image &image, std::uint32_t load_base) {
    std::vector<std::string> lines;
    const std::vector<ElfSegment> &segments = image.segments();
    // Counted by index because segment_runtime_address takes the position of the segment, and the
    // report lists that position too.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment &s = segments[i];
        lines.push_back(inline_object(
            {inline_member("index", std::to_string(i)), inline_member("type", std::to_string(s.type)),
             inline_member("vaddr_relative", quoted_hex(s.vaddr)),
             inline_member("vaddr_runtime", quoted_hex(image.segment_runtime_address(i, load_base))),
             inline_member("filesz", std::to_string(s.filesz)), inline_member("memsz", std::to_string(s.memsz)),
             inline_member("flags", std::to_string(s.flags))}));
    }
    return lines;
}

std::string module_value(const std::optional<PspModuleInfo> &module) {
    // A missing module is written as null, so the "module" key is present in either case.
    if (!module) return "null";
    // The second element is the major number: {10, 1} becomes "1.10". It is kept as text, since
    // the number 1.10 would lose its last zero.
    const std::string version = std::to_string(module->version[1]) + "." + std::to_string(module->version[0]);
    return inline_object(
        {inline_member("name", json_string(module->name)),
         inline_member("attributes", std::to_string(module->attributes)),
         inline_member("version", json_string(version)), inline_member("address", quoted_hex(module->address)),
         inline_member("gp", quoted_hex(module->gp)), inline_member("stub_top", quoted_hex(module->stub_top)),
         inline_member("stub_end", quoted_hex(module->stub_end))});
}

} // namespace

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative. The text
    // must not be empty, because the first byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. Bytes 0x80 to 0xBF
    // continue a sequence and cannot start one, so they end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would encode a surrogate, starting with U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong. After 0xF4 one above 0x8F would
        // pass the end of Unicode: F4 90 80 80 would be U+110000.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test must come first: it keeps byte(1), and the later bytes read in the loop,
    // inside the text when a sequence is cut off at the end.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void append_unicode_escape(std::string &out, unsigned char byte) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
    out += escape;
}

} // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Strict parsers refuse a report that is not UTF-8: a byte that
            // does not begin a well-formed sequence is written as its code point.
            const std::size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                append_unicode_escape(out, static_cast<unsigned char>(c));
            } else {
                out.append(text.substr(i, length));
                // The loop adds the last step itself: for a two-byte sequence i moves by one here
                // and by one in the loop header.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                append_unicode_escape(out, static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string csv_field(std::string_view text) {
    // Quotes are added only when a comma, quote or line break would otherwise split the field or
    // the row.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        // A quote inside a quoted field is doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Drops the 0x prefix from the hexadecimal text: 0x08804000 becomes sub_08804000.
std::string function_label(std::uint32_t address) { return "sub_" + hex32(address).substr(2); }

ScanArtifacts artifact_paths(const std::filesystem::path &report_path) {
    // Only the last extension is removed and the folder is kept: out/scan.v1.json leads to
    // out/scan.v1_imports.csv.
    const std::string base = (report_path.parent_path() / report_path.stem()).string();
    return {base + "_imports.csv", base + "_function_seeds.csv", base + "_functions_auto.csv"};
}

ScanTotals scan_totals(const ProgramAnalysis &analysis) {
    ScanTotals totals;
    for (const FunctionAnalysis &f : analysis.functions) {
        // Added up per function, so a block that belongs to two functions counts twice here. The
        // unique counts in the report come from the analysis itself.
        totals.blocks += f.block_count;
        totals.indirect_call_sites += f.indirect_call_sites.size();
        totals.unsupported += f.unsupported_count;
        totals.truncated += f.truncated ? 1 : 0;
    }
    return totals;
}

std::map<std::string, std::uint64_t> imports_per_library(const std::vector<PspImport> &imports) {
    std::map<std::string, std::uint64_t> libraries;
    // A library seen for the first time starts at 0. The map keeps the names sorted, so the report
    // lists them in the same order whatever the order of the imports.
    for (const PspImport &import : imports) ++libraries[import.module];
    return libraries;
}

void write_imports_csv(const std::filesystem::path &path, const std::vector<PspImport> &imports,
                       const NidRegistry &nids) {
    OutputFile file(path, "import CSV");
    std::ostream &out = file.stream();
    out << "library,nid,name,stub_address\n";
    for (const PspImport &import : imports) {
        // An import without a known name keeps its row: the name column stays empty and the nid
        // still identifies it.
        const std::optional<std::string> name = nids.resolve(import.module, import.nid);
        out << csv_field(import.module) << ',' << hex32(import.nid) << ',' << csv_field(name.value_or("")) << ','
            << hex32(import.stub_address) << '\n';
    }
    file.close();
}

void write_function_seeds_csv(const std::filesystem::path &path, const ProgramAnalysis &analysis,
                              std::uint32_t runtime_entry) {
    OutputFile file(path, "function seed CSV");
    std::ostream &out = file.stream();
    out << "name,address,source\n";
    for (const auto &[address, source] : analysis.seeds) {
        // The entry address is labelled module_start whatever its source says; the source column
        // still shows where the seed came from.
        out << (address == runtime_entry ? std::string("module_start") : function_label(address)) << ','
            << hex32(address) << ',' << csv_field(source) << '\n';
    }
    file.close();
}

void write_automatic_functions_csv(const std::filesystem::path &path, const ProgramAnalysis &analysis) {
    OutputFile file(path, "automatic function CSV");
    std::ostream &out = file.stream();
    out << "name,address,instructions,basic_blocks,direct_calls,indirect_call_sites,unsupported,truncated,"
           "seed_source\n";
    for (const FunctionAnalysis &f : analysis.functions) {
        // Not every function needs a seed. Without one the last column stays empty, and
        // dereferencing the end iterator is avoided.
        const auto seed = analysis.seeds.find(f.entry);
        // The entry function gets its sub_ label here, not module_start as in the seed CSV, so the
        // two files are matched by address rather than by name.
        out << function_label(f.entry) << ',' << hex32(f.entry) << ',' << f.instructions.size() << ',' << f.block_count
            << ',' << f.direct_calls.size() << ',' << f.indirect_call_sites.size() << ',' << f.unsupported_count << ','
            << boolean(f.truncated) << ',' << (seed == analysis.seeds.end() ? std::string() : csv_field(seed->second))
            << '\n';
    }
    file.close();
}

// The commas between top-level members are written by hand: each member but the last ends in a
// comma, so a new one added at the end must also give "artifacts" its comma.
void write_report(const ScanReport &r) {
    OutputFile file(r.report_path, "report");
    std::ostream &out = file.stream();
    out << "{\n";
    out << "  " << member("input", json_string(r.input_path)) << ",\n";
    out << "  \"sha256\": \"";
    // Taken here, with the lines above already written, so that an input that
    // vanished since loading leaves a visibly incomplete report.
    out << sha256_file(r.input_path) << "\",\n";
    out << "  " << member("elf_type", std::to_string(r.image.type())) << ",\n";
    out << "  " << member("is_psp_prx", boolean(r.image.is_psp_prx())) << ",\n";
    out << "  " << member("load_base", quoted_hex(r.load_base)) << ",\n";
    out << "  " << member("entry_relative", quoted_hex(r.image.entry())) << ",\n";
    out << "  " << member("entry_runtime", quoted_hex(r.runtime_entry)) << ",\n";
    out << "  " << member("relocations", relocations_object(r.relocations)) << ",\n";
    out << "  \"segments\": [\n";
    write_block_lines(out, segment_lines(r.image, r.load_base), ']');
    out << ",\n";
    out << "  " << member("module", module_value(r.module)) << ",\n";
    out << "  " << member("import_count", std::to_string(r.imports.size())) << ",\n";
    out << "  \"import_libraries\": {\n";
    // Built as a list first, because write_block_lines has to know which line is the last to leave
    // out its comma.
    std::vector<std::string> libraries;
    for (const auto &[name, count] : r.libraries) libraries.push_back(member(name, std::to_string(count)));
    write_block_lines(out, libraries, '}');
    out << ",\n";
    out << "  " << member("function_seed_count", std::to_string(r.analysis.seeds.size())) << ",\n";
    out << "  \"automatic_analysis\": {\n";
    write_block_lines(out,
                      {member("function_count", std::to_string(r.analysis.functions.size())),
                       member("unique_instruction_labels", std::to_string(r.analysis.instruction_labels.size())),
                       member("unique_block_entries", std::to_string(r.analysis.block_entries.size())),
                       member("basic_block_count_with_overlap", std::to_string(r.totals.blocks)),
                       member("indirect_call_sites", std::to_string(r.totals.indirect_call_sites)),
                       member("unsupported_instruction_occurrences", std::to_string(r.totals.unsupported)),
                       member("overlapping_label_occurrences", std::to_string(r.analysis.overlapping_block_entries)),
                       member("truncated_functions", std::to_string(r.totals.truncated))},
                      '}');
    out << ",\n";
    // The last member of the report, hence no comma after it.
    out << "  "
        << member(
               "artifacts",
               inline_object({inline_member("imports_csv", json_string(r.artifacts.imports_csv.string())),
                              inline_member("function_seeds_csv", json_string(r.artifacts.function_seeds_csv.string())),
                              inline_member("automatic_functions_csv",
                                            json_string(r.artifacts.automatic_functions_csv.string()))}))
        << "\n";
    out << "}\n";
    file.close();
}

} // namespace strata::scan
