// Resource numbers of the Windows dialog. The control ids (and the dialog's
// own number) are shared with the flows and the Qt form.
#pragma once

#include "dialog/ControlIds.h"

#define IDR_MAINFRAME 128

#define IDC_STATIC_ID -1
