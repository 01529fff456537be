#include "sim/board_chip.h"

#include <gpsim/breakpoints.h>
#include <gpsim/eeprom.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/interface.h>
#include <gpsim/ioports.h>
#include <gpsim/p16f87x.h>
#include <gpsim/sim_context.h>
#include <gpsim/stimuli.h>
#include <gpsim/trigger.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace picboot::board {

namespace {

constexpr double kCyclesPerBit = kInstructionHz / kBaud;
// The self-timed erase and write of a 4-word block, about 2 ms, during which the processor
// stalls.
constexpr std::uint64_t kBlockWriteCycles = static_cast<std::uint64_t>(kInstructionHz * 0.002);
constexpr unsigned kErasedWord = 0x3FFF;

// gpsim's EEPROM_WIDE writes program memory one word at a time, 20 cycles after WR, while the
// processor runs on; and it reads through all 8 bits of EEADRH. The 'A' parts load the first
// three words of an aligned 4-word block into buffer registers and erase and write the whole
// block at the fourth (EEADR<1:0> = 11), stalling the processor for the write; EEADRH keeps 5
// bits. This class is that much of the 'A' part: data EEPROM stays gpsim's.
class BlockWriteFlash : public EEPROM_WIDE {
 public:
  BlockWriteFlash(Processor* chip, PIR* pir) : EEPROM_WIDE(chip, pir) {}

  void start_write() override {
    if ((eecon1.value.get() & EECON1::EEPGD) == 0) {
      EEPROM_WIDE::start_write();
      return;
    }
    const unsigned address = (eeadr.value.get() | (eeadrh.value.get() << 8)) & 0x1FFF;
    const unsigned data = (eedata.value.get() | (eedatah.value.get() << 8)) & 0x3FFF;
    const unsigned slot = address & 3;
    latches_[slot] = data;
    loaded_[slot] = true;
    eecon2.start_write();
    programWrite_ = true;
    // WR must read as set until EECON1's write returns, so even a buffer load ends a cycle later.
    if (slot != 3) {
      get_cycles().set_break(get_cycles().get() + 1, this);
      return;
    }
    // The block is erased and written while the processor stalls: time passes for the
    // peripherals (the USART goes on receiving), no instruction runs.
    WriteBlock(address & ~3u);
    for (std::uint64_t i = 0; i < kBlockWriteCycles; ++i) get_cycles().increment();
    get_cycles().set_break(get_cycles().get() + 1, this);
  }

  void start_program_memory_read() override {
    EEPROM_WIDE::start_program_memory_read();
    rd_adr &= 0x1FFF;
  }

  void callback() override {
    if (!programWrite_) {
      EEPROM_WIDE::callback();
      return;
    }
    Complete();
  }

  std::uint64_t blocksWritten = 0;

 private:
  // A buffer register that was not loaded since the last block write holds nothing the
  // programmer meant: erased here, which is what a bootloader without read-modify-write gets.
  void WriteBlock(unsigned blockAddress) {
    for (unsigned i = 0; i < 4; ++i) {
      cpu->init_program_memory_at_index(blockAddress + i, loaded_[i] ? latches_[i] : kErasedWord);
      loaded_[i] = false;
    }
    ++blocksWritten;
  }

  void Complete() {
    programWrite_ = false;
    write_is_complete();
    if (eecon1.value.get() & EECON1::WREN)
      eecon2.unready();
    else
      eecon2.unarm();
  }

  std::array<unsigned, 4> latches_{};
  std::array<bool, 4> loaded_{};
  bool programWrite_ = false;
};

class BoardPic : public P16F876A {
 public:
  BoardPic() : P16F876A("board") {}
  // Called once from P16F873::create with gpsim's own flash: ours takes its place before any
  // register is mapped. gpsim's object was never mapped, so deleting it is safe.
  void set_eeprom_wide(EEPROM_WIDE* theirs) override {
    flash = new BlockWriteFlash(this, pir2);
    flash->initialize(eeprom_memory_size());
    flash->set_intcon(&intcon_reg);
    P16F876A::set_eeprom_wide(flash);
    delete theirs;
  }
  BlockWriteFlash* flash = nullptr;
};

// Our end of RC7/RX: drives the line, idle high, one frame of 10 bits a byte.
class RxDriver : public TriggerObject {
 public:
  RxDriver() : pin_("board.rx_driver") {
    pin_.update_direction(1, true);
    pin_.putState(true);
  }
  IO_bi_directional& Pin() { return pin_; }

  void Send(const std::vector<std::uint8_t>& bytes) {
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    if (bit_ < 0) StartByte();
  }
  std::size_t Waiting() const { return queue_.size(); }
  // The byte on the wire now still ends; those after it never start.
  void DiscardWaiting() { queue_.clear(); }

  void callback() override {
    ++bit_;
    if (bit_ <= 8) {
      pin_.putState(((byte_ >> (bit_ - 1)) & 1) != 0);
    } else if (bit_ == 9) {
      pin_.putState(true);  // stop bit
    } else {
      bit_ = -1;
      if (!queue_.empty()) StartByte();
      return;
    }
    ScheduleNextBit();
  }

 private:
  void StartByte() {
    byte_ = queue_.front();
    queue_.pop_front();
    bit_ = 0;
    start_ = get_cycles().get();
    pin_.putState(false);  // start bit
    ScheduleNextBit();
  }
  void ScheduleNextBit() {
    const auto at = start_ + static_cast<std::uint64_t>(std::llround((bit_ + 1) * kCyclesPerBit));
    get_cycles().set_break(at, this);
  }

  IO_bi_directional pin_;
  std::deque<std::uint8_t> queue_;
  std::uint8_t byte_ = 0;
  int bit_ = -1;  // -1: idle
  std::uint64_t start_ = 0;
};

// Our end of RC6/TX: samples each bit in its middle after a falling edge, like a UART.
class TxListener : public TriggerObject {
 public:
  explicit TxListener(std::function<void(std::uint8_t)> deliver)
      : pin_(this, "board.tx_listener"), deliver_(std::move(deliver)) {}
  IOPIN& Pin() { return pin_; }

  void Edge(bool high) {
    if (high || bit_ >= 0) return;
    bit_ = 0;
    byte_ = 0;
    start_ = get_cycles().get();
    Schedule();
  }

  void callback() override {
    const bool high = pin_.getDrivenState();
    if (bit_ == 0) {
      if (high) {  // a glitch, not a start bit
        bit_ = -1;
        return;
      }
    } else if (bit_ <= 8) {
      if (high) byte_ |= static_cast<std::uint8_t>(1u << (bit_ - 1));
    } else {
      bit_ = -1;
      if (high) deliver_(byte_);  // a low stop bit is a framing error: dropped, as a UART does
      return;
    }
    ++bit_;
    Schedule();
  }

 private:
  class ListeningPin : public IOPIN {
   public:
    ListeningPin(TxListener* owner, const char* name) : IOPIN(name), owner_(owner) {}
    void setDrivenState(bool state) override {
      IOPIN::setDrivenState(state);
      owner_->Edge(state);
    }

   private:
    TxListener* owner_;
  };

  void Schedule() {
    const auto at = start_ + static_cast<std::uint64_t>(std::llround((bit_ + 0.5) * kCyclesPerBit));
    get_cycles().set_break(at > get_cycles().get() ? at : get_cycles().get() + 1, this);
  }

  ListeningPin pin_;
  std::function<void(std::uint8_t)> deliver_;
  std::uint8_t byte_ = 0;
  int bit_ = -1;
  std::uint64_t start_ = 0;
};

// Calls the run loop's tick every so many cycles and stops the run when it says so.
class Ticker : public TriggerObject {
 public:
  Ticker(std::uint64_t every, const std::function<bool(std::uint64_t)>& tick, std::uint64_t base)
      : every_(every), tick_(tick), base_(base) {
    get_cycles().set_break(get_cycles().get() + every_, this);
  }
  void callback() override {
    if (!tick_(get_cycles().get() - base_)) {
      stopped = true;
      bp.halt();
      return;
    }
    get_cycles().set_break(get_cycles().get() + every_, this);
  }
  bool stopped = false;

 private:
  std::uint64_t every_;
  const std::function<bool(std::uint64_t)>& tick_;
  std::uint64_t base_;
};

int HexByte(const std::string& line, std::size_t at) {
  if (at + 2 > line.size()) throw std::runtime_error("HEX line too short: " + line);
  return std::stoi(line.substr(at, 2), nullptr, 16);
}

}  // namespace

struct Chip::Parts {
  BoardPic* pic = nullptr;
  std::unique_ptr<RxDriver> rx;
  std::unique_ptr<TxListener> tx;
  std::unique_ptr<Stimulus_Node> rxNode, txNode;
  std::uint64_t startCycle = 0;
};

