// Video memory as a record: the cells, the cursor and the counters of one machine's colour text
// screen, with the functions over it (pc/video.h gives the program the current machine's).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include "pc/video.h"

// Shared with the display thread: the main line writes, the display reads, so every field is
// an atomic (the cells four to a word). The main line is the only writer.
constexpr int VIDEO_CELLS_PER_WORD = 4;
constexpr int VIDEO_WORDS = VIDEO_CELLS / VIDEO_CELLS_PER_WORD;
struct VideoMemory {
    std::atomic<uint64_t> words[VIDEO_WORDS];
    std::atomic<int> cursor_column{0};
    std::atomic<int> cursor_row{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> beeps{0};
    std::atomic<bool> watch_armed{false};          // the next change wakes the monitor
    std::atomic<void (*)(void)> watcher{nullptr};  // the monitor's wake-up

    // Every cell blank at power-on.
    constexpr VideoMemory() : VideoMemory(std::make_index_sequence<VIDEO_WORDS>{}) {}

private:
    static constexpr uint64_t blank_word() { return uint64_t{VIDEO_POWER_ON_CELL} * 0x0001000100010001u; }
    template <size_t... I>
    constexpr explicit VideoMemory(std::index_sequence<I...>) : words{((void)I, blank_word())...} {}
};

// As the pc_ functions of pc/video.h, on `video`.
uint16_t video_read(const VideoMemory* video, int index);
void video_write(VideoMemory* video, int index, uint16_t cell);
void video_write_cells(VideoMemory* video, int index, const uint16_t* cells, int count);
void video_fill(VideoMemory* video, uint16_t cell);
uint32_t video_generation(const VideoMemory* video);
void video_set_watcher(VideoMemory* video, void (*wake)(void));
void video_arm_watch(VideoMemory* video);
void video_cursor_set(VideoMemory* video, int column, int row);
void video_cursor_get(const VideoMemory* video, int* column, int* row);
uint16_t video_read_char_attr(const VideoMemory* video);
void video_write_char_attr(VideoMemory* video, uint8_t ch, uint8_t attribute, uint16_t count);
void video_scroll_up(VideoMemory* video, uint8_t lines, uint8_t attribute, int left, int top, int right, int bottom);
void video_beep(VideoMemory* video);
uint32_t video_beep_count(const VideoMemory* video);
