// The host board's own settings, from the command line of plim-bar: where the device-data
// folder is, and what to run again on a reset.
#pragma once

#include <string>
#include <vector>

void board_config_set_data_dir(const std::string& dir);
const std::string& board_config_data_dir();
// A path inside the device-data folder (its parent folders are made on demand).
std::string board_config_data_path(const std::string& relative);

void board_config_set_command_line(int argc, char** argv);
const std::vector<std::string>& board_config_command_line();
