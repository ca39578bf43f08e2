; The Windows installer "Kavrel-Plugins-Manager-setup.exe" (NSIS, Unicode, 64-bit).
; packaging/windows/make-installer.sh builds it with these definitions:
;   VERSION          the manager's version, such as 0.4.10
;   VERSION_NUMBERS  the same as four numbers, such as 0.4.10.0
;   KRL_EXE          the path of krl.exe
;   WINDOW_EXE       the path of the window program (optional: a build may leave it out)
;   WEBVIEW2_LOADER  the path of WebView2Loader.dll, which the window program loads from
;                    its own folder (given with WINDOW_EXE)
;   OUTFILE          where the installer goes
;   SIGN_COMMAND     a command that Authenticode-signs the file named after it in place
;                    (optional; make-installer.sh passes packaging/windows/sign.sh when
;                    signing settings are given). The uninstaller is written at install time
;                    and cannot be signed afterwards, so it is signed here while the
;                    installer is built (!uninstfinalize), and the build fails when that fails.
;
; Command line (besides NSIS's own /S, silent, and /D=FOLDER, the target folder):
;   /P        passive: progress only, no questions
;   /UPDATE   replace the installed copy in its folder; user data (%APPDATA%, %LOCALAPPDATA%)
;             is never touched by the installer
;   /R        start the manager when done, through Explorer (kept for other callers: with
;             over-the-shoulder elevation Explorer's account is not the one that asked)
; The manager's self-update starts it with /P /UPDATE from a PowerShell of the account that
; asked for the update, which waits for it and itself starts the manager again (the new copy,
; or the old one with a note of why the update failed), so the manager comes back in that
; account and never in the one that gave the administrator rights.
;
; Exit codes: 0 installed; 1 cancelled by the user (NSIS); 2 /UPDATE without an installed
; copy; 3 the manager is still running (the installer waited for it in vain, or the
; uninstaller was started while it runs); 4 the Microsoft Edge WebView2 Runtime, which the
; window needs, is not installed for this machine or this account; 5 the folder holds a copy
; installed by the MSI; 6 /UPDATE with a setup older than the installed copy. A silent run
; (/S) says why in the log file
; %TEMP%\Kavrel-Plugins-Manager-setup.log instead of a message box.

; A 64-bit installer for a 64-bit program (and Wine without 32-bit support runs it).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define PRODUCT "Kavrel Plugins Manager"
!define PUBLISHER "Kavrel Audio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelPluginsManager"
!define WINDOW_NAME "Kavrel Plugins Manager.exe"
; How long /UPDATE waits for the running manager to close its files (tenths of a second).
!define WAIT_TENTHS 600
; The WebView2 Runtime's client key (the Evergreen runtime's product id) and Microsoft's page
; with its bootstrapper and standalone installers.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!define LOG_FILE "$TEMP\Kavrel-Plugins-Manager-setup.log"

!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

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

; Writes a line to the log file of silent runs (appended, so an administrator's tool that
; runs several installs keeps each reason). Failing to write it changes nothing.
!macro Log TEXT
  ClearErrors
  FileOpen $R9 "${LOG_FILE}" a
  ${IfNot} ${Errors}
    FileSeek $R9 0 END
    FileWrite $R9 "${TEXT}$\r$\n"
    FileClose $R9
  ${EndIf}
!macroend

; Stops the installer with an exit code: a message box, or in a silent run the log line.
!macro Refuse CODE TEXT
  ${If} ${Silent}
    !insertmacro Log "${PRODUCT} ${VERSION}: ${TEXT}"
  ${Else}
    MessageBox MB_ICONSTOP "${TEXT}"
  ${EndIf}
  SetErrorLevel ${CODE}
  Quit
!macroend

!ifdef WINDOW_EXE
; Sets $R5 to the WebView2 Runtime's version when Microsoft's documented keys show one for
; this machine (the 32-bit registry view, where its updater keeps it on 64-bit Windows) or
; for this account, else to "". A value of "" or "0.0.0.0" means not installed.
Function FindWebView2
  SetRegView 32
  ReadRegStr $R5 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  SetRegView 64
  ${If} $R5 == ""
  ${OrIf} $R5 == "0.0.0.0"
    ReadRegStr $R5 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $R5 == "0.0.0.0"
    StrCpy $R5 ""
  ${EndIf}
FunctionEnd
!endif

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
    !insertmacro Refuse 2 "There is no installed copy of ${PRODUCT} to update."
  ${EndIf}

  ; The manager starts /UPDATE only with a newer release it has verified. The consent prompt
  ; shows who signed the file it starts, but not which release: an older signed setup put
  ; in the update folder in its place would look the same there. Refusing to go back in
  ; /UPDATE keeps such a swap from installing an older release with administrator rights.
  ${If} $Update == 1
    ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ${VersionCompare} "${VERSION}" "$R3" $R4
    ${If} $R4 == 2
      !insertmacro Refuse 6 "This setup (${VERSION}) is older than the installed ${PRODUCT} ($R3): nothing was changed."
    ${EndIf}
  ${EndIf}

  ; A copy that Windows Installer keeps (the MSI's marker beside it) is updated and removed
  ; with the MSI; files written over it here would be put back or removed behind the
  ; setup's back, and Apps & features would list the program twice.
  ${If} ${FileExists} "$INSTDIR\installed-by-package"
    !insertmacro Refuse 5 "${PRODUCT} is installed in $INSTDIR by its Windows Installer package (MSI): update or remove it with the MSI."
  ${EndIf}

!ifdef WINDOW_EXE
  ; Without the runtime the window cannot start: say so before anything is copied.
  Call FindWebView2
  ${If} $R5 == ""
    ${If} ${Silent}
      !insertmacro Log "${PRODUCT} ${VERSION}: the Microsoft Edge WebView2 Runtime is not installed (install it from ${WEBVIEW2_PAGE}, then run this setup again); nothing was installed"
    ${Else}
      MessageBox MB_ICONEXCLAMATION|MB_YESNO "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the runtime from Microsoft's page, then run this setup again. Open the page now?" IDNO +2
      ; Through Explorer, so the browser does not run with the installer's administrator rights.
      Exec '"$WINDIR\explorer.exe" "${WEBVIEW2_PAGE}"'
    ${EndIf}
    SetErrorLevel 4
    Quit
  ${EndIf}
!endif
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

; True (jumps to IN_USE) when a program of the installed copy is running: Windows keeps a
; running program's file from being opened for writing.
!macro JumpIfRunning FILE IN_USE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $R4 "${FILE}" a
    ${If} ${Errors}
      Goto ${IN_USE}
    ${EndIf}
    FileClose $R4
  ${EndIf}
!macroend

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ; Deleting under a running manager would leave its files and folder behind while the
  ; Apps & features entry went: refuse before anything is removed.
  !insertmacro JumpIfRunning "$INSTDIR\krl.exe" un_running
  !insertmacro JumpIfRunning "$INSTDIR\${WINDOW_NAME}" un_running
  Return
un_running:
  !insertmacro Refuse 3 "${PRODUCT} is running: close it, then remove it again."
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
        !insertmacro Refuse 3 "${PRODUCT} is still running: close it and run the installer again."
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
