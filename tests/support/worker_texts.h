#pragma once
// The upload's outcome texts exactly as the user reads them, written out here so
// that tests never compare the code's constants with themselves.
namespace picupload::support {

inline constexpr char kSuccessBox[] =
    "Programmation complete and successful, please do OFF/ON cycle !!";
inline constexpr char kCanceledBox[] = "Programmation has been canceled !";
inline constexpr char kDetectedStatus[] = "Ok, Bootloader detected !";

}  // namespace picupload::support
