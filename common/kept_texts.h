#pragma once
// Texts and values the program keeps exactly as its users know them: their scripts, their habits
// and their screenshots expect them byte for byte, French and misspellings included. Each says
// why it stays as it is; change none of them to make it "better". The window's control captions
// stay in window/control_table.h, beside the table they fill.

namespace picupload {

// ---- Input/output error numbers ----
// The numbers the I/O messages are keyed by: Windows' numbering, used on every system so that a
// message reads the same everywhere (a POSIX errno is mapped onto them by IoNumberOf).
enum IoNumber : int {
  // A system error that none of the numbers below stands for.
  kIoNoNumber = -1,
  // Kept: ENOENT, and Windows' own ERROR_FILE_NOT_FOUND.
  kIoFileNotFound = 2,
  // Kept: ENOTDIR, ENAMETOOLONG and the other bad names, and ERROR_PATH_NOT_FOUND.
  kIoInvalidName = 3,
  // Kept: EMFILE, ENFILE, and ERROR_TOO_MANY_OPEN_FILES.
  kIoTooManyOpenFiles = 4,
  // Kept: a refused permission, a folder where a file was asked for, a read-only file system.
  kIoAccessDenied = 5,
  // Kept: a file another program holds (a log another upload writes), ERROR_SHARING_VIOLATION.
  kIoSharingViolation = 32,
  // Kept: a write that takes nothing, ENOSPC, EFBIG.
  kIoDiskFull = 101,
  // Kept though the program raises neither: a Windows system code is used as the number itself,
  // so the table of texts answers for every number it lists, and these two belong to it.
  kIoReadBeyondEnd = 100,
  kIoInvalidNumericInput = 106,
};

namespace kept {

// The texts of the numbers above, worded as users have always read them.
inline constexpr char kIoFileNotFoundText[] = "The specified file was not found";
inline constexpr char kIoInvalidNameText[] = "The specified path is invalid";
inline constexpr char kIoTooManyOpenFilesText[] = "Too many open files";
inline constexpr char kIoAccessDeniedText[] = "File access denied";
inline constexpr char kIoDiskFullText[] = "Disk full";
inline constexpr char kIoReadBeyondEndText[] = "Read beyond end of file";
inline constexpr char kIoInvalidNumericInputText[] = "Invalid numeric input";

// ---- The upload's messages ----
// Users' scripts and habits wait for this very line; "Programmation" stays, French as it is.
inline constexpr char kSuccessText[] =
    "Programmation complete and successful, please do OFF/ON cycle !!";
inline constexpr char kCanceledText[] = "Programmation has been canceled !";
// The status bar shows it; its width also sizes the status bar's first panel.
inline constexpr char kDetectedText[] = "Ok, Bootloader detected !";
// Asked before an upload that sends words of the bootloader region; "proceed !" stays a
// statement, as users know the question.
inline constexpr char kOverlapQuestion[] =
    "Warning !! Code is overlapping boot loader code space address >= 0x1FA0 to 0x1FFF, proceed !";

// ---- The HEX reader ----
// The French message for code in the bootloader's region: users and their notes search for it as
// it stands. The address and the word follow it in hexadecimal.
inline constexpr char kBootloaderCodeText[] =
    "Erreur fatale, code valide (<>0x3FFF) dans la section du bootloader, adresse : 0x";
// Its end, after " code=0x" and the word; "à" in UTF-8.
inline constexpr char kBootloaderCodeTextEnd[] =
    ", ceci peut aboutir \xC3\xA0 une programmation partielle de ce programme !!";

// ---- The window ----
// The window's caption names the chip the tool is for.
inline constexpr char kWindowCaption[] = "PIC 16F876A Vexilor";
// The boxes' title and the taskbar's, with its "16C786A": it differs from the caption, and users
// know the boxes by it. Keep both as they are.
inline constexpr char kApplicationTitle[] = "Pic 16C786A Vexilor";
// The status bar's two panels: a release date and an author's name, the same on every machine
// (neither the file's date nor the user). They also size the panels.
inline constexpr char kStatusDate[] = "10/01/12";
inline constexpr char kStatusSignature[] = "P.Quelbrin";
// The open dialog's file type, French as users know it, and its pattern.
inline constexpr char kHexFileType[] = "Fichier HEX";
inline constexpr char kHexFilePattern[] = "*.hex";
// The title of the question before code of the bootloader region is sent, in English beside the
// application's own title.
inline constexpr char kConfirmTitle[] = "Confirm";
// The grid's column headers, with their two leading spaces.
inline constexpr char kAddressHeader[] = "  Address";
inline constexpr char kOpcodeHeader[] = "  Opcode";
// The widest address cell the grid shows (a record of 127 words at the last address): the grid's
// font is chosen so that it fits.
inline constexpr char kWidestAddressCell[] = "(127) 0x1FFF";

// ---- The settings ----
// The folder the open dialog offers when the settings file names none, a Windows path even on
// Linux: existing settings files hold it and must read back the same; where it does not exist,
// the dialog opens in its own fallback.
inline constexpr char kDefaultInitialFolder[] = "E:\\Projets\\Tarvosk\\Soft\\Pic\\progr\\";

}  // namespace kept
}  // namespace picupload
