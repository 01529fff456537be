#pragma once
// A USB serial adapter passes received bytes on only when its packet is full or its latency
// timer runs out, so every one-byte acknowledgement waits for the whole timer (16 ms by
// default on FTDI chips). Where the driver exposes the timer, this finds it, lowers it when
// allowed, and words the advice for when it stays high.
#include <filesystem>
#include <optional>
#include <string>

namespace picupload::link {

// The timer a link needs: anything above it is waited out on every frame.
inline constexpr int kWantedLatencyTimerMs = 1;

// Linux: the file in which the driver of the tty `ttyName` ("ttyUSB0") exposes the adapter's
// latency timer, under the sysfs root (normally "/sys"): the port's device folder, its parent,
// or the usb-serial bus entry (ftdi_sio). None when no driver exposes one.
std::optional<std::filesystem::path> FindLatencyTimerFile(const std::filesystem::path& sysfsRoot,
                                                          const std::string& ttyName);

// The timer in milliseconds as the file gives it; none when it cannot be read or is no number.
std::optional<int> ReadLatencyTimerMs(const std::filesystem::path& file);

// The note for a timer of `ms` that could not be lowered, with the command that lowers it.
std::string LinuxLatencyTimerAdvice(int ms, const std::filesystem::path& file);

// What to say once `file` gave `found` ms and, after an attempt to lower it, `now` ms (none:
// unreadable): the advice when the timer was above 1 ms and still is; empty otherwise.
std::string LatencyTimerNote(std::optional<int> found, std::optional<int> now,
                             const std::filesystem::path& file);

// Windows: the note for an FTDI port `portName` ("COM5") whose driver keeps a timer of `ms`.
std::string FtdiLatencyTimerAdvice(int ms, const std::string& portName);

// What the user should know about the latency of the adapter behind `device`, after the port
// was opened: on Linux the timer is lowered first where the file may be written; on Windows the
// FTDI driver's setting is read from the registry. Empty when the timer is low, unknown or not
// exposed. Never throws: a note is advice, not a condition of the upload.
std::string AdapterLatencyNote(const std::string& device,
                               const std::filesystem::path& sysfsRoot = "/sys");

}  // namespace picupload::link
