// The simulated host's port report is laid out for the port capture's window: 42 columns of
// interior, where a row of 42 shown characters would already wrap (the cursor goes on to the
// next row before the line end arrives). A tab shows as one glyph there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hostscript.h"

namespace {

constexpr size_t PORT_WINDOW_COLUMNS = 42;

std::vector<std::string> dos_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST(HostScript, EveryPortReportRowFitsThePortWindow) {
    for (int sectors : {10, 120, 5000}) {
        SCOPED_TRACE(sectors);
        const auto files = hostscript_expected_files(hostscript_build(sectors), HostStage::none);
        ASSERT_EQ(files[1].first, ".PRT");
        const std::vector<std::string> rows = dos_lines(files[1].second);
        ASSERT_GE(rows.size(), static_cast<size_t>(sectors / 3));
        bool tab_seen = false;
        for (const std::string& row : rows) {
            EXPECT_LT(row.size(), PORT_WINDOW_COLUMNS) << "\"" << row << "\"";
            tab_seen = tab_seen || row.find('\t') != std::string::npos;
        }
        EXPECT_TRUE(tab_seen || sectors < 30) << "rows with a tab are part of the report";
    }
}

}  // namespace
