// The firmware's own files on the card: the build stages the assets each application reads
// from its "/assets" folder, and the host board puts them on the card at start as the update
// stage does on the device, under "/ext/apps_assets". Files the card already holds as copied
// (same size and modification time) are left alone; other files there are never touched.
#pragma once

#include <string>

// Copies every file under source (one folder per application id) onto the card's user volume.
// Returns the number of files written; nothing when the card has no user volume with a file
// system. Problems are reported on standard error.
size_t sd_card_install_assets(const std::string& source);
