// The terminal that the serial console (the log) and the --console shell share. Log lines
// always start on a line of their own: the shell's prompt line is taken off the screen before
// one and drawn again after it, by replaying what the shell printed since its last line end
// (every move the line editor makes stays within that line). Where that cannot be replayed
// (a completion list below the prompt), the area is cleared and the shell's next key redraws.
// Shell output that comes while a log line is half-written waits for its end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

class ConsoleScreen {
   public:
    using Sink = std::function<void(const char* data, size_t size)>;

    explicit ConsoleScreen(Sink sink) : sink_(std::move(sink)) {}

    void shell_output(const char* data, size_t size);
    void log_output(const char* data, size_t size);

   private:
    void write(const std::string& text) { sink_(text.data(), text.size()); }
    void track(char c);
    void end_sequence(char final_byte);

    Sink sink_;
    std::string line_;        // the shell's bytes since its last line end, as they can be replayed
    bool line_open_ = false;  // the shell has printed something since its last line end
    bool replayable_ = true;
    bool line_taken_off_ = false;
    bool log_mid_line_ = false;
    std::string held_;  // shell output held while a log line is being written
    enum class Escape { None, Start, Csi } escape_ = Escape::None;
    std::string sequence_;
};
