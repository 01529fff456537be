// The COM ports as Windows' device installer knows them: the Ports class, each device's
// "PortName" from its registry key, its friendly name and its device instance ID; then the COM
// names among the DOS devices that have no such entry.
#include <windows.h>
// After windows.h, before the headers that declare GUIDs and property keys: they are then
// defined here, with nothing else to link.
#include <initguid.h>
// after initguid.h
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/unique_handle.h"
#include "common/utf16.h"
#include "link/port_list.h"

namespace picupload::link {

namespace {

struct DeviceInfoSetDestroy {
  void operator()(void* set) const noexcept { SetupDiDestroyDeviceInfoList(set); }
};
using UniqueDeviceInfoSet = std::unique_ptr<void, DeviceInfoSetDestroy>;

// A string from a buffer the system filled, up to its first NUL (a REG_MULTI_SZ gives its
// first string).
std::wstring UpToNul(const std::vector<wchar_t>& buffer) {
  std::wstring text(buffer.begin(), buffer.end());
  return text.substr(0, text.find(L'\0'));
}

std::string RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD bytes = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &bytes);
  if (bytes == 0) return "";
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(
          set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
          static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr))
    return "";
  return Utf8(UpToNul(buffer));
}

// The product string the USB device itself reports ("FT232R USB UART"), where Windows keeps it.
std::string BusReportedDescription(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DEVPROPTYPE type = 0;
  DWORD bytes = 0;
  SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr, 0,
                            &bytes, 0);
  if (bytes == 0) return "";
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()),
                                 static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return "";
  return Utf8(UpToNul(buffer));
}

std::string InstanceId(DEVINST instance) {
  ULONG length = 0;
  if (CM_Get_Device_ID_Size(&length, instance, 0) != CR_SUCCESS) return "";
  std::vector<wchar_t> buffer(length + 1, L'\0');
  if (CM_Get_Device_IDW(instance, buffer.data(), static_cast<ULONG>(buffer.size()), 0) !=
      CR_SUCCESS)
    return "";
  return Utf8(UpToNul(buffer));
}

std::string PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY opened = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // This call's failure is INVALID_HANDLE_VALUE, not the null key the owner takes for none.
  if (opened == INVALID_HANDLE_VALUE) return "";
  const UniqueRegistryKey key(opened);
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key.Get(), L"PortName", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ || bytes == 0)
    return "";
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key.Get(), L"PortName", nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return "";
  return Utf8(UpToNul(buffer));
}

PortInfo Describe(HDEVINFO set, SP_DEVINFO_DATA& device, std::string comName) {
  PortInfo port;
  port.device = std::move(comName);
  port.friendlyName = RegistryProperty(set, device, SPDRP_FRIENDLYNAME);
  port.manufacturer = RegistryProperty(set, device, SPDRP_MFG);
  port.driver = RegistryProperty(set, device, SPDRP_SERVICE);
  port.product = BusReportedDescription(set, device);
  port.instanceId = InstanceId(device.DevInst);

  WindowsDeviceId parsed = ParseWindowsDeviceId(port.instanceId);
  if (parsed.transport == PortTransport::kUsb && !parsed.vendorId)
    parsed = ParseWindowsDeviceId(RegistryProperty(set, device, SPDRP_HARDWAREID));
  // One interface of a composite USB device: the serial number is in its parent's ID.
  DEVINST parent = 0;
  if (parsed.transport == PortTransport::kUsb && parsed.serialNumber.empty() &&
      CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS)
    parsed.serialNumber = ParseWindowsDeviceId(InstanceId(parent)).serialNumber;
  port.transport = parsed.transport;
  port.vendorId = parsed.vendorId;
  port.productId = parsed.productId;
  port.serialNumber = parsed.serialNumber;
  return port;
}

// The COM names that have a DOS device behind them, asked name by name: Wine's list of all
// names leaves out the ports linked into its prefix. Asking opens no port.
std::vector<std::string> ComDeviceNames() {
  std::vector<std::string> names;
  std::vector<wchar_t> target(1024);
  for (int port = 1; port <= 255; ++port) {
    const std::wstring name = L"COM" + std::to_wstring(port);
    if (QueryDosDeviceW(name.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0 ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER)
      names.push_back("COM" + std::to_string(port));
  }
  return names;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts() {
  const HDEVINFO found =
      SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (found == INVALID_HANDLE_VALUE) {
    const std::error_code code = LastSystemError();
    throw Error("Unable to list the serial ports: " + code.message(), code);
  }
  const UniqueDeviceInfoSet set(found);
  std::vector<PortInfo> ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(found, index, &device); ++index) {
    std::string name = PortName(found, device);
    // The Ports class holds printer ports too (LPT1).
    if (!ComPortNumber(name)) {
      const auto fromFriendlyName =
          ComNameInFriendlyName(RegistryProperty(found, device, SPDRP_FRIENDLYNAME));
      if (!fromFriendlyName) continue;
      name = *fromFriendlyName;
    }
    ports.push_back(Describe(found, device, std::move(name)));
  }
  AddComDeviceNames(ports, ComDeviceNames());
  SortMostUsefulFirst(ports);
  return ports;
}

}  // namespace picupload::link
