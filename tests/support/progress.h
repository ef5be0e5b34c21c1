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
