// DOS file naming on Linux: opens files by DOS names ('\' or '/' separate directories,
// existing components matched case-insensitively) in DOS text or binary mode.
#pragma once
#include <cstdio>
#include <string>

// Maps a DOS name to a host path. Returns 0 (and a reason) for a name with a drive prefix
// or one that cannot be mapped; 1 with the path otherwise. The final component keeps its
// spelling unless a file of that name (in any case) already exists.
int dos_map_name(const char* dos_name, std::string* host_path, std::string* reason);

// fopen with DOS modes: "r", "w", "rb", "wb" (and "a"). In text mode every LF written is
// stored as CR LF and CR LF read back as LF; binary mode stores bytes unchanged.
// "w" replaces an existing file. nullptr (errno set) when it cannot be opened.
FILE* dos_fopen(const char* dos_name, const char* mode);
