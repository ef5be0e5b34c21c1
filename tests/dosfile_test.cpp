// DOS names on real directories: separators, case-insensitive matching of what exists,
// text mode's CR LF, binary mode's exact bytes, replacement of an earlier file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "pc/dosfile.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

TEST(DosFile, TextModeStoresLineFeedAsCrLfAndReadsItBack) {
    TempDir dir;
    FILE* f = dos_fopen("DATA.SCT", "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%c", '1');
    std::fprintf(f, "\n");
    std::fprintf(f, "%c%c", '\r', '2');   // a lone CR is stored as it is
    std::fprintf(f, "\n\n");
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_bytes("DATA.SCT"), bytes_of("1\r\n\r2\r\n\r\n"));

    f = dos_fopen("data.sct", "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "1\n\r2\n\n");
}

TEST(DosFile, BinaryModeKeepsEveryByte) {
    TempDir dir;
    FILE* f = dos_fopen("varnox2.cfg", "wb");
    ASSERT_NE(f, nullptr);
    const unsigned char bytes[] = {0x0A, 0x0D, 0x00, 0xFF, 0x0A};
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    EXPECT_EQ(read_bytes("varnox2.cfg"), std::vector<unsigned char>(bytes, bytes + sizeof bytes));
}

TEST(DosFile, WritingReplacesAnEarlierFile) {
    TempDir dir;
    write_bytes("DATA.INF", bytes_of("an old and much longer content\r\n"));
    FILE* f = dos_fopen("DATA.INF", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("new\n", f);
    std::fclose(f);
    EXPECT_EQ(read_bytes("DATA.INF"), bytes_of("new\r\n"));
}

TEST(DosFile, NamesMapOntoExistingComponentsIgnoringCase) {
    TempDir dir;
    fs::create_directories("work/Sub");
    write_bytes("work/Sub/old.prt", bytes_of("x"));
    ASSERT_EQ(chdir("work"), 0);

    struct Case {
        const char* dos;
        const char* host;
    } cases[] = {
        {"DATA.SCT", "DATA.SCT"},             // created as the program built it
        {"..\\DATA.SCT", "../DATA.SCT"},      // backslash separates
        {"../DATA.SCT", "../DATA.SCT"},       // so does a slash
        {"sub\\DATA.SCT", "Sub/DATA.SCT"},    // an existing directory found in any case
        {"SUB\\OLD.PRT", "Sub/old.prt"},      // an existing file found in any case
        {"..\\WORK\\SUB\\X", "../work/Sub/X"},
    };
    for (const Case& c : cases) {
        std::string host, why;
        ASSERT_EQ(dos_map_name(c.dos, &host, &why), 1) << c.dos;
        EXPECT_EQ(host, c.host) << c.dos;
    }

    FILE* f = dos_fopen("SUB\\OLD.PRT", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("y\n", f);
    std::fclose(f);
    EXPECT_EQ(read_bytes("Sub/old.prt"), bytes_of("y\r\n"));
    EXPECT_FALSE(fs::exists("Sub/OLD.PRT") && !fs::equivalent("Sub/OLD.PRT", "Sub/old.prt"));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

TEST(DosFile, RefusesDrivesAndEmptyNames) {
    TempDir dir;
    std::string host, why;
    EXPECT_EQ(dos_map_name("C:DATA.SCT", &host, &why), 0);
    EXPECT_NE(why.find("drive"), std::string::npos);
    EXPECT_EQ(dos_map_name("", &host, &why), 0);
    EXPECT_EQ(dos_fopen("C:DATA.SCT", "w"), nullptr);
    EXPECT_FALSE(fs::exists("C:DATA.SCT"));
}

TEST(DosFile, OpeningForReadingFailsClearlyForMissingFilesAndDirectories) {
    TempDir dir;
    EXPECT_EQ(dos_fopen("varnox2.cfg", "rb"), nullptr);
    fs::create_directory("varnox2.cfg");
    EXPECT_EQ(dos_fopen("VARNOX2.CFG", "rb"), nullptr);
    EXPECT_EQ(errno, EISDIR);
}
