; Installer of the Windows programs: Program Files, Start-menu entries, an
; uninstaller listed in Add/Remove Programs; /S installs silently.
; The SDK (quorvane.dll, its import library, quorvane.h, the examples) is an
; optional component: chosen on the components page, or /SDK with /S.
; So is starting the web service at sign-in (/SERVE with /S; /NOSERVE drops
; an earlier entry): a start-up entry of the user who runs Setup. Setup does
; not start the service itself, which would give it Setup's rights.
; makensis -DVERSION=x.y.z -DBINDIR=... -DSRCDIR=... -DOUTFILE=... quorvane.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Quorvane web service"

Name "Quorvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorvane"
RequestExecutionLevel admin
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Quorvane"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Quorvane ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "Quorvane"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 The Quorvane developers; Apache-2.0"
VIAddVersionKey /LANG=1033 "Comments" "SPDX-License-Identifier: Apache-2.0"

!insertmacro MUI_PAGE_LICENSE "${SRCDIR}/LICENSE"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A program running from the folder holds its file open, so neither a new
; copy nor the uninstaller could replace or remove it.
!macro QUORVANE_RUNNING_FUNCTIONS UN
; The Quorvane programs running from $INSTDIR: their process ids in $R8
; ("" when none), their names for people in $R9, and in $R7 "sim" when a
; simulator is among them.
Function ${UN}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R7 ""
  StrCpy $R8 ""
  StrCpy $R9 ""
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
  ${If} $1 P<> -1
    ; PROCESSENTRY32W: dwSize, cntUsage, th32ProcessID, ... (568 bytes on x64).
    System::Alloc 568
    Pop $2
    System::Call '*$2(i 568)'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r0'
    ${DoWhile} $0 <> 0
      System::Call '*$2(i, i, i .r3)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r4'
      ${If} $4 P<> 0
        StrCpy $5 ""
        System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN})'
        System::Call 'kernel32::CloseHandle(p r4)'
        ${If} $5 == "$INSTDIR\quorvane.exe"
        ${OrIf} $5 == "$INSTDIR\quorvane-cli.exe"
        ${OrIf} $5 == "$INSTDIR\quorvane-sim.exe"
        ${OrIf} $5 == "$INSTDIR\quorvane-serve.exe"
          StrCpy $R8 "$R8 $3"
          StrCpy $R9 "$R9$\r$\n    $5 (process $3)"
        ${EndIf}
        ${If} $5 == "$INSTDIR\quorvane-sim.exe"
          StrCpy $R7 "sim"
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r0'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Asks to close the running Quorvane programs (/S: closes them) and closes
; them; Cancel, or a program that will not end, stops Setup.
Function ${UN}CloseRunning
  Push $0
  Push $1
  Push $2
  Call ${UN}FindRunning
  ${If} $R8 != ""
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "These Quorvane programs are running:$R9$\r$\n$\r$\nClose them and continue?" /SD IDOK IDOK close
    DetailPrint "Quorvane programs are running; nothing was changed."
    Abort
  close:
    ; The demo's simulator first, by asking: it then removes its secret
    ; files, which a killed one leaves behind.
    ${If} $R7 == "sim"
      nsExec::Exec '"$INSTDIR\quorvane-sim.exe" ctl --tcp 47191 quit'
      Pop $0
      ${If} $0 == 0
        StrCpy $1 0
        ${Do}
          Sleep 100
          IntOp $1 $1 + 1
          Call ${UN}FindRunning
          ${IfThen} $1 >= 50 ${|} ${Break} ${|}
        ${LoopUntil} $R7 == ""
      ${EndIf}
      Call ${UN}FindRunning
    ${EndIf}
    StrCpy $0 $R8
    ${Do}
      ; Next id off the front of " id id ...".
      StrCpy $0 $0 "" 1
      ${If} $0 == ""
        ${Break}
      ${EndIf}
      StrCpy $1 0
      ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == " "
        ${OrIf} $2 == ""
          ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
      ${Loop}
      StrCpy $2 $0 $1
      StrCpy $0 $0 "" $1
      ; PROCESS_TERMINATE | SYNCHRONIZE; gone already is fine.
      System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i $2) p .r1'
      ${If} $1 P<> 0
        System::Call 'kernel32::TerminateProcess(p r1, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r1, i 10000)'
        System::Call 'kernel32::CloseHandle(p r1)'
      ${EndIf}
      DetailPrint "Closed Quorvane program (process $2)."
    ${Loop}
    Call ${UN}FindRunning
    ${If} $R8 != ""
      MessageBox MB_OK|MB_ICONSTOP "These Quorvane programs could not be closed:$R9$\r$\n$\r$\nClose them yourself and run Setup again." /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro QUORVANE_RUNNING_FUNCTIONS ""
