/*
 * Checks how a controls file becomes button tables and how single bindings are read from it and
 * written back. Most tests write a small ini text into a temporary folder, load it into a fresh
 * ButtonMap, and compare the key list, the remap tables, the generic table and the reported
 * problems with exact values. Others start from the defaults and check labels and name lookups in
 * both directions. The last ones cover the commented template and the edits made to one line,
 * where reading a binding has to agree with what loading applies.
 */
#include "host/shell/bindings.hpp"

#include "tests/host/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// PSP buttons as single bits, so several can be joined with OR in one table entry. The bit
// position is also the index into a remap table: kCircle is 1 << 13 and kCross is 1 << 14.
constexpr std::uint32_t kSelect = 0x1, kStart = 0x8, kL = 0x100, kR = 0x200, kTriangle = 0x1000, kCircle = 0x2000,
                        kCross = 0x4000, kSquare = 0x8000;

// A loaded map together with the problems its load reported, so a test can check both what was
// applied and what was refused.
struct Loaded {
    ButtonMap map;
    std::vector<std::string> problems;
};

// Overwrites the same controls.ini on each call, so one TempDir can serve several loads in a test.
// Each load starts from a new map with the defaults.
Loaded load_text(const TempDir &dir, const std::string &text) {
    write_file(dir / "controls.ini", text);
    Loaded loaded;
    loaded.problems = loaded.map.load(dir / "controls.ini");
    return loaded;
}

// Joins the bits of every entry for this key, because the list may hold the same key more than
// once. A key that is not in the list gives 0.
std::uint32_t key_buttons(const ButtonMap &map, std::uint32_t key) {
    std::uint32_t buttons = 0;
    for (const auto &[code, bits] : map.keys) {
        if (code == key) buttons |= bits;
    }
    return buttons;
}

TEST(ButtonMap, Defaults) {
    const ButtonMap map;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> keys{
        {0x08, kSelect}, {0x0D, kStart}, {0x26, 0x10},      {0x27, 0x20},    {0x28, 0x40},   {0x25, 0x80},
        {0x51, kL},      {0x57, kR},     {0x53, kTriangle}, {0x58, kCircle}, {0x5A, kCross}, {0x41, kSquare}};
    // Compares the order as well as the contents, so moving an entry in the default list fails
    // here.
    EXPECT_EQ(map.keys, keys);
    for (const auto &table : map.remap) {
        // By default each physical button produces its own bit: entry 13 holds 1 << 13, which is
        // circle. A load then moves bits between entries.
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(table[i], 1u << i);
    }
    // Indexes count from 0 while the file and the labels count from 1, so start at index 9 is
    // button 10. L and R each sit at two indexes, 4 and 6 for L, 5 and 7 for R.
    const std::array<std::uint32_t, 16> generic{kSquare, kCross, kCircle, kTriangle, kL, kR, kL, kR,
                                                kSelect, kStart, 0,       0,         0,  0,  0,  0};
    EXPECT_EQ(map.generic, generic);
}

