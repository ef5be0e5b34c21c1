// DOS names on real directories: separators, case-insensitive matching of what exists,
// text mode's CR LF, binary mode's exact bytes, replacement of an earlier file; writing
// through at line ends, failed writes, and the refusal of anything but a plain file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "pc/dos.h"
#include "tests/support/filelimit.h"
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

// The file's size on disk after every LF: each line is there once its LF is written, and
// nothing of an unfinished line is, so a process killed at any moment loses at most that line.
TEST(DosFile, TextFilesAreWrittenThroughAtEveryLineEnd) {
    TempDir dir;
    FILE* f = dos_fopen("DATA.SCT", "w");
    ASSERT_NE(f, nullptr);
    const std::string text = "12 34\nsecond line\n\nno end yet";
    std::vector<long> sizes;
    for (char ch : text) {
        putc_unlocked(ch, f);
        sizes.push_back(static_cast<long>(fs::file_size("DATA.SCT")));
    }
    // After each byte: 0 until the first LF, then each line with its CR LF at once.
    std::vector<long> want;
    long stored = 0, pending = 0;
    for (char ch : text) {
        pending += ch == '\n' ? 2 : 1;
        if (ch == '\n') {
            stored += pending;
            pending = 0;
        }
        want.push_back(stored);
    }
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(dos_fclose(f), 0);
    EXPECT_EQ(read_bytes("DATA.SCT"), bytes_of("12 34\r\nsecond line\r\n\r\nno end yet"));
    EXPECT_EQ(dos_file_size("data.sct"), 32);
    EXPECT_EQ(dos_file_size("MISSING.SCT"), -1);
}

// After the first failed write the file takes nothing more: it ends where the last whole
// write ended, and closing it gives the system's reason.
TEST(DosFile, AFailedWriteIsKeptCutBackAndReportedOnClose) {
    TempDir dir;
    FILE* f = dos_fopen("DATA.SCT", "w");
    ASSERT_NE(f, nullptr);
    {
        FileSizeLimit limit(20);
        std::fputs("0123456789\n", f);          // 12 bytes stored
        std::fputs("0123456789\n", f);          // would end at 24: cut back to 12
        EXPECT_EQ(dos_file_size("DATA.SCT"), 12);
    }
    std::fputs("later\n", f);                   // fits again, but is not written after a failure
    EXPECT_EQ(dos_fclose(f), EFBIG);
    EXPECT_EQ(read_bytes("DATA.SCT"), bytes_of("0123456789\r\n"));

    // A failure in the unfinished last line shows at the close.
    f = dos_fopen("DATA.PRT", "w");
    ASSERT_NE(f, nullptr);
    FileSizeLimit limit(4);
    std::fputs("abcdef", f);
    EXPECT_EQ(dos_fclose(f), EFBIG);
    EXPECT_EQ(dos_file_size("DATA.PRT"), 0);
}

// Nothing but a plain file is written or read, and nothing waits: a FIFO without a reader is
// refused at once, one with a reader too, and a link is never written through, even when
// it leads nowhere (which would create its target).
TEST(DosFile, OnlyPlainFilesAreOpenedAndNothingWaits) {
    TempDir dir;
    write_bytes("victim", bytes_of("keep me"));
    ASSERT_EQ(symlink("victim", "LINK.SCT"), 0);
    ASSERT_EQ(symlink("nothing-here", "DANGLE.SCT"), 0);
    ASSERT_EQ(mkfifo("FIFO.SCT", 0644), 0);
    ASSERT_EQ(symlink("/dev/null", "DEV.SCT"), 0);
    fs::create_directory("DIR.SCT");

    struct Case {
        const char* name;
        const char* why;   // what dos_can_create says
    } cases[] = {
        {"LINK.SCT", "it is a symbolic link, and Varnox never writes through a link"},
        {"DANGLE.SCT", "it is a symbolic link to nothing, and Varnox never writes through a link"},
        {"FIFO.SCT", "it is a FIFO (named pipe), not a plain file"},
        {"DEV.SCT", "it is a symbolic link, and Varnox never writes through a link"},
        {"DIR.SCT", "a directory of that name is in the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(dos_can_create(c.name, &why), 0);
        EXPECT_EQ(why, c.why);
        for (const char* mode : {"w", "wb"}) EXPECT_EQ(dos_fopen(c.name, mode), nullptr) << mode;
    }
    EXPECT_EQ(read_bytes("victim"), bytes_of("keep me"));
    EXPECT_FALSE(fs::exists("nothing-here"));

    // A FIFO with a reader on the other end: the open succeeds, then is refused.
    int reader = open("FIFO.SCT", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(dos_fopen("FIFO.SCT", "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    close(reader);

    // Reading: a link to a plain file is followed; a FIFO, a device or a directory is refused.
    char buf[16];
    size_t got = 0;
    std::string why;
    EXPECT_EQ(dos_read_start("LINK.SCT", buf, sizeof buf, &got, &why), DOS_READ_OK);
    EXPECT_EQ(std::string(buf, got), "keep me");
    EXPECT_EQ(dos_read_start("victim", buf, 4, &got, &why), DOS_READ_OK);
    EXPECT_EQ(std::string(buf, got), "keep");
    EXPECT_EQ(dos_read_start("DANGLE.SCT", buf, sizeof buf, &got, &why), DOS_READ_MISSING);
    EXPECT_EQ(dos_read_start("NONE.CFG", buf, sizeof buf, &got, &why), DOS_READ_MISSING);
    const std::pair<const char*, const char*> refused[] = {
        {"FIFO.SCT", "it is a FIFO (named pipe), not a file"},
        {"DEV.SCT", "it is a character device, not a file"},
        {"DIR.SCT", "it is a directory, not a file"},
    };
    for (const auto& [name, text] : refused) {
        EXPECT_EQ(dos_read_start(name, buf, sizeof buf, &got, &why), DOS_READ_FAILED) << name;
        EXPECT_EQ(why, text);
        EXPECT_EQ(dos_fopen(name, "rb"), nullptr) << name;
    }
}

TEST(DosFile, CanCreateSaysWhyNot) {
    TempDir dir;
    write_bytes("DATA.SCT", bytes_of("old"));
    std::string why;
    EXPECT_EQ(dos_can_create("data.sct", &why), 1) << "a plain file is replaced";
    EXPECT_EQ(dos_can_create("NEW.SCT", &why), 1);
    EXPECT_EQ(dos_can_create("no\\NEW.SCT", &why), 0);
    EXPECT_EQ(why, "the directory no does not exist");
    EXPECT_EQ(dos_can_create("C:NEW.SCT", &why), 0);
    EXPECT_NE(why.find("drive"), std::string::npos);
    EXPECT_EQ(read_bytes("DATA.SCT"), bytes_of("old")) << "nothing is changed by asking";
    EXPECT_FALSE(fs::exists("NEW.SCT"));
}
