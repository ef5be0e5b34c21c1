// The four report captures and the naming of their output files.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int NAME_BUFFER_SIZE = 13;

void make_filename(const char* base, char* name, const char* extension);

int sector_filter(uint8_t ch);
int port_filter(uint8_t ch);
int fighter_filter(uint8_t ch);

void capture_sectors(const char* base);
void capture_ports(const char* base);
void capture_fighters(const char* base);
void capture_info(const char* base);

// Where the run is, for the message when it is stopped from outside (signal, lost line):
// the capture running, its file name and its open stream (nullptr outside a capture).
struct CaptureProgress {
    const char* stage;                 // "sector capture", ... or nullptr
    char file_name[NAME_BUFFER_SIZE];
    FILE* file;
    int failed;                        // a capture whose file could not be created: its name
    char failed_name[NAME_BUFFER_SIZE];
};
extern CaptureProgress capture_progress;
