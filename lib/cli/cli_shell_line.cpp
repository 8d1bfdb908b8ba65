/*
 * Keeps the shell's editable command line and a short history of past commands, turns key combos
 * into edits, and echoes each change to the terminal with ANSI sequences. Key actions reach a
 * CliShellLine through the void* context of the records in cli_shell_line_key_combo_set; its
 * fallback, on_other, inserts printable characters. Every edit goes through
 * ensure_not_overwriting_history first, so history[0] is the only string changed in place, and
 * enter then rotates it into slot 1. Cursor moves use absolute columns from cli_shell_line_column,
 * which adds the width of the prompt returned by cli_shell_get_prompt to the offset in the line.
 */
#include "cli_shell_line.h"

#include <vemi/core/check.h>

// history holds history_entries live strings, and later slots are not read. Every action keeps
// history_position below history_entries and line_position at or below the selected string's size.
struct CliShellLine {
    size_t history_position;  // 0: the editing line
    size_t line_position;     // cursor offset in the selected line
    VemiString* history[CLI_SHELL_HISTORY_LENGTH];
    size_t history_entries;  // 1 .. CLI_SHELL_HISTORY_LENGTH
    CliShell* shell;
    // Set by Ctrl-D or through cli_shell_line_set_about_to_exit. When it is set, enter prints no
    // new prompt after the command runs.
    bool about_to_exit;
};

