; The Windows installer: ostrel3-update-setup-<version>.exe (NSIS 3, makensis). make-setup.sh
; makes it; by hand:
;
;   makensis -DOSTREL_VERSION=1.0.0 -DOSTREL_SOURCE_DIR=<tree> -DOSTREL_BUILD_DIR=<Windows build>
;            -DOSTREL_PROGRAM_DIR=<the programs to install> -DOSTREL_TEXTS=<setup-texts.py's .nsh>
;            [-DOSTREL_OUTPUT_DIR=<folder>] [-DOSTREL_SIGN=<sign.sh>] installer/windows/ostrel3-update.nsi
;
; It installs the window program, the terminal program and the container tool into
; Program Files\Tavrin\Vorla Ostrel 3 OS Update, puts the program in the Start menu for every
; user, and registers an uninstaller in Add/Remove Programs ("Apps"). It speaks English,
; German, French and Japanese: the system's language unless the user picks another (the
; choice is remembered for the next setup and the uninstaller). /S installs and uninstalls
; without asking; /D=<folder> (last) installs elsewhere. The instrument's driver is the
; maker's own and is not part of this installer. With OSTREL_SIGN, the uninstaller and the
; setup are signed with that command as makensis writes them.

; A 64-bit installer for the 64-bit programs (and so it runs where wine64 alone is installed).
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef OSTREL_VERSION
  !error "OSTREL_VERSION is not defined (-DOSTREL_VERSION=1.0.0)"
!endif
!ifndef OSTREL_SOURCE_DIR
  !error "OSTREL_SOURCE_DIR is not defined (the source tree)"
!endif
!ifndef OSTREL_BUILD_DIR
  !error "OSTREL_BUILD_DIR is not defined (the Windows build folder)"
!endif
!ifndef OSTREL_PROGRAM_DIR
  !error "OSTREL_PROGRAM_DIR is not defined (the stripped and signed programs, make-setup.sh)"
!endif
!ifndef OSTREL_TEXTS
  !error "OSTREL_TEXTS is not defined (the languages and texts, setup-texts.py)"
!endif
!ifndef OSTREL_OUTPUT_DIR
  !define OSTREL_OUTPUT_DIR "${OSTREL_BUILD_DIR}"
!endif
!ifdef OSTREL_SIGN
  !uninstfinalize '"${OSTREL_SIGN}" "%1"' = 0
  !finalize '"${OSTREL_SIGN}" "%1"' = 0
!endif

!define PRODUCT "Vorla Ostrel 3 OS Update"
!define PUBLISHER "Tavrin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel3-update"
; The Start menu entry carries the program's name in the setup's language: its path is kept
; in the registration, for the uninstaller and for a later setup in another language.
!define SHORTCUT_VALUE "StartMenuShortcut"
; The catalogs of the programs' texts, one per language (po/LINGUAS), beside the programs in
; share\locale, where they look for them.
!define CATALOG "LC_MESSAGES\ostrel3-update.mo"
!macro InstallCatalog LANG
  SetOutPath "$INSTDIR\share\locale\${LANG}\LC_MESSAGES"
  File "${OSTREL_BUILD_DIR}/share/locale/${LANG}/LC_MESSAGES/ostrel3-update.mo"
!macroend
!macro RemoveCatalog LANG
  Delete "$INSTDIR\share\locale\${LANG}\${CATALOG}"
  RMDir "$INSTDIR\share\locale\${LANG}\LC_MESSAGES"
  RMDir "$INSTDIR\share\locale\${LANG}"
!macroend

Name "$(SETUP_NAME)"
OutFile "${OSTREL_OUTPUT_DIR}/ostrel3-update-setup-${OSTREL_VERSION}.exe"
InstallDir "$PROGRAMFILES64\${PUBLISHER}\${PRODUCT}"
; An earlier installation's folder, wherever it was put.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "$(SETUP_NAME) ${OSTREL_VERSION}"

VIProductVersion "${OSTREL_VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${OSTREL_VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${OSTREL_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${OSTREL_BUILD_DIR}/resources/ui/ostrel3-update.ico"
!define MUI_UNICON "${OSTREL_BUILD_DIR}/resources/ui/ostrel3-update.ico"
!define MUI_ABORTWARNING
; The setup runs elevated: a program it started would run with the administrator's rights
; too. So the finish page does not offer to start it; the Start menu has it, as it says.
!define MUI_FINISHPAGE_TEXT "$(FINISH_TEXT)"
; The language: the one chosen before (remembered here), else the system's, offered in a
; list of all four whatever the system's code page.
!define MUI_LANGDLL_REGISTRY_ROOT HKLM
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Installer Language"
!define MUI_LANGDLL_ALLLANGUAGES

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The languages and the setup's own texts in each (MUI_LANGUAGE, LangString SETUP_NAME,
; SHORTCUT_COMMENT, FINISH_TEXT), and the macros InstallCatalogs and RemoveCatalogs.
!include "${OSTREL_TEXTS}"
!insertmacro MUI_RESERVEFILE_LANGDLL

Function .onInit
  ; The 64-bit registry, as the programs are 64-bit.
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${OSTREL_PROGRAM_DIR}/ostrel3-update.exe"
  File "${OSTREL_PROGRAM_DIR}/ostrel3-update-cli.exe"
  File "${OSTREL_PROGRAM_DIR}/ostrel3-cab.exe"
  File "/oname=README.txt" "${OSTREL_SOURCE_DIR}/installer/windows/README.txt"
  !insertmacro InstallCatalogs
  SetOutPath "$INSTDIR"

  ; An entry of an earlier setup in another language goes; this one's takes its place.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "${SHORTCUT_VALUE}"
  ${If} $0 != ""
    Delete "$0"
  ${EndIf}
  CreateShortcut "$SMPROGRAMS\$(SETUP_NAME).lnk" "$INSTDIR\ostrel3-update.exe" "" \
    "$INSTDIR\ostrel3-update.exe" 0 SW_SHOWNORMAL "" "$(SHORTCUT_COMMENT)"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "$(SETUP_NAME)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${OSTREL_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ostrel3-update.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "${SHORTCUT_VALUE}" "$SMPROGRAMS\$(SETUP_NAME).lnk"
  ; Also when installed silently, where the pages that would remember it are not shown.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Installer Language" "$LANGUAGE"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "${SHORTCUT_VALUE}"
  ${If} $0 != ""
    Delete "$0"
  ${EndIf}
  Delete "$SMPROGRAMS\$(SETUP_NAME).lnk"
  Delete "$INSTDIR\ostrel3-update.exe"
  Delete "$INSTDIR\ostrel3-update-cli.exe"
  Delete "$INSTDIR\ostrel3-cab.exe"
  Delete "$INSTDIR\README.txt"
  !insertmacro RemoveCatalogs
  RMDir "$INSTDIR\share\locale"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: whatever the user put there stays.
  RMDir "$INSTDIR"
  RMDir "$PROGRAMFILES64\${PUBLISHER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
