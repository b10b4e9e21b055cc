#include "display.h"

#include "nas_utils.h"

Display_Handover::~Display_Handover()
{
    if (list_) Pkg_Free(list_);
}

void Display_Handover::Release()
{
    if (engaged_) return;
    if (Get_App_Deactivate_List("xorg", &list_, 1) != 0) return;
    for (_T_PKG_ *p = list_; p; p = p->next) App_Status_Set(p->app_id, 0);
    engaged_ = true;
}

void Display_Handover::Restore(unsigned delay_ms)
{
    if (!engaged_) return;
    Sleep_MSec(delay_ms);
    App_Status_Set("xorg", 1);
    for (_T_PKG_ *p = list_; p; p = p->next) App_Status_Set(p->app_id, 1);
}
