// The virtual PC's colour text memory and cursor. The main line writes here while the display
// thread reads; the cells and the cursor are atomics (relaxed: a redraw only needs each cell
// whole, never a consistent snapshot), and the generation counter tells the display that
// something changed since its last look.
//
// The cells are kept four to a 64-bit word, so that scrolling and clearing, which the console
// does on nearly every line a capture shows, move a quarter as many atomics. A row is 80 cells,
// 20 whole words, so a cell and the one under it have the same place in their words, and a
// window's rows move word by word apart from their ends. The main line is the only writer:
// changing one cell is a load and a store of its word, never a read-modify-write instruction.
#include "pc/video.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

namespace {

constexpr uint16_t VIDEO_POWER_ON_CELL = 0x0720;   // a blank in light grey on black
constexpr int CELLS_PER_WORD = 4;
constexpr int VIDEO_WORDS = VIDEO_CELLS / CELLS_PER_WORD;
static_assert(VIDEO_COLUMNS % CELLS_PER_WORD == 0, "a row is whole words");

constexpr uint64_t video_word_of(uint16_t cell) { return uint64_t{cell} * 0x0001000100010001u; }

struct VideoMemory {
    std::atomic<uint64_t> words[VIDEO_WORDS];
    std::atomic<int> cursor_column{0};
    std::atomic<int> cursor_row{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> beeps{0};

    // Every cell blank at power-on, at compile time: the memory needs no guarded first use,
    // which would cost a check on every cell written.
    template <size_t... I>
    constexpr explicit VideoMemory(std::index_sequence<I...>)
        : words{((void)I, video_word_of(VIDEO_POWER_ON_CELL))...} {}
};

constinit VideoMemory video{std::make_index_sequence<VIDEO_WORDS>{}};

// The main line is the only writer, so the generation needs no read-modify-write either: a
// plain load and a release store (an ordinary move on x86) publish the cells written before it.
void video_changed() {
    video.generation.store(video.generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int video_shift(int index) { return (index % CELLS_PER_WORD) * 16; }

uint16_t video_get(int index) {
    return static_cast<uint16_t>(video.words[index / CELLS_PER_WORD].load(std::memory_order_relaxed) >>
                                 video_shift(index));
}

void video_put(int index, uint16_t cell) {
    std::atomic<uint64_t>& word = video.words[index / CELLS_PER_WORD];
    const int shift = video_shift(index);
    const uint64_t old = word.load(std::memory_order_relaxed);
    word.store((old & ~(uint64_t{0xFFFF} << shift)) | (uint64_t{cell} << shift), std::memory_order_relaxed);
}

bool video_range_ok(int index, int count) {
    return index >= 0 && count > 0 && index <= VIDEO_CELLS - count;
}

// The bits of cells [first, first + count) of a word (first + count at most four).
uint64_t video_mask(int first, int count) {
    const uint64_t cells = count == CELLS_PER_WORD ? ~uint64_t{0} : (uint64_t{1} << (16 * count)) - 1;
    return cells << (16 * first);
}

// Replaces the bits of `mask` in word `index` with those of `value`, in one load and one store.
void video_merge(int index, uint64_t value, uint64_t mask) {
    std::atomic<uint64_t>& word = video.words[index];
    word.store((word.load(std::memory_order_relaxed) & ~mask) | (value & mask), std::memory_order_relaxed);
}

// Copies part of a word to the same place in another: `count` cells from cell `from` on.
void video_move_part(int to, int from, int count) {
    if (count == 0) return;
    const uint64_t source = video.words[from / CELLS_PER_WORD].load(std::memory_order_relaxed);
    video_merge(to / CELLS_PER_WORD, source, video_mask(from % CELLS_PER_WORD, count));
}

// Copies cells [from, from + count) to [to, to + count) first to last when `to` lies before
// `from`, else last to first: either way each cell is read before the copy overwrites it.
void video_move_cells(int to, int from, int count) {
    if (to < from) {
        for (int i = 0; i < count; i++) video_put(to + i, video_get(from + i));
    } else {
        for (int i = count - 1; i >= 0; i--) video_put(to + i, video_get(from + i));
    }
}

int video_clamp(int value, int limit) {
    if (value < 0) return 0;
    if (value >= limit) return limit - 1;
    return value;
}

int video_cursor_index() {
    return video.cursor_row.load(std::memory_order_relaxed) * VIDEO_COLUMNS +
           video.cursor_column.load(std::memory_order_relaxed);
}

}  // namespace

uint16_t pc_video_read(int index) {
    if (index < 0 || index >= VIDEO_CELLS) return 0;
    return video_get(index);
}

void pc_video_write(int index, uint16_t cell) {
    if (index < 0 || index >= VIDEO_CELLS) return;
    video_put(index, cell);
    video_changed();
}

void pc_video_fill(uint16_t cell) {
    for (auto& word : video.words) word.store(video_word_of(cell), std::memory_order_relaxed);
    video_changed();
}

void pc_video_move(int to, int from, int count) {
    if (!video_range_ok(to, count) || !video_range_ok(from, count)) return;
    const int distance = to - from;
    if (distance % CELLS_PER_WORD != 0) {
        video_move_cells(to, from, count);
    } else {
        // The cells before the first whole word of the source, the whole words, the cells after
        // the last, in the order that reads every cell before it is overwritten. A cell keeps
        // its place in the word, so each part is one merge.
        const int head = std::min(count, (CELLS_PER_WORD - from % CELLS_PER_WORD) % CELLS_PER_WORD);
        const int words = (count - head) / CELLS_PER_WORD;
        const int tail = count - head - words * CELLS_PER_WORD;
        const int first_word = (from + head) / CELLS_PER_WORD;
        const int word_distance = distance / CELLS_PER_WORD;
        std::atomic<uint64_t>* w = video.words;
        if (distance < 0) {
            video_move_part(to, from, head);
            for (int i = first_word; i < first_word + words; i++)
                w[i + word_distance].store(w[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
            video_move_part(to + count - tail, from + count - tail, tail);
        } else {
            video_move_part(to + count - tail, from + count - tail, tail);
            for (int i = first_word + words - 1; i >= first_word; i--)
                w[i + word_distance].store(w[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
            video_move_part(to, from, head);
        }
    }
    video_changed();
}

void pc_video_fill_cells(int index, int count, uint16_t cell) {
    if (!video_range_ok(index, count)) return;
    const uint64_t pattern = video_word_of(cell);
    const int end = index + count;
    const int head = std::min(count, (CELLS_PER_WORD - index % CELLS_PER_WORD) % CELLS_PER_WORD);
    if (head > 0) video_merge(index / CELLS_PER_WORD, pattern, video_mask(index % CELLS_PER_WORD, head));
    int i = index + head;
    for (; i + CELLS_PER_WORD <= end; i += CELLS_PER_WORD)
        video.words[i / CELLS_PER_WORD].store(pattern, std::memory_order_relaxed);
    if (i < end) video_merge(i / CELLS_PER_WORD, pattern, video_mask(0, end - i));
    video_changed();
}

uint32_t pc_video_generation(void) {
    return video.generation.load(std::memory_order_acquire);
}

void pc_cursor_set(int column, int row) {
    video.cursor_column.store(video_clamp(column, VIDEO_COLUMNS), std::memory_order_relaxed);
    video.cursor_row.store(video_clamp(row, VIDEO_ROWS), std::memory_order_relaxed);
    video_changed();
}

void pc_cursor_get(int* column, int* row) {
    *column = video.cursor_column.load(std::memory_order_relaxed);
    *row = video.cursor_row.load(std::memory_order_relaxed);
}

uint16_t pc_bios_read_char_attr(void) {
    return video_get(video_cursor_index());
}

void pc_bios_write_char_attr(uint8_t ch, uint8_t attribute, uint16_t count) {
    // The copies run on from the cursor along the rows; they stop at the end of the screen,
    // which never scrolls for them.
    const uint16_t cell = static_cast<uint16_t>(attribute << 8 | ch);
    int index = video_cursor_index();
    for (uint16_t i = 0; i < count && index < VIDEO_CELLS; i++, index++) video_put(index, cell);
    video_changed();
}

void pc_beep(void) {
    video.beeps.store(video.beeps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    video_changed();
}

uint32_t pc_beep_count(void) {
    return video.beeps.load(std::memory_order_relaxed);
}
