/*
 * Completes the command word before the cursor from the names in every registry of the shell. A
 * match list is drawn below the prompt line in three columns of 30 characters, using cursor moves
 * that return to the input line. The key actions form the set the shell tries before the line
 * editor: each returns false while the list is closed, and the fallback closes the list and passes
 * any other key on. Tab opens the list through list_open, and list_close erases it and frees the
 * owned variant strings.
 */
#include "cli_shell_completions.h"

#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>

namespace {

constexpr size_t kColumns = 3;
constexpr size_t kColumnWidth = 30;

}  // namespace

struct CliShellCompletions {
    // Points into the shell's own registry array, so it uses whatever registries the shell holds
    // at the time.
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    vemi::vector<VemiString*> variants;
    // An index into variants, kept at 0 whenever the list is emptied.
    size_t selected;
    bool is_displaying;
};

namespace {

CliShellCompletions* completions_of(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

size_t cursor_column(CliShellCompletions* c) {
    return cli_shell_line_column(c->line, cli_shell_line_get_line_position(c->line));
}

size_t rows(CliShellCompletions* c) {
    size_t n = c->variants.size();
    // An empty list still takes one row, for "no completions". Seven variants take three rows.
    return n == 0 ? 1 : (n + kColumns - 1) / kColumns;
}

void clear_variants(CliShellCompletions* c) {
    for (VemiString* v : c->variants) vemi_string_free(v);
    c->variants.clear();
    c->selected = 0;
}

void print_cell(CliShellCompletions* c, size_t index) {
    const char* name = vemi_string_get_cstr(c->variants[index]);
    if (index == c->selected)
        printf(ANSI_INVERT "%-30s" ANSI_RESET, name);
    else
        printf("%-30s", name);
}

// Redraws one cell in place and returns to the cursor in the input line.
void redraw_cell(CliShellCompletions* c, size_t index) {
    // Index 4 lies one row below the first list row and starts at column 31, so the cursor goes
    // down 2, prints the cell, and goes back up 2.
    size_t down = index / kColumns + 1;
    printf("\033[%zuB\033[%zuG", down, (index % kColumns) * kColumnWidth + 1);
    print_cell(c, index);
    printf("\033[%zuA\033[%zuG", down, cursor_column(c));
}

void draw(CliShellCompletions* c) {
    printf("\r\n");
    if (c->variants.empty()) printf(ANSI_FG_RED "no completions" ANSI_RESET);
    for (size_t i = 0; i < c->variants.size(); i++) {
        if (i > 0 && i % kColumns == 0) printf("\r\n");
        print_cell(c, i);
    }
    // "\033[0J" erases leftovers of an earlier, longer list. The cursor then goes back up the rows
    // just printed to the input cursor's column.
    printf("\033[0J\033[%zuA\033[%zuG", rows(c), cursor_column(c));
}

void list_close(CliShellCompletions* c) {
    if (!c->is_displaying) return;
    // The cursor moves past the end of the line text and clears to the end of the screen, which
    // erases the list below. It then returns to the input cursor.
    size_t end =
        cli_shell_line_column(c->line, vemi_string_size(cli_shell_line_get_selected(c->line)));
    printf("\033[%zuG\033[0J\033[%zuG", end, cursor_column(c));
    c->is_displaying = false;
    clear_variants(c);
}

void collect(CliShellCompletions* c, const char* prefix, size_t length) {
    clear_variants(c);
    // Every registry of the shell is searched, built-ins included. Only the first length
    // characters are compared, because the prefix points into the line. A name present in two
    // registries is listed twice.
    for (size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = c->registries[r];
        cli_registry_lock(registry);
        CliCommandDict* commands = cli_registry_get_commands(registry);
        for (size_t i = 0; i < cli_command_dict_size(commands); i++) {
            const char* name = cli_command_dict_get_at(commands, i, nullptr);
            if (strncmp(name, prefix, length) == 0)
                c->variants.push_back(vemi_string_alloc_set_str(name));
        }
        cli_registry_unlock(registry);
    }
}

void insert_selected(CliShellCompletions* c) {
    if (c->variants.empty()) return;
    CliShellCompletionSegment segment = cli_shell_completions_get_segment(c);
    cli_shell_line_replace_before_cursor(c->line, segment.start,
                                         vemi_string_get_cstr(c->variants[c->selected]));
}

void list_open(CliShellCompletions* c) {
    // Only a command word is collected. In the arguments the list stays empty and is drawn as "no
    // completions". A single match is inserted at once without opening a list.
    CliShellCompletionSegment segment = cli_shell_completions_get_segment(c);
    clear_variants(c);
    if (segment.type == CliShellCompletionSegmentTypeCommand)
        collect(c, vemi_string_get_cstr(cli_shell_line_get_selected(c->line)) + segment.start,
                segment.length);
    if (c->variants.size() == 1) {
        insert_selected(c);
        clear_variants(c);
        return;
    }
    c->is_displaying = true;
    draw(c);
}

void select_index(CliShellCompletions* c, size_t index) {
    size_t n = c->variants.size();
    if (n == 0) return;
    // Any index past the end, such as the one on_right gives after the last cell, selects cell 0.
    // Only the old and new cells are drawn again.
    if (index >= n) index = 0;  // past the end wraps to the first
    size_t old = c->selected;
    c->selected = index;
    if (old != index) {
        redraw_cell(c, old);
        redraw_cell(c, index);
    }
}

// ---- key actions ----

bool on_select(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    insert_selected(c);
    list_close(c);
    return true;
}

bool on_left(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    size_t n = c->variants.size();
    if (n) select_index(c, c->selected == 0 ? n - 1 : c->selected - 1);
    return true;
}

bool on_right(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    select_index(c, c->selected + 1);
    return true;
}

bool on_up(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    size_t n = c->variants.size();
    if (n == 0) return true;
    size_t row = c->selected / kColumns;
    size_t column = c->selected % kColumns;
    if (row > 0) {
        select_index(c, c->selected - kColumns);
    } else {
        // From the top: the last row of the column to the left (the last column from the first).
        size_t left = column == 0 ? kColumns - 1 : column - 1;
        // Counts the cells in the column to the left. With 7 variants, going up from cell 1 picks
        // column 0, which holds 3 cells, so cell 6 is selected. From cell 0, column 2 holds 2
        // cells, so cell 5 is selected.
        size_t in_column = n > left ? (n - 1 - left) / kColumns + 1 : 0;
        select_index(c, in_column ? (in_column - 1) * kColumns + left : left);
    }
    return true;
}

bool on_down(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    size_t n = c->variants.size();
    if (n == 0) return true;
    // Moves down a row when that cell exists, otherwise goes to the top of the next column. With 7
    // variants, cell 5 goes to 0 and cell 4 goes to 2.
    if (c->selected + kColumns < n)
        select_index(c, c->selected + kColumns);
    else
        select_index(c, (c->selected % kColumns + 1) % kColumns);  // top of the next column
    return true;
}

bool on_tab(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = completions_of(context);
    // While the list is open, Tab acts like Right.
    if (c->is_displaying) return on_right(combo, context);
    list_open(c);
    return true;
}

bool on_esc(CliKeyCombo, void* context) {
    CliShellCompletions* c = completions_of(context);
    if (!c->is_displaying) return false;
    list_close(c);
    return true;
}

// Any other key closes the list and goes on to the line editor.
bool on_other(CliKeyCombo, void* context) {
    list_close(completions_of(context));
    return false;
}

// Only keys with no modifiers are matched.
constexpr CliShellKeyComboRecord kRecords[] = {
    {{CliModKeyNo, CliKeyCR}, on_select},   {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},   {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right}, {{CliModKeyNo, CliKeyTab}, on_tab},
    {{CliModKeyNo, CliKeyEsc}, on_esc},
};

}  // namespace

extern "C" {

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    on_other, sizeof(kRecords) / sizeof(kRecords[0]), kRecords};

CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line) {
    vemi_check(shell);
    vemi_check(line);
    auto* c = vemi_new<CliShellCompletions>();
    c->registries = shell->registries;
    c->shell = shell;
    c->line = line;
    return c;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    vemi_check(completions);
    clear_variants(completions);
    vemi_delete(completions);
}

CliShellCompletionSegment cli_shell_completions_get_segment(CliShellCompletions* completions) {
    vemi_check(completions);
    // What the user sees: the selected line, which may be a past command.
    const char* text = vemi_string_get_cstr(cli_shell_line_get_selected(completions->line));
    size_t cursor = cli_shell_line_get_line_position(completions->line);
    size_t start = 0;
    while (start < cursor && text[start] == ' ') start++;
    for (size_t i = start; i < cursor; i++) {
        if (text[i] == ' ') return {CliShellCompletionSegmentTypeArguments, i + 1, cursor - i - 1};
    }
    return {CliShellCompletionSegmentTypeCommand, start, cursor - start};
}

bool cli_shell_completions_is_displaying(CliShellCompletions* completions) {
    vemi_check(completions);
    return completions->is_displaying;
}

void cli_shell_completions_redraw(CliShellCompletions* completions) {
    vemi_check(completions);
    if (completions->is_displaying) draw(completions);
}

}  // extern "C"