namespace {

enum class CharClass { Word, Space, Other };

// Splits text into runs for word-wise moves: ASCII letters, digits and underscore form words, the
// space is its own class, and everything else (punctuation, tabs, bytes above 127) is a third
// class, so "a.b" is three runs.
CharClass class_of(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
        return CharClass::Word;
    if (c == ' ') return CharClass::Space;
    return CharClass::Other;
}

CliShellLine* line_of(void* context) {
    return static_cast<CliShellLine*>(context);
}

VemiString* selected(CliShellLine* line) {
    return line->history[line->history_position];
}

// Any change to a past command is made to a copy of it in the editing line.
void ensure_not_overwriting_history(CliShellLine* line) {
    // Runs only when a past command is selected. The copy overwrites whatever was being typed in
    // entry 0, and the cursor offset still fits because the copy has the same text.
    if (line->history_position == 0) return;
    vemi_string_set(line->history[0], selected(line));
    line->history_position = 0;
}

void move_to_column(CliShellLine* line) {
    // CHA (ESC [ n G) takes an absolute 1-based column, so the cursor's current position is not
    // needed.
    printf("\033[%zuG", cli_shell_line_column(line, line->line_position));
}

// Moves the cursor left by count columns; no sequence at all for none, since terminals read
// a count of 0 as 1.
void cursor_left(size_t count) {
    if (count > 0) printf("\033[%zuD", count);
}

// Prints the line from the cursor on, clears what was beyond, and returns the cursor.
void redraw_tail(CliShellLine* line) {
    // The cursor already sits at line_position, so printing the tail moves it right by
    // strlen(tail) and stepping back by that count restores it. Clear-to-end removes characters
    // left over when the line got shorter.
    const char* tail = vemi_string_get_cstr(selected(line)) + line->line_position;
    printf("%s\033[0K", tail);
    cursor_left(strlen(tail));
}

// Removes count characters before the cursor.
void erase_before_cursor(CliShellLine* line, size_t count) {
    // Splits the text at the cursor. For "abcd" with the cursor at 3 and count 2, the tail is "d",
    // the text is cut to "a" and becomes "ad", and the cursor ends at 1. Both callers pass a count
    // no larger than line_position, so end - count cannot wrap.
    ensure_not_overwriting_history(line);
    VemiString* text = line->history[0];
    size_t end = line->line_position;
    VemiString* tail = vemi_string_alloc_set_str(vemi_string_get_cstr(text) + end);
    vemi_string_left(text, end - count);
    vemi_string_cat(text, tail);
    vemi_string_free(tail);
    line->line_position -= count;
    // The terminal cursor steps back first, so the redrawn tail overwrites the erased characters.
    cursor_left(count);
    redraw_tail(line);
}

// Past commands and the editing line redrawn whole, with the cursor at the end.
void show_selected(CliShellLine* line) {
    // Puts the cursor at the end of the newly selected line. Column 1 lets the prompt be reprinted
    // over the old one, and clear-to-end removes the rest of a longer previous line.
    line->line_position = vemi_string_size(selected(line));
    VemiString* prompt = vemi_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    printf("\033[1G%s%s\033[0K", vemi_string_get_cstr(prompt),
           vemi_string_get_cstr(selected(line)));
    vemi_string_free(prompt);
}

void insert(CliShellLine* line, char c) {
    // The limit is checked on the selected line, which may be a past command. When that line is
    // full, the bell rings and nothing changes.
    if (vemi_string_size(selected(line)) >= CLI_SHELL_LINE_MAX) {
        printf("\a");
        return;
    }
    ensure_not_overwriting_history(line);
    VemiString* text = line->history[0];
    // Appending only needs the character echoed. Inserting mid-line rebuilds the string around the
    // cursor and echoes in insert mode (ESC [4h ... ESC [4l), so the terminal itself shifts the
    // rest of the row right.
    if (line->line_position == vemi_string_size(text)) {
        vemi_string_push_back(text, c);
        printf("%c", c);
    } else {
        VemiString* tail =
            vemi_string_alloc_set_str(vemi_string_get_cstr(text) + line->line_position);
        vemi_string_left(text, line->line_position);
        vemi_string_push_back(text, c);
        vemi_string_cat(text, tail);
        vemi_string_free(tail);
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
}

void enter(CliShellLine* line) {
    // Works on a trimmed copy, so the history stores commands without surrounding blanks and "ls "
    // matches a stored "ls".
    VemiString* command = vemi_string_alloc_set(selected(line));
    vemi_string_trim(command, nullptr);
    if (vemi_string_empty(command)) {
        // Nothing to run: a fresh line (a line of blanks is not kept either).
        vemi_string_reset(line->history[0]);
        line->history_position = 0;
        line->line_position = 0;
        vemi_string_free(command);
        cli_shell_line_print_prompt(line);
        return;
    }

    // Running a stored command again moves it to the front instead of storing it twice.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; i++) {
            if (vemi_string_equal(line->history[i], command)) {
                line->history_position = i;
                break;
            }
        }
    }
    // Removing the selected entry closes the gap. With entries [edit, a, b, c] and b selected (2),
    // c moves to slot 2 and the count drops to 3.
    if (line->history_position > 0) {
        vemi_string_free(line->history[line->history_position]);
        for (size_t i = line->history_position; i + 1 < line->history_entries; i++)
            line->history[i] = line->history[i + 1];
        line->history_entries--;
    }
    // Slot 0 is the editing line, so a full array holds CLI_SHELL_HISTORY_LENGTH - 1 past
    // commands; the oldest is dropped to make room.
    if (line->history_entries == CLI_SHELL_HISTORY_LENGTH) {
        vemi_string_free(line->history[CLI_SHELL_HISTORY_LENGTH - 1]);
        line->history_entries--;
    }
    // The editing line becomes the most recent command; a fresh one takes its place.
    vemi_string_free(line->history[0]);
    for (size_t i = line->history_entries; i > 1; i--) line->history[i] = line->history[i - 1];
    line->history[1] = command;
    line->history[0] = vemi_string_alloc();
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;

    printf("\r\n");
    // command stays valid during the call because the history owns it. about_to_exit is read only
    // afterwards, so a command that sets it suppresses the prompt.
    cli_shell_execute_command(line->shell, vemi_string_get_cstr(command));
    if (!line->about_to_exit) cli_shell_line_print_prompt(line);
}

// ---- key actions ----

bool on_etx(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Ctrl-C drops the typed text and any history selection and starts a fresh prompt without
    // running anything.
    vemi_string_reset(line->history[0]);
    line->history_position = 0;
    line->line_position = 0;
    printf("^C");
    cli_shell_line_print_prompt(line);
    return true;
}

bool on_eot(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Set before exit runs, so anything that calls cli_shell_line_is_about_to_exit during that
    // command sees true.
    line->about_to_exit = true;
    printf("^D");
    cli_shell_execute_command(line->shell, "exit");
    return true;
}

bool on_cr(CliKeyCombo, void* context) {
    enter(line_of(context));
    return true;
}

bool on_up(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Moves to older commands and stops at the oldest. With no past commands (entries 1), Up does
    // nothing.
    if (line->history_position + 1 < line->history_entries) {
        line->history_position++;
        show_selected(line);
    }
    return true;
}

