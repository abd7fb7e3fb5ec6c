// Resource numbers of the Windows dialog. Control ids are the dialog's own
// numbers, shared with the flows (FlowUi.h) and the Qt dialog.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_PEXLO_DIALOG 133

#define IDC_STATIC_ID -1
