// The virtual PC's colour text memory and cursor. The main line writes here while the display
// thread reads; the cells and the cursor are atomics (relaxed: a redraw only needs each cell
// whole, never a consistent snapshot), and the generation counter tells the display that
// something changed since its last look.
//
// The cells are kept four to a 64-bit word, so that scrolling and clearing, which the console
// does on nearly every line a capture shows, move a quarter as many atomics. A row is 80 cells,
// 20 whole words, so a cell and the one under it have the same place in their words, and a
// window's rows move word by word, with a merge at each end the window covers only in part.
// The main line is the only writer: changing one cell is a load and a store of its word, never
// a read-modify-write instruction.
#include "pc/videomem.h"

#include <algorithm>

namespace {

constexpr int CELLS_PER_WORD = VIDEO_CELLS_PER_WORD;
static_assert(VIDEO_COLUMNS % CELLS_PER_WORD == 0, "a row is whole words");

constexpr uint64_t video_word_of(uint16_t cell) { return uint64_t{cell} * 0x0001000100010001u; }

// The main line is the only writer, so the generation needs no read-modify-write either: a
// plain load and a release store (an ordinary move on x86) publish the cells written before it.
void video_changed(VideoMemory& video) {
    video.generation.store(video.generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (video.watch_armed.load(std::memory_order_relaxed) && video.watch_armed.exchange(false)) {
        if (void (*wake)(void) = video.watcher.load(std::memory_order_relaxed)) wake();
    }
}

int video_shift(int index) { return (index % CELLS_PER_WORD) * 16; }

uint16_t video_get(const VideoMemory& mem, int index) {
    return static_cast<uint16_t>(mem.words[index / CELLS_PER_WORD].load(std::memory_order_relaxed) >>
                                 video_shift(index));
}

void video_put(VideoMemory& mem, int index, uint16_t cell) {
    std::atomic<uint64_t>& word = mem.words[index / CELLS_PER_WORD];
    const int shift = video_shift(index);
    const uint64_t old = word.load(std::memory_order_relaxed);
    word.store((old & ~(uint64_t{0xFFFF} << shift)) | (uint64_t{cell} << shift), std::memory_order_relaxed);
}

// The bits of cells [first, last] of a word (0 <= first <= last <= 3).
uint64_t video_mask(int first, int last) {
    const uint64_t through_last = last == CELLS_PER_WORD - 1 ? ~uint64_t{0} : (uint64_t{1} << (16 * (last + 1))) - 1;
    return through_last & ~((uint64_t{1} << (16 * first)) - 1);
}

// Columns [left, right] of a row as words: the words between `whole_first` and `whole_end` are
// whole; a word at either end that the columns cover only in part is merged with its mask
// (`head` before the whole words, `tail` after them, -1 when there is none). A window of one
// part-covered word has only a head.
struct VideoSpan {
    int whole_first, whole_end;   // of row 0; a row is VIDEO_COLUMNS / CELLS_PER_WORD words on
    int head, tail;
    uint64_t head_mask, tail_mask;
};

VideoSpan video_span(int left, int right) {
    const int first = left / CELLS_PER_WORD, last = right / CELLS_PER_WORD;
    const uint64_t first_mask = video_mask(left % CELLS_PER_WORD, CELLS_PER_WORD - 1);
    const uint64_t last_mask = video_mask(0, right % CELLS_PER_WORD);
    constexpr uint64_t WHOLE = ~uint64_t{0};
    if (first == last) {
        const uint64_t mask = first_mask & last_mask;
        if (mask == WHOLE) return {first, first + 1, -1, -1, 0, 0};
        return {first, first, first, -1, mask, 0};
    }
    VideoSpan span{first, last + 1, -1, -1, 0, 0};
    if (first_mask != WHOLE) {
        span.head = first;
        span.head_mask = first_mask;
        span.whole_first = first + 1;
    }
    if (last_mask != WHOLE) {
        span.tail = last;
        span.tail_mask = last_mask;
        span.whole_end = last;
    }
    return span;
}

constexpr int WORDS_PER_ROW = VIDEO_COLUMNS / CELLS_PER_WORD;

// A scroll moves every row of its window, so the whole words go four at a time.
void video_copy_words(std::atomic<uint64_t>* to, const std::atomic<uint64_t>* from, int count) {
    for (; count >= 4; count -= 4, to += 4, from += 4) {
        const uint64_t a = from[0].load(std::memory_order_relaxed);
        const uint64_t b = from[1].load(std::memory_order_relaxed);
        const uint64_t c = from[2].load(std::memory_order_relaxed);
        const uint64_t d = from[3].load(std::memory_order_relaxed);
        to[0].store(a, std::memory_order_relaxed);
        to[1].store(b, std::memory_order_relaxed);
        to[2].store(c, std::memory_order_relaxed);
        to[3].store(d, std::memory_order_relaxed);
    }
    for (; count > 0; count--, to++, from++) to->store(from->load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Replaces the bits of `mask` in `word` with those of `value`, in one load and one store.
void video_merge_word(std::atomic<uint64_t>& word, uint64_t value, uint64_t mask) {
    word.store((word.load(std::memory_order_relaxed) & ~mask) | (value & mask), std::memory_order_relaxed);
}

// The span's columns of row `from` copied to row `to`, both given by their first word.
void video_copy_row(const VideoSpan& span, std::atomic<uint64_t>* to, const std::atomic<uint64_t>* from) {
    if (span.head >= 0) video_merge_word(to[span.head], from[span.head].load(std::memory_order_relaxed), span.head_mask);
    video_copy_words(to + span.whole_first, from + span.whole_first, span.whole_end - span.whole_first);
    if (span.tail >= 0) video_merge_word(to[span.tail], from[span.tail].load(std::memory_order_relaxed), span.tail_mask);
}

void video_fill_row(const VideoSpan& span, std::atomic<uint64_t>* row, uint64_t pattern) {
    if (span.head >= 0) video_merge_word(row[span.head], pattern, span.head_mask);
    for (int i = span.whole_first; i < span.whole_end; i++) row[i].store(pattern, std::memory_order_relaxed);
    if (span.tail >= 0) video_merge_word(row[span.tail], pattern, span.tail_mask);
}

int video_clamp(int value, int limit) {
    if (value < 0) return 0;
    if (value >= limit) return limit - 1;
    return value;
}

int video_cursor_index(const VideoMemory& video) {
    return video.cursor_row.load(std::memory_order_relaxed) * VIDEO_COLUMNS +
           video.cursor_column.load(std::memory_order_relaxed);
}

}  // namespace

uint16_t video_read(const VideoMemory* video, int index) {
    if (index < 0 || index >= VIDEO_CELLS) return 0;
    return video_get(*video, index);
}

void video_write(VideoMemory* video, int index, uint16_t cell) {
    if (index < 0 || index >= VIDEO_CELLS) return;
    video_put(*video, index, cell);
    video_changed(*video);
}

// A run of cells, as the console writes a row of text: a word the run covers whole is stored
// without a load, and the display is told once, after the last cell, as the generation's
// release store publishes them all together.
void video_write_cells(VideoMemory* video, int index, const uint16_t* cells, int count) {
    if (cells == nullptr || count <= 0) return;
    int64_t first = index;
    const int64_t end = std::min<int64_t>(first + count, VIDEO_CELLS);
    if (first < 0) {
        cells += -first;
        first = 0;
    }
    if (first >= end) return;
    int i = static_cast<int>(first);
    const int stop = static_cast<int>(end);
    // The cells before the first whole word, and after the last, go into their words one by
    // one; each whole word is made of its four cells and stored without a load.
    for (; i < stop && i % CELLS_PER_WORD != 0; i++) video_put(*video, i, *cells++);
    for (; stop - i >= CELLS_PER_WORD; i += CELLS_PER_WORD, cells += CELLS_PER_WORD) {
        const uint64_t value = uint64_t{cells[0]} | uint64_t{cells[1]} << 16 | uint64_t{cells[2]} << 32 |
                               uint64_t{cells[3]} << 48;
        video->words[i / CELLS_PER_WORD].store(value, std::memory_order_relaxed);
    }
    for (; i < stop; i++) video_put(*video, i, *cells++);
    video_changed(*video);
}

void video_fill(VideoMemory* video, uint16_t cell) {
    for (auto& word : video->words) word.store(video_word_of(cell), std::memory_order_relaxed);
    video_changed(*video);
}

void video_set_watcher(VideoMemory* video, void (*wake)(void)) { video->watcher.store(wake); }

void video_arm_watch(VideoMemory* video) { video->watch_armed.store(true); }

uint32_t video_generation(const VideoMemory* video) { return video->generation.load(std::memory_order_acquire); }

void video_cursor_set(VideoMemory* video, int column, int row) {
    video->cursor_column.store(video_clamp(column, VIDEO_COLUMNS), std::memory_order_relaxed);
    video->cursor_row.store(video_clamp(row, VIDEO_ROWS), std::memory_order_relaxed);
    video_changed(*video);
}

void video_cursor_get(const VideoMemory* video, int* column, int* row) {
    *column = video->cursor_column.load(std::memory_order_relaxed);
    *row = video->cursor_row.load(std::memory_order_relaxed);
}

uint16_t video_read_char_attr(const VideoMemory* video) { return video_get(*video, video_cursor_index(*video)); }

void video_write_char_attr(VideoMemory* video, uint8_t ch, uint8_t attribute, uint16_t count) {
    // The copies run on from the cursor along the rows; they stop at the end of the screen,
    // which never scrolls for them.
    const uint16_t cell = static_cast<uint16_t>(attribute << 8 | ch);
    int index = video_cursor_index(*video);
    for (uint16_t i = 0; i < count && index < VIDEO_CELLS; i++, index++) video_put(*video, index, cell);
    video_changed(*video);
}

void video_scroll_up(VideoMemory* video, uint8_t lines, uint8_t attribute, int left, int top, int right, int bottom) {
    if (left < 0 || left > right || right >= VIDEO_COLUMNS || top < 0 || top > bottom || bottom >= VIDEO_ROWS) return;
    const int height = bottom - top + 1;
    const int shift = lines == 0 || lines > height ? height : lines;
    const VideoSpan span = video_span(left, right);
    std::atomic<uint64_t>* row = video->words + top * WORDS_PER_ROW;
    for (int n = height - shift; n > 0; n--, row += WORDS_PER_ROW) video_copy_row(span, row, row + shift * WORDS_PER_ROW);
    const uint64_t blank = video_word_of(static_cast<uint16_t>(attribute << 8 | ' '));
    for (int n = shift; n > 0; n--, row += WORDS_PER_ROW) video_fill_row(span, row, blank);
    video_changed(*video);
}

void video_beep(VideoMemory* video) {
    video->beeps.store(video->beeps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    video_changed(*video);
}

uint32_t video_beep_count(const VideoMemory* video) { return video->beeps.load(std::memory_order_relaxed); }