bool on_down(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Moves toward the editing line and does nothing at entry 0. The text being typed stays in
    // entry 0 while past commands are shown.
    if (line->history_position > 0) {
        line->history_position--;
        show_selected(line);
    }
    return true;
}

bool on_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

bool on_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position < vemi_string_size(selected(line))) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

bool on_home(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Home and End jump with an absolute column instead of relative moves.
    line->line_position = 0;
    move_to_column(line);
    return true;
}

bool on_end(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    line->line_position = vemi_string_size(selected(line));
    move_to_column(line);
    return true;
}

bool on_backspace(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    // Backspace at the start has nothing to erase, so the bell rings.
    if (line->line_position == 0)
        printf("\a");
    else
        erase_before_cursor(line, 1);
    return true;
}

bool on_delete(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    if (line->line_position == vemi_string_size(selected(line))) {
        printf("\a");
        return true;
    }
    ensure_not_overwriting_history(line);
    VemiString* text = line->history[0];
    // Drops the single character under the cursor. The cursor stays where it is and redraw_tail
    // pulls the rest left.
    VemiString* tail =
        vemi_string_alloc_set_str(vemi_string_get_cstr(text) + line->line_position + 1);
    vemi_string_left(text, line->line_position);
    vemi_string_cat(text, tail);
    vemi_string_free(tail);
    redraw_tail(line);
    return true;
}

bool on_form_feed(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    VemiString* prompt = vemi_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    // Ctrl-L clears the screen and scrollback (2J, 3J), homes the cursor, reprints the prompt and
    // the line, then restores the cursor column.
    printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", vemi_string_get_cstr(prompt),
           vemi_string_get_cstr(selected(line)), cli_shell_line_column(line, line->line_position));
    vemi_string_free(prompt);
    return true;
}

// Start of the run of same-class characters that ends at the cursor.
size_t run_start(CliShellLine* line) {
    const char* text = vemi_string_get_cstr(selected(line));
    size_t p = line->line_position;
    if (p == 0) return 0;
    // The class comes from the character left of the cursor. In "foo bar" with the cursor at 7
    // this returns 4; in "foo " with the cursor at 4 only the space is crossed, giving 3.
    CharClass c = class_of(text[p - 1]);
    while (p > 0 && class_of(text[p - 1]) == c) p--;
    return p;
}

bool on_ctrl_left(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    size_t start = run_start(line);
    if (start != line->line_position) {
        line->line_position = start;
        move_to_column(line);
    }
    return true;
}

bool on_ctrl_right(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    const char* text = vemi_string_get_cstr(selected(line));
    size_t length = vemi_string_size(selected(line));
    size_t p = line->line_position;
    if (p < length) {
        // Skips the run that starts under the cursor. In "foo bar" from 0 the cursor stops at 3,
        // and a second press stops at 4, after the space.
        CharClass c = class_of(text[p]);
        while (p < length && class_of(text[p]) == c) p++;
        line->line_position = p;
        move_to_column(line);
    }
    return true;
}

bool on_etb(CliKeyCombo, void* context) {
    CliShellLine* line = line_of(context);
    size_t start = run_start(line);
    // Ctrl-W erases the same run Ctrl-Left would cross, for example "bar" from "foo bar".
    if (start != line->line_position) erase_before_cursor(line, line->line_position - start);
    return true;
}

bool on_other(CliKeyCombo combo, void* context) {
    // Only unmodified printable ASCII, from space to '~', is inserted. Other unlisted keys are
    // swallowed because this fallback always returns true.
    if (combo.modifiers == CliModKeyNo && combo.key >= CliKeySpace && combo.key < CliKeyDEL)
        insert(line_of(context), char(combo.key));
    return true;
}

// Backspace and DEL both erase backwards, since terminals send either one for that key.
constexpr CliShellKeyComboRecord kRecords[] = {
    {{CliModKeyNo, CliKeyETX}, on_etx},
    {{CliModKeyNo, CliKeyEOT}, on_eot},
    {{CliModKeyNo, CliKeyCR}, on_cr},
    {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},
    {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right},
    {{CliModKeyNo, CliKeyHome}, on_home},
    {{CliModKeyNo, CliKeyEnd}, on_end},
    {{CliModKeyNo, CliKeyBackspace}, on_backspace},
    {{CliModKeyNo, CliKeyDEL}, on_backspace},
    {{CliModKeyNo, CliKeyDelete}, on_delete},
    {{CliModKeyNo, CliKeyFF}, on_form_feed},
    {{CliModKeyCtrl, CliKeyLeft}, on_ctrl_left},
    {{CliModKeyCtrl, CliKeyRight}, on_ctrl_right},
    {{CliModKeyNo, CliKeyETB}, on_etb},
};

}  // namespace

