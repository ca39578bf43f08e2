; The Windows installer "Kavrel-Plugins-Manager-setup.exe" (NSIS, Unicode, 64-bit).
; packaging/windows/make-installer.sh builds it with these definitions:
;   VERSION          the manager's version, such as 0.4.10
;   VERSION_NUMBERS  the same as four numbers, such as 0.4.10.0
;   KRL_EXE          the path of krl.exe
;   WINDOW_EXE       the path of the window program (optional: a build may leave it out)
;   WEBVIEW2_LOADER  the path of WebView2Loader.dll, which the window program loads from
;                    its own folder (given with WINDOW_EXE)
;   OUTFILE          where the installer goes
;
; Command line (besides NSIS's own /S, silent, and /D=FOLDER, the target folder):
;   /P        passive: progress only, no questions
;   /UPDATE   replace the installed copy in its folder; user data (%APPDATA%, %LOCALAPPDATA%)
;             is never touched by the installer
;   /R        start the manager when done, as the signed-in user rather than as administrator
; The manager's self-update starts it with /P /UPDATE /R.

; A 64-bit installer for a 64-bit program (and Wine without 32-bit support runs it).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define PRODUCT "Kavrel Plugins Manager"
!define PUBLISHER "Kavrel Audio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelPluginsManager"
!define WINDOW_NAME "Kavrel Plugins Manager.exe"
; How long /UPDATE waits for the running manager to close its files (tenths of a second).
!define WAIT_TENTHS 600

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kavrel\Plugins Manager"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${__FILEDIR__}\kavrel-plugins-manager.ico"
!define MUI_UNICON "${__FILEDIR__}\kavrel-plugins-manager.ico"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

Var Passive
Var Update
Var Restart

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/P" $R1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $Update 1
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/R" $R1
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}

  ; An installed copy is replaced where it is.
  ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R2 != ""
  ${AndIf} ${FileExists} "$R2\uninstall.exe"
    StrCpy $INSTDIR $R2
  ${ElseIf} $Update == 1
    IfSilent +2
    MessageBox MB_ICONSTOP "There is no installed copy of ${PRODUCT} to update."
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; Waits until the running manager has let go of FILE (it ends after starting the update).
!macro WaitUntilFree FILE
  ${If} ${FileExists} "${FILE}"
    StrCpy $R3 0
    ${Do}
      ClearErrors
      FileOpen $R4 "${FILE}" a
      ${IfNot} ${Errors}
        FileClose $R4
        ${Break}
      ${EndIf}
      IntOp $R3 $R3 + 1
      ${If} $R3 >= ${WAIT_TENTHS}
        DetailPrint "${PRODUCT} is still running: close it and run the installer again"
        IfSilent +2
        MessageBox MB_ICONSTOP "${PRODUCT} is still running: close it and run the installer again."
        SetErrorLevel 3
        Quit
      ${EndIf}
      Sleep 100
    ${Loop}
  ${EndIf}
!macroend

Section "Kavrel Plugins Manager" SecMain
  SectionIn RO
  SetRegView 64
  !insertmacro WaitUntilFree "$INSTDIR\krl.exe"
  !insertmacro WaitUntilFree "$INSTDIR\${WINDOW_NAME}"

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=krl.exe" "${KRL_EXE}"
!ifdef WINDOW_EXE
  File "/oname=${WINDOW_NAME}" "${WINDOW_EXE}"
  File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
  File "/oname=kavrel-plugins-manager.ico" "${__FILEDIR__}\kavrel-plugins-manager.ico"
  ; The marker that lets the manager replace itself, and the way to remove it.
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Start menu.
  CreateDirectory "$SMPROGRAMS\Kavrel"
!ifdef WINDOW_EXE
  CreateShortcut "$SMPROGRAMS\Kavrel\${PRODUCT}.lnk" "$INSTDIR\${WINDOW_NAME}"
!endif
  CreateShortcut "$SMPROGRAMS\Kavrel\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  ; Apps & features.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "https://kavrel.audio"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kavrel-plugins-manager.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  IntFmt $R0 "0x%08X" $R0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
!ifdef WINDOW_EXE
    ; Through Explorer, so the manager runs as the signed-in user and not as administrator.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${WINDOW_NAME}"'
!endif
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  Delete "$INSTDIR\krl.exe"
  Delete "$INSTDIR\${WINDOW_NAME}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\kavrel-plugins-manager.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  Delete "$SMPROGRAMS\Kavrel\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\Kavrel\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\Kavrel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
