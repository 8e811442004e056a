; The lumora installer (makensis; scripts/package gives the defines):
;   VERSION   the version shown and registered (1 to 4 numbers)
;   VERSION4  the same with four numbers, for the version resource
;   STAGE     the folder of stripped files to install
;   OUTFILE   the setup program to write
;   FILES     an include with the INSTALL_FILES and UNINSTALL_FILES macros,
;             listing STAGE's files in a fixed order
; /S installs (and the uninstaller uninstalls) silently. So does the
; environment's LUMORA_SETUP_SILENT=1: the app starts an update's installer
; with no arguments, and a test of that path needs it silent.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\lumora"
!define PROGRAM "lumora.exe"
; How long the setup waits for a running lumora.exe of the install folder.
!define PROGRAM_EXIT_WAIT_MS 60000
!define WAIT_TIMEOUT 0x102
; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
!define WAIT_AND_QUERY_ACCESS 0x00101000
!define TH32CS_SNAPPROCESS 2
; PROCESSENTRY32W on 64-bit Windows: the System plugin packs members, so the
; padding before th32DefaultHeapID is written out.
!define PROCESSENTRY32W_SIZE 568

!include "${FILES}"

Name "lumora"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\lumora"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey "ProductName" "lumora"
VIAddVersionKey "CompanyName" "lumora"
VIAddVersionKey "FileDescription" "lumora setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "lumora"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Waits until no lumora.exe started from the install folder runs (an update
; is started by the program, which exits right after); gives up after
; PROGRAM_EXIT_WAIT_MS with a message and stops the setup, so no file is
; replaced under a running program.
!macro WAIT_FOR_PROGRAM un
Function ${un}WaitForProgram
  System::Call 'kernel32::CreateToolhelp32Snapshot(i ${TH32CS_SNAPPROCESS}, i 0) p .R0'
  IntPtrCmp $R0 -1 done
  System::Call '*(i ${PROCESSENTRY32W_SIZE}, i, i, i, p, i, i, i, i, i, &w260) p .R1'
  System::Call 'kernel32::Process32FirstW(p R0, p R1) i .R2'
  loop:
    IntCmp $R2 0 finished
    System::Call '*$R1(i, i, i .R3, i, p, i, i, i, i, i, &w260 .R4)'
    StrCmp $R4 "${PROGRAM}" 0 next
    System::Call 'kernel32::OpenProcess(i ${WAIT_AND_QUERY_ACCESS}, i 0, i R3) p .R5'
    IntPtrCmp $R5 0 next
    StrCpy $R6 ""
    System::Call 'kernel32::QueryFullProcessImageNameW(p R5, i 0, w .R6, *i ${NSIS_MAX_STRLEN})'
    StrCmp $R6 "$INSTDIR\${PROGRAM}" 0 close
    System::Call 'kernel32::WaitForSingleObject(p R5, i ${PROGRAM_EXIT_WAIT_MS}) i .R7'
    IntCmp $R7 ${WAIT_TIMEOUT} 0 close close
    System::Call 'kernel32::CloseHandle(p R5)'
    System::Free $R1
    System::Call 'kernel32::CloseHandle(p R0)'
    MessageBox MB_OK|MB_ICONSTOP "lumora is still running. Close it and start the setup again." /SD IDOK
    SetErrorLevel 2
    Quit
    close:
    System::Call 'kernel32::CloseHandle(p R5)'
    next:
    System::Call 'kernel32::Process32NextW(p R0, p R1) i .R2'
    Goto loop
  finished:
  System::Free $R1
  System::Call 'kernel32::CloseHandle(p R0)'
  done:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAM ""
!insertmacro WAIT_FOR_PROGRAM "un."

!macro SILENT_FROM_ENVIRONMENT
  ReadEnvStr $0 LUMORA_SETUP_SILENT
  StrCmp $0 "1" 0 +2
  SetSilent silent
!macroend

Function .onInit
  SetRegView 64
  !insertmacro SILENT_FROM_ENVIRONMENT
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro SILENT_FROM_ENVIRONMENT
FunctionEnd

Section "lumora"
  SetShellVarContext all
  Call WaitForProgram
  ; Every DLL beside the program: it loads them by bare name.
  !insertmacro INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\lumora.lnk" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "lumora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "lumora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the setup installed, file by file, and the folders once
; empty; the user's data (under APPDATA) is not the program's to remove.
Section "Uninstall"
  SetShellVarContext all
  Call un.WaitForProgram
  !insertmacro UNINSTALL_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\lumora.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
