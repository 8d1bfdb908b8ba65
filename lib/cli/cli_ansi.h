/*
 * Keys and the ANSI key parser: turns the bytes a terminal sends into key combos (a key with its
 * modifiers). Plain bytes are their own keys; ESC starts a sequence for the arrows, Home, End and
 * their Alt, Ctrl and Meta forms, in the letter form ("\033[H") and in the numbered form most
 * terminals send for Home, End and Delete ("\033[1~", "\033[4~", "\033[3~"). A numbered key
 * this shell has no use for (Insert, Page Up, F5...) is read whole and reported unrecognised,
 * so none of its bytes reach the line. A lone ESC is the Esc key once no further byte follows
 * within the shell's parsing time-out.
 */
#pragma once

#include <vemi/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Colours and resets the shell and commands print. */
#define ANSI_RESET "\033[0m"
#define ANSI_FG_RED "\033[31m"
#define ANSI_FG_GREEN "\033[32m"
#define ANSI_FG_BR_CYAN "\033[96m"
#define ANSI_INVERT "\033[7m"

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
    CliKeyDelete = 135, /* the key that deletes the character under the cursor */
} CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
    CliAnsiParserStateEscapeBraceNumber = 6, /* "\033[" and a key number: "~" or ";" follows */
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
/* Feeds one byte; the result is done when it completed a key. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
/* No byte came within the time-out: completes a lone ESC as the Esc key. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
CliAnsiParserState cli_ansi_parser_get_state(const CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif
