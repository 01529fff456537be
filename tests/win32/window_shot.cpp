// Shows the Win32 window with a fixture uploaded into the simulator on a COM port and saves what
// it looks like: picupload-shot.exe OUTPUT.png PORT [FILE.hex]. Used by scripts/screenshot
// under Wine.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/window/fake_view.h"
#include "win32/main_window.h"

namespace {

// Dispatches messages for `ms` milliseconds, waking at least every 10 ms, so the window paints and
// the worker's posts are handled.
void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

std::uint32_t Crc(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones only when the low bit is set, so the polynomial is XORed in just
    // for those bits, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A PNG chunk is its data length, then type and data, then the CRC over type and data.
void Chunk(std::string& png, const char* type, const std::string& data) {
  Put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  Put32(png, Crc(body));
}

// An RGB image as a PNG of stored (uncompressed) deflate blocks: no library needed.
std::string Png(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    // Each row starts with filter byte 0, meaning no filtering, followed by width × 3 bytes.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * width * 3,
               static_cast<std::size_t>(width) * 3);
  }
  std::string z = "\x78\x01";
  // The Adler-32 sum of the raw data, which zlib appends after the blocks.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // The `at == 0` term still emits one final empty block when there is no data. For 70000 raw
  // bytes, the blocks are 65535 and 4465 bytes, and only the second is marked last.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    // Stored-block length and its complement, each little-endian.
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  Put32(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  Put32(header, static_cast<std::uint32_t>(width));
  Put32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  // With no output path or port, the program exits with 2 and does nothing.
  if (argc < 3) return 2;
  const std::string output = argv[1];
  const int port = std::atoi(argv[2]);
  const std::filesystem::path file =
      argc > 3 ? std::filesystem::path(argv[3])
               : std::filesystem::path(PICUPLOAD_FIXTURES) / "blink.inhx32.hex";
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  picupload::support::TempDir dir;
  dir.Write("picupload.ini", "[COM]\r\nPort=" + std::to_string(port) + "\r\n");
  picupload::window::testing_support::FakeDialogs dialogs;
  // The fake file dialog answers the Go click with this file.
  dialogs.files.push_back(file);
  picupload::win32::MainWindow window(dialogs, dir / "picupload.exe");
  window.Show(SW_SHOWNORMAL);
  Pump(300);
  SendMessageW(window.ControlHandle(picupload::window::Control::kGo), BM_CLICK, 0, 0);
  // Waits up to 300 × 100 ms, which is 30 s, for the upload to end.
  for (int i = 0; i < 300 && window.Running(); ++i) Pump(100);
  // Gives the outcome and final repaint time to reach the screen before capture.
  Pump(500);

  // What the screen shows of the window, frame included.
  RECT rect;
  GetWindowRect(window.Handle(), &rect);
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  // The negative height makes the DIB top-down, so row 0 is the window's top.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  // The copy is taken from the screen, so anything covering the window is captured too.
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  // Ensures the blit is finished before the bits are read.
  GdiFlush();
  // DIB rows are padded to 4 bytes: a width of 101 needs 303 bytes, so the stride is 304.
  const int stride = (width * 3 + 3) & ~3;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto* pixel = static_cast<const std::uint8_t*>(bits) + y * stride + x * 3;
      auto* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // The DIB stores pixels as blue, green, red; they are reordered to RGB for the PNG.
      out[0] = pixel[2];
      out[1] = pixel[1];
      out[2] = pixel[0];
    }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  std::ofstream(output, std::ios::binary) << Png(width, height, rgb);
  // Prints the last outcome text the fake dialogs received, for the calling script to read.
  std::printf("%s\n", dialogs.messages.empty() ? "(no outcome)" : dialogs.messages.back().c_str());
  return 0;
}
