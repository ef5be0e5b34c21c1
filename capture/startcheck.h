// Checks made before the first byte goes to the host, so that a run that cannot succeed is
// refused while nothing has been sent and no file touched: the base name and the output files.
#pragma once
#include <cstddef>

// 1 when the base name fits the 13-byte name buffers, holds no control byte and names no drive;
// otherwise 0 with a sentence for the user (what is wrong and what fits) in `why`, the name in
// it escaped.
int start_check_base_name(const char* base, char* why, size_t why_size);
// 1 when all four output files can be created where the base name points, or replaced where
// a plain file of that name is; otherwise 0 with the file and the reason in `why` (a symbolic
// link, a FIFO, a device or a directory in the way is refused as such), both escaped as the
// base name is. Creates nothing.
int start_check_output_files(const char* base, char* why, size_t why_size);