TEST(ButtonMap, LabelsWithDefaults) {
    const ButtonMap map;
    struct Case {
        InputStyle style;
        std::uint32_t mask;
        std::string label;
    };
    // A mask that nothing produces gives "?", and so does a style outside the enum. L sits on
    // generic buttons 5 and 7 and the lower one is shown. PlayStation cross has an empty label,
    // which is a different answer from "?".
    const Case cases[] = {
        {InputStyle::keyboard, kSelect, "BKSP"},
        {InputStyle::keyboard, kStart, "ENTER"},
        {InputStyle::keyboard, kCross, "Z"},
        {InputStyle::keyboard, 0x10, "UP"},
        {InputStyle::keyboard, 0x10000, "?"},
        {InputStyle::xbox, kCross, "B"},
        {InputStyle::xbox, kStart, "MENU"},
        {InputStyle::xbox, kSelect, "VIEW"},
        {InputStyle::nintendo, kCross, "B"},
        {InputStyle::nintendo, kSquare, "Y"},
        {InputStyle::nintendo, kStart, "+"},
        {InputStyle::nintendo, kSelect, "-"},
        {InputStyle::playstation, kCross, ""},
        {InputStyle::generic, kStart, "10"},
        {InputStyle::generic, kL, "5"},
        {InputStyle::generic, 0x10, "?"},
        {static_cast<InputStyle>(9), kCross, "?"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(map.label(c.style, c.mask), c.label) << style_name(c.style) << " " << c.mask;
    }
}

TEST(ButtonMap, KeyNamesAndLabels) {
    struct Case {
        std::string name;
        std::uint32_t code;
        std::string label;
    };
    // Names match in any letter case, and several names may share a code: ENTER and RETURN both
    // give 0x0D, whose one label is ENTER. Code 0 means the name is unknown, and its label is "?".
    const Case cases[] = {
        {"z", 0x5A, "Z"},
        {"7", 0x37, "7"},
        {"enter", 0x0D, "ENTER"},
        {"RETURN", 0x0D, "ENTER"},
        {"Backspace", 0x08, "BKSP"},
        {"BKSP", 0x08, "BKSP"},
        {"SPACE", 0x20, "SPACE"},
        {"TAB", 0x09, "TAB"},
        {"SHIFT", 0x10, "SHIFT"},
        {"CTRL", 0x11, "CTRL"},
        {"UP", 0x26, "UP"},
        {"DOWN", 0x28, "DOWN"},
        {"LEFT", 0x25, "LEFT"},
        {"RIGHT", 0x27, "RIGHT"},
        {"F1", 0, "?"},
        {"", 0, "?"},
        {"ZZ", 0, "?"},
        {"?", 0, "?"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ButtonMap::key_code(c.name), c.code) << c.name;
        EXPECT_EQ(ButtonMap::key_label(c.code), c.label) << c.name;
    }
    // The key code has no label here either, so an unlisted code falls back to "?" just like code
    // 0.
    EXPECT_EQ(ButtonMap::key_label(0x70), "?");
}

TEST(ButtonMap, NameLookups) {
    EXPECT_EQ(ButtonMap::psp_named("cross"), kCross);
    EXPECT_EQ(ButtonMap::psp_named("select"), kSelect);
    // Directions cannot be remapped, so "up" gives 0 like any unknown name. The lookup is also
    // case sensitive, as "Cross" shows, so text from a file has to be lowered first.
    EXPECT_EQ(ButtonMap::psp_named("up"), 0u);
    EXPECT_EQ(ButtonMap::psp_named("Cross"), 0u);
    InputStyle style = InputStyle::keyboard;
    EXPECT_TRUE(ButtonMap::style_named("nintendo", style));
    EXPECT_EQ(style, InputStyle::nintendo);
    EXPECT_FALSE(ButtonMap::style_named("Nintendo", style));
    // BACK is another name for the button labelled VIEW, so the lookup returns the shared entry
    // with its usual label.
    EXPECT_EQ(ButtonMap::physical_named(InputStyle::xbox, "BACK")->label, "VIEW");
    EXPECT_EQ(ButtonMap::physical_named(InputStyle::playstation, "CREATE")->bit, kSelect);
    // Physical names are matched in upper case only, while the loader accepts square=x because it
    // raises the value first. Generic buttons have no names to look up, only numbers.
    EXPECT_FALSE(ButtonMap::physical_named(InputStyle::xbox, "b"));
    EXPECT_FALSE(ButtonMap::physical_named(InputStyle::generic, "1"));
    EXPECT_EQ(ButtonMap::trim(" \t\rx y\r\t "), "x y");
}

TEST(ButtonMap, LoadAppliesSectionsWhateverTheirSpelling) {
    TempDir dir;
    // Mixes line endings, letter case, spaces inside the brackets and around the equals sign, and
    // both comment marks, one of them directly after the value. All of it has to load without a
    // problem.
    const Loaded l = load_text(dir, "[KeyBoard]\r\n  cross = z ; my key\r\n  CIRCLE=x#c\n\n"
                                    "[ Nintendo ]\nsquare=x\n");
    EXPECT_TRUE(l.problems.empty());
    EXPECT_EQ(key_buttons(l.map, 0x5A), kCross);
    EXPECT_EQ(key_buttons(l.map, 0x58), kCircle);
    // Nintendo X has the canonical bit of triangle.
    EXPECT_EQ(l.map.remap[3][12], kTriangle | kSquare);
    // Square was moved to X, so the button with square's own bit, 1 << 15, no longer produces
    // anything.
    EXPECT_EQ(l.map.remap[3][15], 0u);
}

TEST(ButtonMap, LoadProblemsNameTheTextAndTheLine) {
    TempDir dir;
    const Loaded l = load_text(dir, "[keyboard]\n"
                                    "cross=F1\n"
                                    "up=W\n"
                                    "just text\n"
                                    "[generic]\n"
                                    "start=17\n"
                                    "select=abc\n"
                                    "[xbox]\n"
                                    "cross=CROSS\n"
                                    "[mouse]\n"
                                    "cross=1\n"
                                    "[empty]\n"
                                    "[playstation]\n"
                                    "l=LB\n");
    // Problems do not come in plain line order. Unknown PSP buttons and unreadable lines are
    // reported first (3, 4), then bad values and unknown sections in file order (2, 6, 7, 9, 10,
    // 14). Values appear in upper case, so abc is reported as ABC. The [empty] section has no
    // assignments and is passed over in silence.
    const std::vector<std::string> expected{
        "unknown PSP button up (line 3)",
        "unreadable line: just text (line 4)",
        "unknown key F1 (line 2)",
        "unknown generic button 17 (line 6)",
        "unknown generic button ABC (line 7)",
        "unknown xbox button CROSS (line 9)",
        "unknown section [mouse] (line 10)",
        "unknown playstation button LB (line 14)",
    };
    EXPECT_EQ(l.problems, expected);
    // Nothing bad was applied: the defaults stand.
    EXPECT_EQ(l.map.keys, ButtonMap().keys);
    EXPECT_EQ(l.map.generic, ButtonMap().generic);
    EXPECT_EQ(l.map.remap, ButtonMap().remap);
}

TEST(ButtonMap, AssignmentsBeforeTheFirstHeaderGoWithTheFirstSection) {
    TempDir dir;
    const Loaded keyboard = load_text(dir, "square=q\n[keyboard]\ncross=c\n");
    EXPECT_TRUE(keyboard.problems.empty());
    EXPECT_EQ(key_buttons(keyboard.map, 0x51), kL | kSquare); // Q keeps its own default too
    // Moving square to Q takes it away from its default key A.
    EXPECT_EQ(key_buttons(keyboard.map, 0x41), 0u);
    EXPECT_EQ(key_buttons(keyboard.map, 0x43), kCross);

    const Loaded unknown = load_text(dir, "square=q\n[joystick]\n[keyboard]\ncross=c\n");
    // The leading line joins [joystick], the first header, and not the later [keyboard]. That
    // makes the unknown section non-empty, so it is reported and square=q is dropped with it.
    EXPECT_EQ(unknown.problems, std::vector<std::string>{"unknown section [joystick] (line 2)"});
    EXPECT_EQ(key_buttons(unknown.map, 0x51), kL);

    // With no header in the file the assignment has no section to join, so it is dropped without a
    // problem.
    const Loaded headless = load_text(dir, "square=q\n");
    EXPECT_TRUE(headless.problems.empty());
    EXPECT_EQ(headless.map.keys, ButtonMap().keys);
}

TEST(ButtonMap, RemapCanLeaveAButtonProducingNothing) {
    TempDir dir;
    // On this pad A has circle's bit 13 and B has cross's bit 14. Cross leaves entry 14 and joins
    // entry 13, so A now presses both and B presses nothing.
    const Loaded l = load_text(dir, "[xbox]\ncross=A\n");
    EXPECT_EQ(l.map.remap[1][13], kCircle | kCross); // A
    EXPECT_EQ(l.map.remap[1][14], 0u);               // B
    EXPECT_EQ(l.map.label(InputStyle::xbox, kCross), "A");
    EXPECT_EQ(l.map.label(InputStyle::xbox, kCircle), "A");
}

TEST(ButtonMap, OneKeyCanPressSeveralButtonsAndLaterLinesWin) {
    TempDir dir;
    // Two buttons may share K. For square the second line replaces the first, so 1 ends up unbound
    // and 2 bound. Setting l=16 clears both default L entries, indexes 4 and 6, and fills index
    // 15.
    const Loaded l = load_text(dir, "[keyboard]\ncross=K\ncircle=K\nsquare=1\nsquare=2\n[generic]\nl=16\n");
    EXPECT_EQ(key_buttons(l.map, 0x4B), kCross | kCircle);
    EXPECT_EQ(l.map.label(InputStyle::keyboard, kCross), "K");
    EXPECT_EQ(l.map.label(InputStyle::keyboard, kCircle), "K");
    EXPECT_EQ(key_buttons(l.map, 0x31), 0u);
    EXPECT_EQ(l.map.label(InputStyle::keyboard, kSquare), "2");
    EXPECT_EQ(l.map.generic[4], 0u);
    EXPECT_EQ(l.map.generic[6], 0u);
    EXPECT_EQ(l.map.generic[15], kL);
    EXPECT_EQ(l.map.label(InputStyle::generic, kL), "16");
}

TEST(ButtonMap, UnopenableFileChangesNothing) {
    TempDir dir;
    ButtonMap map;
    // The list is emptied first so that a load which quietly restored the defaults would show.
    // Neither a missing file nor a folder may touch it or report a problem.
    map.keys.clear();
    EXPECT_TRUE(map.load(dir / "missing.ini").empty());
    EXPECT_TRUE(map.load(dir.path()).empty());
    EXPECT_TRUE(map.keys.empty());
    map.reset();
    // reset() brings back the twelve default keys.
    EXPECT_EQ(map.keys.size(), 12u);
}

TEST(ControlsTemplate, ExactBytesAndWrittenOnlyWhenMissing) {
    const char *const lines[] = {
        "# Reasignacion de botones del port (se lee al iniciar el juego).",
        "# Botones de PSP: cross circle square triangle l r start select",
        "# Quita el # de una linea para cambiarla. Ejemplos con los valores por defecto:",
        "[keyboard]",
        "#cross=Z",
        "#circle=X",
        "#square=A",
        "#triangle=S",
        "#l=Q",
        "#r=W",
        "#start=ENTER",
        "#select=BACKSPACE",
        "[xbox]",
        "#cross=B",
        "#circle=A",
        "#square=X",
        "#triangle=Y",
        "#l=LB",
        "#r=RB",
        "#start=MENU",
        "#select=VIEW",
        "[playstation]",
        "#cross=CROSS",
        "#circle=CIRCLE",
        "#square=SQUARE",
        "#triangle=TRIANGLE",
        "#l=L1",
        "#r=R1",
        "#start=OPTIONS",
        "#select=SHARE",
        "[nintendo]",
        "#cross=B",
        "#circle=A",
        "#square=Y",
        "#triangle=X",
        "#l=L",
        "#r=R",
        "#start=PLUS",
        "#select=MINUS",
        "[generic]",
        "#cross=2",
        "#circle=3",
        "#square=1",
        "#triangle=4",
        "#l=5",
        "#r=6",
        "#start=10",
        "#select=9",
    };
    std::string expected;
    for (const char *line : lines) expected += std::string(line) + "\n";
    // The line count and the byte count below are fixed apart from the text, so an edit to the
    // template has to update all three.
    EXPECT_EQ(std::size(lines), 48u);
    EXPECT_EQ(controls_template(), expected);
    EXPECT_EQ(controls_template().size(), 673u);
    const std::string_view text = controls_template();

    TempDir dir;
    const auto file = dir / "config" / "controls.ini";
    // The config folder does not exist yet in the new TempDir, so the call has to create the
    // parent folder as well as the file.
    ASSERT_TRUE(write_controls_template_if_missing(file));
    EXPECT_EQ(read_file(file), text);
    // Everything in it is commented out: loading it changes nothing.
    ButtonMap map;
    EXPECT_TRUE(map.load(file).empty());
    EXPECT_EQ(map.keys, ButtonMap().keys);

    write_file(file, "[keyboard]\ncross=K\n");
    // False means nothing was written: a file that already exists keeps the player's own bindings.
    EXPECT_FALSE(write_controls_template_if_missing(file));
    EXPECT_EQ(read_file(file), "[keyboard]\ncross=K\n");
}

TEST(Bindings, MenuReadsWhatLoadApplies) {
    TempDir dir;
    const auto file = dir / "controls.ini";
    write_file(file, "[Keyboard]\n cross = k ; note\ncross=j\n[xbox]\ncircle=B\n");
    // Cross is set twice and the last line wins, as in a load. The value comes back in upper case
    // and without its comment.
    EXPECT_EQ(read_binding(file, InputStyle::keyboard, "cross"), std::optional<std::string>("J"));
    EXPECT_EQ(read_binding(file, InputStyle::xbox, "circle"), std::optional<std::string>("B"));
    // A button with no line in the section has no binding to report. The default is not filled in,
    // and a missing file gives the same answer.
    EXPECT_EQ(read_binding(file, InputStyle::xbox, "cross"), std::nullopt);
    EXPECT_EQ(read_binding(dir / "missing.ini", InputStyle::xbox, "cross"), std::nullopt);
}

TEST(Bindings, WriteBindingEdits) {
    TempDir dir;
    const auto file = dir / "controls.ini";
    struct Case {
        std::string before;
        InputStyle style;
        std::string action, value;
        std::string after;
    };
    // The first matching line is replaced and later duplicates are removed. Without a match the
    // line goes to the end of its section, after a blank line but before the next header, and a
    // missing section is added at the end of the file. CRLF becomes LF, the header keeps its
    // spelling, and a comment on the replaced line is lost.
    const Case cases[] = {
        {"", InputStyle::keyboard, "cross", "K", "[keyboard]\ncross=K\n"},
        {"# c\r\n[xbox]\ncross=B\n", InputStyle::keyboard, "cross", "K", "# c\n[xbox]\ncross=B\n[keyboard]\ncross=K\n"},
        {"[keyboard]\ncross=Z\n#x\ncross=Y\n[xbox]\ncross=B\n", InputStyle::keyboard, "cross", "K",
         "[keyboard]\ncross=K\n#x\n[xbox]\ncross=B\n"},
        {"[keyboard]\ncircle=X\n\n[xbox]\ncross=B\n", InputStyle::keyboard, "cross", "K",
         "[keyboard]\ncircle=X\n\ncross=K\n[xbox]\ncross=B\n"},
        {"[xbox]\ncross=B\n", InputStyle::xbox, "cross", "X", "[xbox]\ncross=X\n"},
        {"[Generic]\n start = 10 ; mine\n", InputStyle::generic, "start", "11", "[Generic]\nstart=11\n"},
    };
    for (const Case &c : cases) {
        write_file(file, c.before);
        ASSERT_TRUE(write_binding(file, c.style, c.action, c.value));
        EXPECT_EQ(read_file(file), c.after) << c.before;
        // Reading the file back must give the value just written, even when the text held
        // duplicates or an odd header before.
        EXPECT_EQ(read_binding(file, c.style, c.action), c.value);
    }
    std::filesystem::remove(file);
    // A missing file is not an error when writing: it is created with just the section and the
    // line.
    ASSERT_TRUE(write_binding(file, InputStyle::nintendo, "l", "R"));
    EXPECT_EQ(read_file(file), "[nintendo]\nl=R\n");

    // A folder in the file's place cannot be opened for writing, which has to come back as false
    // and not as an exception.
    std::filesystem::create_directories(dir / "folder.ini");
    EXPECT_FALSE(write_binding(dir / "folder.ini", InputStyle::keyboard, "cross", "K"));
}

} // namespace
} // namespace orv
