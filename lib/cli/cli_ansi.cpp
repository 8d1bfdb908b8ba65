#include "cli_ansi.h"

#include <vemi/core/check.h>

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

namespace {

CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return CliAnsiParserResult{true, CliKeyCombo{modifiers, key}};
}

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

}  // namespace

extern "C" {

CliAnsiParser* cli_ansi_parser_alloc(void) {
    auto* parser = static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser)));
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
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
            if (byte == CliKeyEsc) return more(parser, CliAnsiParserStateEscape);
            return done(parser, CliModKeyNo, CliKey(byte));
        case CliAnsiParserStateEscape:
            if (byte == '[') return more(parser, CliAnsiParserStateEscapeBrace);
            if (byte == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
            return done(parser, CliModKeyAlt, CliKey(byte));
        case CliAnsiParserStateEscapeBrace:
            if (byte == '1') return more(parser, CliAnsiParserStateEscapeBraceOne);
            return done(parser, CliModKeyNo, key_of_letter(c));
        case CliAnsiParserStateEscapeBraceOne:
            if (byte == ';') return more(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
            return done(parser, CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            // "3" Alt, "5" Ctrl, "9" Meta: the digit with its lowest bit cleared.
            parser->modifiers = CliModKey((byte >= '0' && byte <= '9' ? byte - '0' : 0) & ~1);
            return more(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            return done(parser, parser->modifiers, key_of_letter(c));
    }
    vemi_crash("ANSI parser in an unknown state");
}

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