Chip::Chip(std::function<void(std::uint8_t)> toHost) : parts_(std::make_unique<Parts>()) {
  initialize_gpsim_core();
  auto* pic = new BoardPic();
  pic->create();
  pic->create_invalid_registers();
  CSimulationContext::GetContext()->add_processor(pic);
  pic->set_frequency(kCrystalHz);
  parts_->pic = pic;

  // 28-pin package: pin 17 is RC6/TX, pin 18 is RC7/RX.
  parts_->rx = std::make_unique<RxDriver>();
  parts_->rxNode = std::make_unique<Stimulus_Node>("board.rx");
  parts_->rxNode->attach_stimulus(pic->get_pin(18));
  parts_->rxNode->attach_stimulus(&parts_->rx->Pin());
  parts_->tx = std::make_unique<TxListener>(std::move(toHost));
  parts_->txNode = std::make_unique<Stimulus_Node>("board.tx");
  parts_->txNode->attach_stimulus(pic->get_pin(17));
  parts_->txNode->attach_stimulus(&parts_->tx->Pin());
  parts_->rxNode->update();
  parts_->txNode->update();
}

// gpsim keeps the processor in its context until the process ends; the nodes go with us.
Chip::~Chip() {
  parts_->rxNode->detach_stimulus(&parts_->rx->Pin());
  parts_->txNode->detach_stimulus(&parts_->tx->Pin());
}

void Chip::Program(const std::string& hexText) {
  std::istringstream in(hexText);
  std::string line;
  unsigned upper = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != ':') continue;
    const int count = HexByte(line, 1);
    const unsigned offset = static_cast<unsigned>(HexByte(line, 3) << 8 | HexByte(line, 5));
    const int type = HexByte(line, 7);
    if (type == 1) break;
    if (type == 4) {
      upper = static_cast<unsigned>(HexByte(line, 9) << 8 | HexByte(line, 11)) << 16;
      continue;
    }
    if (type != 0) continue;
    for (int i = 0; i + 1 < count; i += 2) {
      const unsigned byteAddress = upper + offset + static_cast<unsigned>(i);
      const unsigned word =
          static_cast<unsigned>(HexByte(line, 9 + 2 * static_cast<std::size_t>(i)) |
                                HexByte(line, 11 + 2 * static_cast<std::size_t>(i)) << 8);
      const unsigned address = byteAddress / 2;
      if (address < kProgramWords)
        parts_->pic->Processor::init_program_memory(address, word);
      else if (address == 0x2007)
        parts_->pic->set_config_word(address, word);
    }
  }
}

std::uint16_t Chip::Word(unsigned address) const {
  return static_cast<std::uint16_t>(parts_->pic->pma->get_opcode(address) & 0x3FFF);
}

// gpsim's MCLR reset leaves the processor idle for good once MCLR is released through its API;
// a power-on reset restarts it, with the registers as after an OFF/ON cycle.
//
// gpsim's baud rate generator keeps its timing across a reset: written again by the bootloader
// soon after, it can schedule its next tick in the past and stop for good, so the USART never
// sends again (gpsim says "Cycle break point was ignored"). The chip's reset turns the USART
// off, so here it is turned off first and given a few bit times to stop before the reset.
void Chip::Reset() {
  constexpr unsigned kRcsta = 0x18, kTxsta = 0x98;
  parts_->pic->registers[kRcsta]->put(0);
  parts_->pic->registers[kTxsta]->put(0);
  for (int i = 0; i < 1000; ++i) get_cycles().increment();
  parts_->pic->reset(POR_RESET);
}

void Chip::SendToChip(const std::vector<std::uint8_t>& bytes) {
  parts_->rx->Send(bytes);
}

std::size_t Chip::WaitingToChip() const {
  return parts_->rx->Waiting();
}

void Chip::DiscardWaitingToChip() {
  parts_->rx->DiscardWaiting();
}

void Chip::Run(std::uint64_t tickCycles, const std::function<bool(std::uint64_t)>& tick) {
  Ticker ticker(tickCycles, tick, parts_->startCycle);
  while (!ticker.stopped) {
    parts_->pic->run(false);
  }
  bp.clear_halt();
}

std::uint64_t Chip::BlocksWritten() const {
  return parts_->pic->flash->blocksWritten;
}

std::string ProgramMemoryHex(const std::function<std::uint16_t(unsigned)>& word) {
  std::string text = ":020000040000FA\n";
  char buffer[16];
  for (unsigned address = 0; address < kProgramWords; address += 8) {
    const unsigned byteAddress = address * 2;
    unsigned sum = 16 + (byteAddress >> 8) + (byteAddress & 0xFF);
    std::snprintf(buffer, sizeof buffer, ":10%04X00", byteAddress);
    text += buffer;
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned value = word(address + i);
      std::snprintf(buffer, sizeof buffer, "%02X%02X", value & 0xFF, value >> 8);
      text += buffer;
      sum += (value & 0xFF) + (value >> 8);
    }
    std::snprintf(buffer, sizeof buffer, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += buffer;
  }
  return text + ":00000001FF\n";
}

}  // namespace picboot::board
