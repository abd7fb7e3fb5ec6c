; Installer of the Windows programs: Program Files, Start-menu entries, an
; uninstaller listed in Add/Remove Programs; /S installs silently.
; makensis -DVERSION=x.y.z -DBINDIR=... -DSRCDIR=... -DOUTFILE=... quorvane.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"

Name "Quorvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorvane"
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Quorvane"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BINDIR}/src/winapp/quorvane.exe"
  File "${BINDIR}/src/cli/quorvane-cli.exe"
  File "/oname=README.md" "${SRCDIR}/README.md"
!ifdef WITH_SIM
  File "${BINDIR}/src/sim/quorvane-sim.exe"
  File "${SRCDIR}/packaging/quorvane-demo.cmd"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Quorvane"
  CreateShortcut "$SMPROGRAMS\Quorvane\Quorvane.lnk" "$INSTDIR\quorvane.exe"
!ifdef WITH_SIM
  CreateShortcut "$SMPROGRAMS\Quorvane\Quorvane demo (simulated module).lnk" "$INSTDIR\quorvane-demo.cmd" "" "$INSTDIR\quorvane.exe"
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

Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\quorvane.exe"
  Delete "$INSTDIR\quorvane-cli.exe"
  Delete "$INSTDIR\quorvane-sim.exe"
  Delete "$INSTDIR\quorvane-demo.cmd"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quorvane\*.lnk"
  RMDir "$SMPROGRAMS\Quorvane"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
