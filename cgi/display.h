// Handing the NAS's HDMI output over from its X server app "xorg" and back.
#pragma once

#include "app_manager.h"

class Display_Handover {
public:
    Display_Handover() = default;
    Display_Handover(const Display_Handover &) = delete;
    Display_Handover &operator=(const Display_Handover &) = delete;
    ~Display_Handover();
    // Switches off the apps listed for "xorg"; engaged when the list was obtained.
    void Release();
    // After delay_ms: "xorg" on, then every listed app. Only when engaged.
    void Restore(unsigned delay_ms);
    bool Engaged() const { return engaged_; }

private:
    _T_PKG_ *list_ = nullptr;
    bool engaged_ = false;
};
