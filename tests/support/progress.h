// The lines an unattended run prints on standard error as each capture ends, taken apart
// from its other messages so that a test can check both.
#pragma once
#include <string>
#include <vector>

struct E2eCaptureEnd {
    std::string name;      // the file as the line names it: "DATA.SCT", "FS/DATA.SCT"
    std::string outcome;   // "written", "not written in full" or "not created"
    long bytes = -1;       // what the file holds (-1 for a file not created)
    double seconds = -1;   // how long the capture took
};

struct E2eStandardError {
    std::vector<E2eCaptureEnd> captures;   // in the order they were printed
    std::string rest;                      // every other line, as printed
};

// Splits a run's standard error into its capture-end lines and the rest.
E2eStandardError e2e_split_capture_ends(const std::string& err);
// How the capture-end lines differ from `count` captures of `base` written whole into `dir`
// (each line names its file, says "written" and gives the size the file has there), in the
// order of the captures; "" when they do not.
std::string e2e_written_ends_differ(const E2eStandardError& err, const std::string& dir, const std::string& base,
                                    size_t count);
