// The NAS's HDMI outputs as its display (DRM) drivers show them in sysfs.
#pragma once

// One folder per connector, card<N>-<type>-<index>, each with a "status" file.
#define DRM_CLASS_DIR "/sys/class/drm"

extern "C" {

struct Hdmi_Outputs {
    int outputs;    // HDMI connectors (card*-HDMI-*)
    int connected;  // of them, those whose status is "connected", or "unknown" (the driver can't tell)
};

// Counts the HDMI connectors under drm_dir and those with a display. 0 on
// success, also when drm_dir is not there (no display driver: no outputs);
// negative errno when it can't be read.
int Read_Hdmi_Outputs(const char *drm_dir, Hdmi_Outputs *out);
}