!insertmacro QUORVANE_RUNNING_FUNCTIONS "un."

Section "Quorvane" SecMain
  SectionIn RO
  SetShellVarContext all
  Call CloseRunning
  SetOutPath "$INSTDIR"
  File "${BINDIR}/src/winapp/quorvane.exe"
  File "${BINDIR}/src/cli/quorvane-cli.exe"
  File "/oname=README.md" "${SRCDIR}/README.md"
  File "/oname=LICENSE.txt" "${SRCDIR}/LICENSE"
!ifdef WITH_SIM
  File "${BINDIR}/src/sim/quorvane-sim.exe"
  File "${SRCDIR}/packaging/quorvane-demo.cmd"
!endif
!ifdef WITH_SERVE
  File "${BINDIR}/src/serve/quorvane-serve.exe"
  File "${SRCDIR}/packaging/THIRD-PARTY.txt"
  SetOutPath "$INSTDIR\js"
  File "${SRCDIR}/clients/js/demo.html"
  File "${SRCDIR}/clients/js/quorvane.js"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Quorvane"
  CreateShortcut "$SMPROGRAMS\Quorvane\Quorvane.lnk" "$INSTDIR\quorvane.exe"
!ifdef WITH_SIM
  CreateShortcut "$SMPROGRAMS\Quorvane\Quorvane demo (simulated module).lnk" "$INSTDIR\quorvane-demo.cmd" "" "$INSTDIR\quorvane.exe"
!endif
!ifdef WITH_SERVE
  ; Started from the menu it runs with the user's own rights.
  CreateShortcut "$SMPROGRAMS\Quorvane\Quorvane web service.lnk" "$INSTDIR\quorvane-serve.exe" "--background"
!endif
  CreateShortcut "$SMPROGRAMS\Quorvane\Uninstall Quorvane.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Quorvane"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Quorvane"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\quorvane.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "SDK for integrators (C interface)" SecSdk
  SetOutPath "$INSTDIR\sdk"
  File "${BINDIR}/src/capi/quorvane.dll"
  File "${BINDIR}/src/capi/quorvane.lib"
  File "${BINDIR}/src/capi/quorvane.def"
  File "${SRCDIR}/packaging/sdk/README.md"
  SetOutPath "$INSTDIR\sdk\include\quorvane"
  File "${SRCDIR}/include/quorvane/quorvane.h"
  SetOutPath "$INSTDIR\sdk\examples\c"
  File "${SRCDIR}/examples/c/enroll_verify.c"
  SetOutPath "$INSTDIR\sdk\examples\csharp"
  File "${SRCDIR}/examples/csharp/Quorvane.cs"
  File "${SRCDIR}/examples/csharp/EnrollVerify.cs"
SectionEnd

!ifdef WITH_SERVE
; The entry is the user's (HKCU), run at each sign-in. Unticked, an entry of
; an earlier install goes: it would start a service the user did not choose
; this time.
Section /o "Start the web service at sign-in" SecServe
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\quorvane-serve.exe" --background'
  ; Not started from here: it would run with Setup's administrator rights.
  DetailPrint "The web service starts at your next sign-in, or now from the Start menu (Quorvane web service); its log: %LOCALAPPDATA%\Quorvane\serve.log"
