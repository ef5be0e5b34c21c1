// The port set-up screen: over the screen the program found, it asks for the COM port number
// and the IRQ line, shows both, writes "varnox2.cfg" and takes all its windows away again.
#include "config/setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/quit.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

// Window ids as the stack hands them out, given that only the base window is open when the
// screen starts and windows 2 and 4 are closed and opened again on the way.
constexpr int16_t PORT_SETTINGS = 3;
constexpr int16_t EXPLANATION = 2;   // port explanation, then IRQ explanation, then confirmation
constexpr int16_t PORT_PROMPT = 4;
constexpr int16_t IRQ_TABLE = 4;
constexpr int16_t IRQ_PROMPT = 5;

// Each block fills its window's rows exactly and ends without a line end, so nothing scrolls.
const char* const PORT_EXPLANATION[] = {
    "  VARNOX needs to know what\n\r",
    "serial port to access in\n\r",
    "order to run.  This\n\r",
    "information will be saved\n\r",
    "in a configuration file\n\r",
    "and used as a default for\n\r",
    "future use.",
};

const char* const IRQ_EXPLANATION[] = {
    " VARNOX needs to know which\n\r",
    "IRQ the serial port works\n\r",
    "with.  DON'T PANIC.  This\n\r",
    "is provided for machines\n\r",
    "with non-standard serial\n\r",
    "ports.  Just follow the\n\r",
    "table on the right. If you\n\r",
    "have one of these non-\n\r",
    "standard machines then\n\r",
    "you should use some other\n\r",
    "value.",
};

const char* const IRQ_TABLE_TEXT[] = {
    " COM Port     IRQ for PC / XT    IRQ for AT's\n\r",
    "   1                3                  4\n\r",
    "   2                4                  3\n\r",
    "   3                3                  4\n\r",
    "   4                4                  3",
};

const char PORT_PROMPT_TEXT[] = "    COM PORT ( integer ) > ";
const char IRQ_PROMPT_TEXT[] = " Enter The IRQ number ( integer ) > ";

// Reads a number at the prompt of the active (prompt) window until the user gives one that
// `usable` accepts. A key that cannot begin a number, or a value the driver cannot work with,
// is not taken: the bell sounds, the prompt row is written afresh and the question is asked
// again, so a slip can always be corrected. The key that ended an accepted number stays
// given back for the next keyboard read, as con_scan leaves it.
int16_t setup_ask(const char* prompt, int (*usable)(int16_t)) {
    for (;;) {
        int16_t value = 0;
        if (con_scan("%d", &value) == 1 && usable(value)) return value;
        con_getkey();   // the key con_scan gave back belongs to the refused answer
        con_putc(7);
        con_clear();
        con_print(prompt);
    }
}

// Writes both settings, port first; 0 with errno set when the file cannot be created or
// written (a write-protected directory, a full disk: the close is where that shows).
int setup_write_file(int16_t port, int16_t irq) {
    FILE* file = dos_fopen(CONFIG_FILE_NAME, "wb");
    if (!file) return 0;
    uint8_t bytes[CONFIG_FILE_SIZE];
    config_put16(bytes, port);
    config_put16(bytes + 2, irq);
    bool written = fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
    int error = errno;
    if (fclose(file) != 0) return 0;
    if (!written) {
        errno = error;
        return 0;
    }
    return 1;
}

// Without the file the screen would only come back: say so where the confirmation goes,
// let the user read it, clear the screen and end the run.
[[noreturn]] void setup_write_failed(int error) {
    win_open(20, 15, 50, 18, 15, 4);
    con_print(" Cannot Write varnox2.cfg\n\r");
    con_print(" Press Any Key To Stop");
    con_getkey();   // the key that ended the IRQ, given back by con_scan
    con_getkey();
    win_close_all();
    setup_progress.stage = nullptr;
    varnox_fail(EXIT_CANNOT_START, "cannot write %s: %s; run Varnox where it can create that file",
                CONFIG_FILE_NAME, std::strerror(error));
}

}  // namespace

SetupProgress setup_progress = {nullptr, 0};

void port_setup_screen(void) {
    if (!pc_keyboard_present())
        varnox_fail(EXIT_CANNOT_START,
                    "%s is missing (or shorter than %d bytes) and there is no terminal to ask for the COM port "
                    "and IRQ: run Varnox once in a terminal, or write the file yourself (port, then IRQ, two "
                    "bytes each, low byte first), e.g. printf '\\001\\000\\004\\000' > %s for COM1 on IRQ 4",
                    CONFIG_FILE_NAME, CONFIG_FILE_SIZE, CONFIG_FILE_NAME);

    setup_progress.stage = "port set-up screen";
    setup_progress.file_written = 0;
    // The port: title bar (1), explanation (2), port settings (3), prompt (4).
    win_open(1, 1, 80, 3, 14, 0);
    con_goto(25, 1);
    con_print("Varnox Port Set Up Routine");
    win_open(1, 4, 30, 12, 15, 7);
    for (const char* text : PORT_EXPLANATION) con_print(text);
    win_open(31, 5, 80, 7, 15, 4);
    win_title(PORT_SETTINGS, " Port Settings ");
    con_print("     Serial Port :            IRQ :");
    win_open(1, 23, 80, 25, 1, 15);
    win_title(PORT_PROMPT, " Enter the COM Port Number To Be Used ");
    con_print(PORT_PROMPT_TEXT);
    int16_t port = setup_ask(PORT_PROMPT_TEXT, config_port_usable);

    // Back to the port settings window, which shows the answer after "Serial Port :".
    win_close(PORT_PROMPT);
    win_close(EXPLANATION);
    con_goto(20, 1);
    con_print("%d", static_cast<int>(port));

    // The IRQ: explanation (2), table (4), prompt (5).
    win_open(1, 4, 30, 16, 15, 7);
    for (const char* text : IRQ_EXPLANATION) con_print(text);
    win_open(31, 9, 80, 15, 14, 0);
    win_title(IRQ_TABLE, " Standard Serial Port IRQ's ");
    for (const char* text : IRQ_TABLE_TEXT) con_print(text);
    win_open(1, 23, 80, 25, 1, 15);
    win_title(IRQ_PROMPT, " Enter The IRQ For The Serial Port ");
    con_print(IRQ_PROMPT_TEXT);
    int16_t irq = setup_ask(IRQ_PROMPT_TEXT, config_irq_usable);

    win_close(IRQ_PROMPT);
    win_close(EXPLANATION);
    win_close(IRQ_TABLE);
    con_goto(37, 1);
    con_print("%d", static_cast<int>(irq));

    if (!setup_write_file(port, irq)) setup_write_failed(errno);
    setup_progress.file_written = 1;

    win_open(20, 15, 50, 18, 0, 7);
    con_print("         Port Set\n\r");
    con_print(" Press Any Key To Continue");
    // The first read gets at once the key that ended the IRQ; the second waits for the user.
    con_getkey();
    con_getkey();
    win_close_all();
    setup_progress.stage = nullptr;
}
