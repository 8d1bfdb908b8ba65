/*
 * A byte-at-a-time state machine turning terminal input into key combos. Each cli_ansi_parser_feed
 * call moves the parser through the Escape, bracket, number and modifier states, keeping a pending
 * key number and modifier between calls. A call returns done once it completes a key, and done
 * resets all of that state. cli_ansi_parser_feed_timeout is the only way a lone ESC becomes the
 * Esc key, and the caller uses cli_ansi_parser_get_state to see whether a sequence is still open.
 */
#include "cli_ansi.h"

#include <vemi/core/check.h>

// State between bytes: all three fields go back to their initial values whenever a key completes.
struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
    unsigned number;  // the key number of a "\033[<number>~" sequence read so far
};

namespace {

// Ends a sequence and returns the combo. The modifiers argument is passed by value, so a caller
// may pass parser->modifiers even though this resets it before returning.
CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    parser->number = 0;
    return CliAnsiParserResult{true, CliKeyCombo{modifiers, key}};
}

// A result that is not done; its combo is a placeholder that callers ignore.
CliAnsiParserResult more(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    return CliAnsiParserResult{false, CliKeyCombo{CliModKeyNo, CliKeyUnrecognized}};
}

// The key a final letter names: "\033[A" and "\033[1;5A" both end in A for Up.
CliKey key_of_letter(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

// The key a "\033[<number>~" sequence names; the numbers this shell has no use for (Insert,
// Page Up and Down, the function keys) are unrecognised.
CliKey key_of_number(unsigned number) {
    switch (number) {
        case 1:
        case 7:
            return CliKeyHome;
        case 3:
            return CliKeyDelete;
        case 4:
        case 8:
            return CliKeyEnd;
        default:
            return CliKeyUnrecognized;
    }
}

bool is_digit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

// One more digit of a key number; numbers stay small whatever a terminal sends.
CliAnsiParserResult add_digit(CliAnsiParser* parser, unsigned char byte) {
    // Digits stop counting at 100, so the unsigned value cannot overflow. For "\033[1234~" the
    // number goes 1, 12, 123, and stays 123, which names no key.
    if (parser->number < 100) parser->number = parser->number * 10 + unsigned(byte - '0');
    return more(parser, CliAnsiParserStateEscapeBraceNumber);
}

}  // namespace

extern "C" {

// The parser starts in the Initial state with no modifiers and no number.
CliAnsiParser* cli_ansi_parser_alloc(void) {
    auto* parser = static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser)));
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    parser->number = 0;
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    vemi_check(parser);
    free(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    vemi_check(parser);
    auto byte = static_cast<unsigned char>(c);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            // Outside a sequence, every byte but ESC is a key of its own value with no modifier.
            if (byte == CliKeyEsc) return more(parser, CliAnsiParserStateEscape);
            return done(parser, CliModKeyNo, CliKey(byte));
        case CliAnsiParserStateEscape:
            if (byte == '[') return more(parser, CliAnsiParserStateEscapeBrace);
            // A second ESC completes Esc and returns to Initial instead of opening another
            // sequence; any other byte is that key with Alt.
            if (byte == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
            return done(parser, CliModKeyAlt, CliKey(byte));
        case CliAnsiParserStateEscapeBrace:
            // '1' gets a state of its own because it leads both "\033[1~" (Home) and the modifier
            // form "\033[1;5A". Setting number here lets '~' end either path.
            if (byte == '1') {
                parser->number = 1;
                return more(parser, CliAnsiParserStateEscapeBraceOne);
            }
            if (is_digit(byte)) return add_digit(parser, byte);
            // Any non-digit after "\033[" ends the sequence: a known letter gives its key,
            // anything else is unrecognised.
            return done(parser, CliModKeyNo, key_of_letter(c));
        case CliAnsiParserStateEscapeBraceOne:
        case CliAnsiParserStateEscapeBraceNumber:
            // A ';' after any key number also takes a modifier, so "\033[3;5~" is Ctrl+Delete.
            if (byte == ';') return more(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
            if (byte == '~') return done(parser, CliModKeyNo, key_of_number(parser->number));
            if (is_digit(byte)) return add_digit(parser, byte);
            // Any other byte ends the sequence unrecognised and is consumed, so it never reaches
            // the line.
            return done(parser, CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            // "3" Alt, "5" Ctrl, "9" Meta: the digit with its lowest bit cleared.
            parser->modifiers = CliModKey((byte >= '0' && byte <= '9' ? byte - '0' : 0) & ~1);
            // Only one modifier digit is read; the next byte must be the final '~' or letter. In
            // "\033[1;10A" the '1' gives no modifier and '0' is no known final, so the key is
            // unrecognised.
            return more(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            // '~' names a numbered key, and anything else is taken as the final letter.
            if (byte == '~') return done(parser, parser->modifiers, key_of_number(parser->number));
            return done(parser, parser->modifiers, key_of_letter(c));
    }
    // Only reached when state holds a value outside the enum.
    vemi_crash("ANSI parser in an unknown state");
}

// Only a pending lone ESC yields a key here; a longer unfinished sequence is discarded and the
// parser returns to Initial.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vemi_check(parser);
    if (parser->state == CliAnsiParserStateEscape) return done(parser, CliModKeyNo, CliKeyEsc);
    // Any other unfinished sequence is dropped.
    return more(parser, CliAnsiParserStateInitial);
}

CliAnsiParserState cli_ansi_parser_get_state(const CliAnsiParser* parser) {
    vemi_check(parser);
    return parser->state;
}

}  // extern "C"
