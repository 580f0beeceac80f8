#pragma once
// Built into the test program kiv-desktop-probe only, never into kiv-desktop:
// when a window's page has loaded and settled, its text and a picture of it
// are written into a folder, and a script the test left there for that window
// is run in the page, exactly as the page's own scripts would run it.
#include <filesystem>

#include "desktop/windows.h"

namespace kiv::desktop {

// The hook for KIV_DESKTOP_PROBE_DIR; an empty hook when it is not set.
LoadedHook probe_hook_from_environment();

}  // namespace kiv::desktop