extern "C" {

// The count is derived from kRecords, so adding a record needs no other change.
const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    on_other, sizeof(kRecords) / sizeof(kRecords[0]), kRecords};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    vemi_check(shell);
    // Starts with one entry, an empty editing line, and no past commands.
    auto* line = static_cast<CliShellLine*>(malloc(sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = vemi_string_alloc();
    line->history_entries = 1;
    line->history_position = 0;
    line->line_position = 0;
    line->about_to_exit = false;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    vemi_check(line);
    for (size_t i = 0; i < line->history_entries; i++) vemi_string_free(line->history[i]);
    free(line);
}

VemiString* cli_shell_line_get_selected(CliShellLine* line) {
    vemi_check(line);
    return selected(line);
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    vemi_check(line);
    return line->line_position;
}

void cli_shell_line_format_prompt(CliShellLine* line, VemiString* out) {
    vemi_check(line);
    const char* prompt = cli_shell_get_prompt(line->shell);
    // A NULL prompt prints just ">: ". cli_shell_line_prompt_length must count the same
    // characters, or every cursor column will be off.
    vemi_string_printf(out, "%s>: ", prompt ? prompt : "");
}

size_t cli_shell_line_prompt_length(CliShellLine* line) {
    vemi_check(line);
    const char* prompt = cli_shell_get_prompt(line->shell);
    return (prompt ? strlen(prompt) : 0) + strlen(">: ");
}

size_t cli_shell_line_column(CliShellLine* line, size_t position) {
    // The +1 turns the 0-based offset into the 1-based column that CHA expects. With prompt "sh"
    // the width is 5, so offset 0 is column 6.
    return cli_shell_line_prompt_length(line) + position + 1;
}

void cli_shell_line_print_prompt(CliShellLine* line) {
    VemiString* prompt = vemi_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    // The CR LF starts a new row, which also puts the prompt below an echoed ^C.
    printf("\r\n%s", vemi_string_get_cstr(prompt));
    vemi_string_free(prompt);
}

void cli_shell_line_redraw(CliShellLine* line) {
    VemiString* prompt = vemi_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    // Prints from the current cursor position, not from column 1, then returns the cursor to
    // line_position with CHA.
    printf("%s%s\033[0K\033[%zuG", vemi_string_get_cstr(prompt),
           vemi_string_get_cstr(selected(line)), cli_shell_line_column(line, line->line_position));
    vemi_string_free(prompt);
}

bool cli_shell_line_replace_before_cursor(CliShellLine* line, size_t start, const char* text) {
    vemi_check(line);
    vemi_check(text);
    vemi_check(start <= line->line_position);
    size_t removed = line->line_position - start;
    size_t added = strlen(text);
    // start <= line_position <= size, so size - removed cannot wrap. For "git ch" with the cursor
    // at 6, start 4 and text "checkout": removed is 2, added is 8, the line becomes "git checkout"
    // and the cursor ends at 12.
    if (vemi_string_size(selected(line)) - removed + added > CLI_SHELL_LINE_MAX) {
        printf("\a");
        return false;
    }
    ensure_not_overwriting_history(line);
    VemiString* edited = line->history[0];
    VemiString* tail =
        vemi_string_alloc_set_str(vemi_string_get_cstr(edited) + line->line_position);
    vemi_string_left(edited, start);
    vemi_string_cat_str(edited, text);
    vemi_string_cat(edited, tail);
    vemi_string_free(tail);
    printf("\033[%zuG%s", cli_shell_line_column(line, start), vemi_string_get_cstr(edited) + start);
    // Clears leftovers when the replacement is shorter than the text it replaced.
    printf("\033[0K");
    line->line_position = start + added;
    move_to_column(line);
    return true;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    vemi_check(line);
    line->about_to_exit = true;
}

bool cli_shell_line_is_about_to_exit(CliShellLine* line) {
    vemi_check(line);
    return line->about_to_exit;
}

}  // extern "C"
