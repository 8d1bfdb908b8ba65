/*
 * Keeps the host board's settings in file-scope globals: the device-data folder, the relative name
 * "device" until set, and a copy of the program's arguments.
 */
#include "board_config.h"

#include <filesystem>

namespace {

std::string data_dir = "device";
std::vector<std::string> command_line;

}  // namespace

void board_config_set_data_dir(const std::string& dir) {
    data_dir = dir;
}

const std::string& board_config_data_dir() {
    return data_dir;
}

std::string board_config_data_path(const std::string& relative) {
    std::filesystem::path p = std::filesystem::path(data_dir) / relative;
    std::error_code ec;
    // A failure is dropped through ec, and it only shows when the caller opens the returned path.
    std::filesystem::create_directories(p.parent_path(), ec);
    return p.string();
}

void board_config_set_command_line(int argc, char** argv) {
    command_line.assign(argv, argv + argc);
}

const std::vector<std::string>& board_config_command_line() {
    return command_line;
}