SectionEnd

Section "-Web service not at sign-in"
  ${IfNot} ${SectionIsSelected} ${SecServe}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd
!endif

; A silent install has no components page: /SDK chooses the SDK there, and
; /SERVE the web service at sign-in. An existing start-up entry chooses it
; too, so an update keeps it (and the page shows it, to be unticked; /NOSERVE
; unticks it for a silent one).
Function .onInit
  Push $0
  Push $1
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SDK" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecSdk}
  ${EndIf}
!ifdef WITH_SERVE
  ClearErrors
  ${GetOptions} $0 "/SERVE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecServe}
  ${EndIf}
  ClearErrors
  ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $1 != ""
    !insertmacro SelectSection ${SecServe}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOSERVE" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecServe}
  ${EndIf}
!endif
  Pop $1
  Pop $0
FunctionEnd

; $0: 1 when $INSTDIR holds nothing but the uninstaller.
Function un.OnlyUninstallerLeft
  Push $1
  Push $2
  StrCpy $0 1
  FindFirst $1 $2 "$INSTDIR\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
    ${AndIf} $2 != "uninstall.exe"
      StrCpy $0 0
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  Pop $2
  Pop $1
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.CloseRunning
  ; The web service's start-up entry would point at nothing.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$INSTDIR\quorvane.exe"
  Delete "$INSTDIR\quorvane-cli.exe"
  Delete "$INSTDIR\quorvane-sim.exe"
  Delete "$INSTDIR\quorvane-demo.cmd"
  Delete "$INSTDIR\quorvane-serve.exe"
  Delete "$INSTDIR\THIRD-PARTY.txt"
  ; Ours only: a page of the user's there keeps its folder.
  Delete "$INSTDIR\js\demo.html"
  Delete "$INSTDIR\js\quorvane.js"
  RMDir "$INSTDIR\js"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  ; The SDK's files only: anything of the user's there keeps its folder.
  Delete "$INSTDIR\sdk\quorvane.dll"
  Delete "$INSTDIR\sdk\quorvane.lib"
  Delete "$INSTDIR\sdk\quorvane.def"
  Delete "$INSTDIR\sdk\README.md"
  Delete "$INSTDIR\sdk\include\quorvane\quorvane.h"
  Delete "$INSTDIR\sdk\examples\c\enroll_verify.c"
  Delete "$INSTDIR\sdk\examples\csharp\Quorvane.cs"
  Delete "$INSTDIR\sdk\examples\csharp\EnrollVerify.cs"
  RMDir "$INSTDIR\sdk\include\quorvane"
  RMDir "$INSTDIR\sdk\include"
  RMDir "$INSTDIR\sdk\examples\c"
  RMDir "$INSTDIR\sdk\examples\csharp"
  RMDir "$INSTDIR\sdk\examples"
  RMDir "$INSTDIR\sdk"
  Delete "$SMPROGRAMS\Quorvane\Quorvane.lnk"
  Delete "$SMPROGRAMS\Quorvane\Quorvane demo (simulated module).lnk"
  Delete "$SMPROGRAMS\Quorvane\Quorvane web service.lnk"
  ; The uninstaller and its entry go last, and only with the folder: while
  ; anything is left they are the user's way back here.
  Call un.OnlyUninstallerLeft
  ${If} $0 = 1
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "$INSTDIR still holds files; Quorvane stays in Add/Remove Programs."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Some files could not be removed from$\r$\n$INSTDIR$\r$\nQuorvane stays listed in Add/Remove Programs until they are gone." /SD IDOK
    SetErrorLevel 2
  ${Else}
    Delete "$SMPROGRAMS\Quorvane\Uninstall Quorvane.lnk"
    RMDir "$SMPROGRAMS\Quorvane"
    DeleteRegKey HKLM "${UNINST_KEY}"
  ${EndIf}
SectionEnd
