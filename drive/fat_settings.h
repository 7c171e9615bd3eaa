#pragma once
// Where the FAT image builder meets the production settings and the host:
// the build options a setting implies, and the host file system the folder
// imports read (the Win32 programs install theirs at start-up).
#include "drive/fat/fat_host.h"
#include "drive/fat/fat_types.h"

namespace qel {

// [FEATURE_SETTING] ID45 / ID47 / ID48, [OEM] VID / FAT32, [ISP] CODE, a
// fresh generator seed and the current UTC time.
FatBuildOptions FatOptionsFromSettings();

// The host every folder import uses unless a drive names its own; by
// default the standard-library host.
void SetFatImportHost(IFatHost* host);
IFatHost& FatImportHost();

}  // namespace qel
