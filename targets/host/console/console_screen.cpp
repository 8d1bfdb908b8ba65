#include "console_screen.h"

namespace {

// A line the shell keeps longer than this is not replayed (the editor caps its line far lower).
constexpr size_t kReplayLimit = 8192;
// Shell output held behind a log line that never ends is let through beyond this.
constexpr size_t kHoldLimit = 4096;

}  // namespace

void ConsoleScreen::shell_output(const char* data, size_t size) {
    if (log_mid_line_ && held_.size() + size <= kHoldLimit) {
        held_.append(data, size);
        return;
    }
    sink_(data, size);
    for (size_t i = 0; i < size; i++) track(data[i]);
}

void ConsoleScreen::log_output(const char* data, size_t size) {
    if (size == 0) return;
    if (!log_mid_line_ && line_open_) {
        // The prompt line leaves the screen; a list under it goes too.
        write(replayable_ ? "\r\033[K" : "\r\033[J");
        line_taken_off_ = true;
    }
    sink_(data, size);
    log_mid_line_ = data[size - 1] != '\n';
    if (log_mid_line_) return;
    if (line_taken_off_) {
        line_taken_off_ = false;
        if (replayable_) {
            write(line_);
        } else {
            // Nothing of the shell's line is on the screen now; it is redrawn by its next key.
            line_.clear();
            line_open_ = false;
            replayable_ = true;
        }
    }
    if (!held_.empty()) {
        std::string held = std::move(held_);
        held_.clear();
        shell_output(held.data(), held.size());
    }
}

void ConsoleScreen::track(char c) {
    switch (escape_) {
        case Escape::None:
            if (c == '\033') {
                escape_ = Escape::Start;
                sequence_ = c;
                return;
            }
            if (c == '\n') {
                line_.clear();
                line_open_ = false;
                replayable_ = true;
                return;
            }
            line_open_ = true;
            line_.push_back(c);
            break;
        case Escape::Start:
            sequence_.push_back(c);
            if (c == '[') {
                escape_ = Escape::Csi;
                return;
            }
            escape_ = Escape::None;
            line_open_ = true;
            line_ += sequence_;
            break;
        case Escape::Csi:
            sequence_.push_back(c);
            if (c >= 0x40 && c <= 0x7E) {
                escape_ = Escape::None;
                end_sequence(c);
            }
            return;
    }
    if (line_.size() > kReplayLimit) {
        replayable_ = false;
        line_.clear();
    }
}

void ConsoleScreen::end_sequence(char final_byte) {
    std::string params = sequence_.substr(2, sequence_.size() - 3);
    switch (final_byte) {
        case 'A':
        case 'B':
            // The cursor left the line (a completion list below it).
            replayable_ = false;
            line_open_ = true;
            return;
        case 'J':
            // Clearing the whole screen (Ctrl+L) is not repeated over the log.
            if (params == "2" || params == "3") return;
            break;
        case 'H':
        case 'f':
            if (params.empty() || params.ends_with(";1") || params == "1") {
                line_.clear();  // the line starts again at the first column
                replayable_ = true;
                return;
            }
            replayable_ = false;
            line_open_ = true;
            return;
        default:
            break;
    }
    line_open_ = true;
    line_ += sequence_;
}
