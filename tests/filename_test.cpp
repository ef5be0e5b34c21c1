// Output file names built from the base name, and the base names refused before a run starts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "capture/capture.h"
#include "capture/startcheck.h"
#include "tests/support/tempdir.h"

// A name is cut at its first dot that follows other characters, so "a.b.c" gives A.SCT, while
// leading dots stay: "..." keeps all three and gains ".SCT". A drive such as "c:" passes through
// here, since refusing it is left to the start check.
TEST(MakeFilename, BuildsEveryNameOfTheTable) {
    struct Case {
        const char* base;
        const char* name;
    } cases[] = {
        {"data", "DATA.SCT"},         {"data.old", "DATA.SCT"},     {"a.b.c", "A.SCT"},
        {"..\\data", "..\\DATA.SCT"}, {"..\\data.x", "..\\DATA.SCT"}, {"...", "....SCT"},
        {"c:data", "C:DATA.SCT"},     {"ABCDEFGH.XYZ", "ABCDEFGH.SCT"},
    };
    for (const Case& c : cases) {
        char name[NAME_BUFFER_SIZE];
        // Without the filler, a missing terminator could go unnoticed because of a stray zero in
        // the uninitialised buffer.
        std::memset(name, '#', sizeof name);
        make_filename(c.base, name, ".SCT");
        EXPECT_STREQ(name, c.name) << c.base;
    }
}

TEST(MakeFilename, UpperCasesOnlyAsciiLetters) {
    char name[NAME_BUFFER_SIZE];
    // The byte 0xE4 must come back unchanged, and the extension is upper-cased along with the
    // base.
    make_filename("\xe4z-1_b", name, ".inf");
    EXPECT_STREQ(name, "\xe4Z-1_B.INF");
}

// The directory part counts towards the 8 characters: "..\data" has 7 and fits, "..\abcdefg" has
// 10 and does not. A control byte is reported ahead of excess length, as the long title shows.
TEST(StartCheck, BaseNamesThatFitAndThatDoNot) {
    struct Case {
        const char* base;
        int fits;
        const char* says;   // a word the refusal must contain
    } cases[] = {
        {"data", 1, ""},
        {"ABCDEFGH.XYZ", 1, ""},            // 12 characters, 8 kept: the longest that fits
        {"..\\data", 1, ""},
        {"...", 1, ""},
        {"ABCDEFGHI", 0, "before its extension"},
        {"ABCDEFGH.XYZW", 0, "too long"},   // 13 characters
        {"..\\abcdefg", 0, "before its extension"},
        {"", 0, "empty"},
        {"c:data", 0, "drive"},
        // No file name holds a control byte; the refusal shows it escaped, never as itself.
        {"\x1b[2J", 0, "\"\\x1B[2J\" holds a control character (\\x1B)"},
        {"ab\x7f", 0, "(\\x7F)"},
        {"\x1b]0;a very long title that would be set\x07", 0, "control character"},
        {"\xc2\x9b" "2J" "abcdefghijklmn", 0, "\"\\xC2\\x9B2Jabcdefghijklmn\" is too long"},
    };
    for (const Case& c : cases) {
        char why[512] = "";
        EXPECT_EQ(start_check_base_name(c.base, why, sizeof why), c.fits) << c.base;
        if (!c.fits) {
            EXPECT_NE(std::string(why).find(c.says), std::string::npos) << c.base << ": " << why;
            for (const char* p = why; *p != '\0'; ++p) {
                // Bytes from 0x80 up fail one of the two bounds whether char is signed or not.
                EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << "byte " << (p - why) << " of: " << why;
            }
        }
    }
}

TEST(StartCheck, OutputFilesNeedAnExistingDirectoryAndCreateNothing) {
    TempDir dir;
    char why[512] = "";
    EXPECT_EQ(start_check_output_files("data", why, sizeof why), 1) << why;
    EXPECT_EQ(start_check_output_files("nodir\\data", why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("does not exist"), std::string::npos) << why;
    // A directory now occupies one of the output names, so the base accepted above is refused.
    std::filesystem::create_directory("DATA.PRT");
    EXPECT_EQ(start_check_output_files("data", why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("DATA.PRT"), std::string::npos) << why;
    // Removed so that anything still found below was left by the checks themselves.
    std::filesystem::remove("DATA.PRT");
    EXPECT_TRUE(std::filesystem::is_empty("."));
}
