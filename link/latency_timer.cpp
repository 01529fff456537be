/*
 * Finds a USB serial adapter's latency timer and turns it into a note for the user. On Linux the
 * tty name behind the device leads to a sysfs file, which is read, set to kWantedLatencyTimerMs
 * when above it, and read back; advice is given only if the value stays above. On Windows the
 * FTDIBUS registry tree is searched for the instance whose PortName matches, and its LatencyTimer
 * is only read. Both AdapterLatencyNote variants catch exceptions and return an empty string when
 * nothing applies.
 */
#include "link/latency_timer.h"

#include "common/file.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "common/unique_handle.h"
#endif

namespace picupload::link {

std::optional<std::filesystem::path> FindLatencyTimerFile(const std::filesystem::path& sysfsRoot,
                                                          const std::string& ttyName) {
  if (ttyName.empty()) return std::nullopt;
  const std::filesystem::path device = sysfsRoot / "class" / "tty" / ttyName / "device";
  // The bus entry first: its path is the short one to give in advice.
  const std::filesystem::path candidates[] = {
      sysfsRoot / "bus" / "usb-serial" / "devices" / ttyName / "latency_timer",
      device / "latency_timer",
      device / ".." / "latency_timer",
  };
  for (const auto& candidate : candidates) {
    std::error_code error;
    // A missing path and a failed check both count as absent; the first regular file wins, so the
    // bus entry is preferred.
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    // "device" is a link: ".." means the parent of where it leads, which only the system knows.
    return ResolvedPath(candidate);
  }
  return std::nullopt;
}

std::optional<int> ReadLatencyTimerMs(const std::filesystem::path& file) {
  std::ifstream in(file);
  int ms = -1;
  // A file reading "16" gives 16; no number, a negative one or a file that cannot be opened gives
  // none.
  if (!(in >> ms) || ms < 0) return std::nullopt;
  return ms;
}

std::string LinuxLatencyTimerAdvice(int ms, const std::filesystem::path& file) {
  return "The serial adapter holds every reply for up to " + std::to_string(ms) +
         " ms (its latency timer), which slows the upload; lower it with: echo " +
         std::to_string(kWantedLatencyTimerMs) + " | sudo tee " + file.string();
}

std::string LatencyTimerNote(std::optional<int> found, std::optional<int> now,
                             const std::filesystem::path& file) {
  // With found 16 and now 1 the note is empty; with now 16, or none because the read-back failed,
  // the advice names 16, the value first found.
  if (!found || *found <= kWantedLatencyTimerMs) return "";
  if (now && *now <= kWantedLatencyTimerMs) return "";
  return LinuxLatencyTimerAdvice(*found, file);
}

std::string FtdiLatencyTimerAdvice(int ms, const std::string& portName) {
  return "The FTDI adapter on " + portName + " holds every reply for up to " + std::to_string(ms) +
         " ms (its latency timer), which slows the upload; set Latency Timer to " +
         std::to_string(kWantedLatencyTimerMs) +
         " ms in Device Manager (the port's Properties, Port Settings, Advanced)";
}

#ifndef _WIN32

namespace {
bool WriteLatencyTimerMs(const std::filesystem::path& file, int ms) {
  std::ofstream out(file);
  out << ms << "\n";
  out.flush();
  // True only if the file opened and the write and flush left the stream good; the caller still
  // reads back.
  return static_cast<bool>(out);
}
}  // namespace

std::string AdapterLatencyNote(const std::string& device, const std::filesystem::path& sysfsRoot) {
  try {
    // A stable name (/dev/serial/by-id/...) leads to the tty that sysfs knows by its own name.
    const std::string name = ResolvedPath(device).filename().string();
    const auto file = FindLatencyTimerFile(sysfsRoot, name);
    if (!file) return "";
    const auto found = ReadLatencyTimerMs(*file);
    // A timer already at or below 1 ms is neither written nor mentioned.
    if (!found || *found <= kWantedLatencyTimerMs) return "";
    // Writable where a udev rule or root allows it; the advice is for everyone else. The driver
    // may also take the write and keep its value: only reading back tells.
    const bool written = WriteLatencyTimerMs(*file, kWantedLatencyTimerMs);
    // A failed write passes found as now, so the advice follows without a read-back.
    return LatencyTimerNote(found, written ? ReadLatencyTimerMs(*file) : found, *file);
  } catch (const std::exception&) {
    return "";
  }
}

#else

namespace {

// Not Valid() when the key is missing or cannot be read.
UniqueRegistryKey OpenKey(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  return UniqueRegistryKey(key);
}

std::vector<std::wstring> SubkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // The length goes in as the buffer's size and comes back as the name's length; enumeration
    // ends at the first index that does not succeed.
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  return names;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  // Each character at or above 0x80 becomes '?', so such a name never equals an ASCII port name.
  for (const wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

std::string AdapterLatencyNote(const std::string& device, const std::filesystem::path&) {
  try {
    std::string port = device;
    const std::string prefix = "\\\\.\\";
    // A device given as \\.\com5 is compared as COM5: the prefix is dropped and both sides are
    // upper-cased.
    if (port.rfind(prefix, 0) == 0) port = port.substr(prefix.size());
    port = Upper(port);
    // Each FTDI device has one key per instance, whose parameters name its COM port.
    const UniqueRegistryKey bus =
        OpenKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
    if (!bus.Valid()) return "";
    for (const auto& deviceName : SubkeyNames(bus.Get())) {
      const UniqueRegistryKey deviceKey = OpenKey(bus.Get(), deviceName);
      if (!deviceKey.Valid()) continue;
      for (const auto& instance : SubkeyNames(deviceKey.Get())) {
        const UniqueRegistryKey parameters =
            OpenKey(deviceKey.Get(), instance + L"\\Device Parameters");
        if (!parameters.Valid()) continue;
        wchar_t portName[64] = {};
        // RegGetValueW takes the size in bytes; it is reset before the DWORD read below.
        DWORD size = sizeof portName;
        if (RegGetValueW(parameters.Get(), nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, portName,
                         &size) != ERROR_SUCCESS ||
            Upper(Narrow(portName)) != port)
          continue;
        DWORD ms = 0;
        size = sizeof ms;
        // The first instance whose PortName matches ends the search: an unreadable LatencyTimer
        // there gives no note.
        if (RegGetValueW(parameters.Get(), nullptr, L"LatencyTimer", RRF_RT_REG_DWORD, nullptr, &ms,
                         &size) != ERROR_SUCCESS)
          return "";
        if (ms <= static_cast<DWORD>(kWantedLatencyTimerMs)) return "";
        return FtdiLatencyTimerAdvice(static_cast<int>(ms), port);
      }
    }
  } catch (const std::exception&) {
  }
  return "";
}

#endif

}  // namespace picupload::link
